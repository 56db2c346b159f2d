// The Azure traffic-switch command: moves the subnets of every configured VNet
// onto the staged route tables and re-attaches the VNet's spoke gateway with
// them; with --revert it puts everything back from the account's revert
// record. This file holds the opening, the controller login, the option maps
// and the account loop with its guards on the revert record.
#include "_cutover.hpp"

#include <functional>
#include <vector>

#include "armclient.hpp"
#include "armcommand.hpp"
#include "armtext.hpp"
#include "armids.hpp"
#include "armsteps.hpp"
#include "cmdinput.hpp"
#include "ctrltext.hpp"
#include "s3names.hpp"
#include "shellquote.hpp"

namespace kt::cutover {

kt::Module self;
const kt::Logger log_("kt");


void store_record(Account& account) {
  self.use("tf").attr("storeRevertInfo")(account.revert_info);
  account.stored = true;
}

void begin_changes(const Run& run, Account& account) {
  if (account.changing) return;
  account.changing = true;
  py::object tf = self.use("tf");
  tf.attr("deleteSubnetAssociationTf")();
  if (!run.revert) tf.attr("deleteUndoSubnetAssociationTf")();
}

// ------------------------------------------------------------ error watch

namespace {

void watch_emit(py::object handler, py::object /*record*/) {
  handler.attr("count") = py::int_(handler.attr("count").cast<long>() + 1);
}

}  // namespace

ErrorWatch::ErrorWatch(const char* level) {
  py::object logging = self.use("logging");
  handler_ = self.use("_ErrorWatch")(logging.attr(level));
  handler_.attr("count") = py::int_(0);
  logging.attr("getLogger")("kt").attr("addHandler")(handler_);
}

ErrorWatch::~ErrorWatch() {
  try {
    self.use("logging").attr("getLogger")("kt").attr("removeHandler")(handler_);
  } catch (...) {
  }
}

long ErrorWatch::count() const { return handler_.attr("count").cast<long>(); }

namespace {

py::object deepcopy(py::handle value) { return self.use("copy").attr("deepcopy")(value); }

// ------------------------------------------------------------ opening

// What --help shows after the options.
const std::string kHelpEpilog = kt::armhelp::epilog(
    std::string("  quorvel_controller_user, quorvel_controller_password\n"
                "                        the controller login, when --ctrl_user is not given\n") +
        kt::armhelp::kAppSecrets,
    kt::armhelp::done_or_logged("<terraform_output>/log/kt.alert.log",
                                ";\n       --revert undoes what the switch did") +
        "  1    stopped early: bad or missing input, missing credentials, a refused\n"
        "       login, Azure or the controller unreachable; when the last line says the\n"
        "       switch stopped part-way, run --revert\n",
    kt::armhelp::aws("--s3backup, --s3download, --s3_yaml_download"));

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("description") = "Switch subnet traffic to use new route tables",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  auto value = [&](const char* name, const char* help) {
    parser.attr("add_argument")(name, py::arg("help") = help);
  };
  auto flag = [&](const char* name, const char* help) {
    parser.attr("add_argument")(name, py::arg("action") = "store_true", py::arg("help") = help);
  };
  value("--ctrl_user",
        "Quorvel Controller username (the password is asked for); without it, quorvel_controller_user and "
        "quorvel_controller_password are read");
  value("--s3_yaml_download",
        "a list of comma separated strings in the form: <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
  flag("--s3backup", "At the end of cutover, upload the generated account folder into S3");
  flag("--s3download", "At the beginning of cutover, download the archived account folder from S3");
  value("--yaml_file", "specify input <yaml_file>");
  flag("--revert", "undo the switch from each account's revert record (tmp/revert.json)");
  flag("--dry_run", "Dry run traffic_switch logic and show what will be done");
  return parser.attr("parse_args")();
}

// The keys this command and its VNet steps read as required: a missing one
// ends the run with one line before anything is logged or changed.
void check_input(const std::string& path, py::handle data, bool revert) {
  kt::InputCheck check(path);
  check.need(check.need(data, "terraform", ""), "terraform_output", "terraform");
  check.need(check.need(data, "quorvel", ""), "controller_ip", "quorvel");
  bool configure_gw_name = false;
  py::dict map = py::reinterpret_borrow<py::dict>(data);
  if (map.contains("config") && py::isinstance<py::dict>(map["config"])) {
    py::dict config = map["config"];
    if (config.contains("configure_gw_name")) configure_gw_name = truthy(config["configure_gw_name"]);
  }
  kt::armcmd::check_account_info(
      check, data,
      [&](py::handle account, const std::string& where) {
        for (const char* key : {"vwan", "hpe", "max_hpe_performance"}) check.need(account, key, where, true);
        kt::armcmd::check_vwan(check, account, where);
        // The association blocks name the account's Terraform provider by its alias.
        if (!py::isinstance<py::dict>(account) ||
            !py::reinterpret_borrow<py::dict>(account).contains("tf_provider_alias"))
          check.need(account, "account_name", where);
      },
      [&](py::handle vnet, const std::string& at) {
        if (configure_gw_name) {
          check.need(vnet, "spoke_gw_name", at);
          check.need(vnet, "transit_gw_name", at);
        }
        // The gateway name is deduced from it; a forward run advertises it.
        if (!configure_gw_name)
          check.need(vnet, "qvl_cidr", at);
        else if (!revert)
          check.need(vnet, "qvl_cidr", at, true);
      });
  check.finish();
}

// The run-wide option map, in the order the libraries expect its keys.
py::dict run_options(py::handle data) {
  py::object common = self.use("common");
  py::dict yaml = kt::armcmd::base_options(common, data);
  yaml["transitPeeringMap"] = common.attr("getTransitPeeringMap")(data);
  yaml["delete_vnet_lock"] = common.attr("getSWDeleteVnetLock")(data);
  return yaml;
}

// ------------------------------------------------------------ revert record

py::dict fresh_record() {
  py::dict record;
  for (const char* key : {kTfSize, kGwAdvCidr, kPeeringProp, kVhcList, kReplacedRtbIds, kGwAttachment,
                          kSwitchedVnets}) {
    record[key] = py::dict();
  }
  return record;
}

// A stored record the VNet steps can read: a map holding the four maps, and
// each later member a map where it was written with one.
bool usable_record(py::handle record) {
  if (!py::isinstance<py::dict>(record)) return false;
  py::dict map = py::reinterpret_borrow<py::dict>(record);
  for (const char* key : {kTfSize, kGwAdvCidr, kPeeringProp, kVhcList}) {
    if (!map.contains(key) || !py::isinstance<py::dict>(map[key])) return false;
  }
  for (const char* key : {kReplacedRtbIds, kGwAttachment, kSwitchedVnets, kSubnetRtbIds}) {
    if (map.contains(key) && !py::isinstance<py::dict>(map[key])) return false;
  }
  return true;
}

bool record_empty(py::handle record) {
  py::dict map = py::reinterpret_borrow<py::dict>(record);
  // The members after the first four are missing from a record written before them.
  for (const char* key : {kTfSize, kGwAdvCidr, kPeeringProp, kVhcList, kReplacedRtbIds, kGwAttachment,
                          kSwitchedVnets, kSubnetRtbIds}) {
    if (map.contains(key) && !map[key].is_none() && py::len(map[key]) != 0) return false;
  }
  return true;
}

// ------------------------------------------------------------ account loop

py::dict account_options(const py::dict& run_yaml, py::handle entry) {
  py::object common = self.use("common");
  py::dict yaml = deepcopy(run_yaml);
  py::object sub_id = entry["subscription_id"];
  common.attr("logSubscription")(sub_id);
  yaml["subscriptionInfo"] = common.attr("getSubscription")(yaml["subscriptionMap"], sub_id, entry);
  yaml["subscriptionId"] = sub_id;
  yaml["vwan"] = entry["vwan"];
  yaml["hpe"] = py::str(kt::str(entry["hpe"])).attr("lower")();
  py::object max_hpe = entry["max_hpe_performance"];
  yaml["max_hpe_performance"] = max_hpe.is_none() ? py::object(py::none()) : py::str(kt::str(max_hpe)).attr("lower")();
  return yaml;
}

// The S3 steps at the end of an account: the upload with --s3backup, and on
// revert the deletion of the association script and of the revert record from
// the S3 copy, the latter only where they go to (an input naming a bucket). A
// failed step is an ERROR saying what is left to do, and the next step runs:
// a stale record left in S3 would come back with a later --s3download.
void end_in_s3(const Run& run, py::object target, bool record_gone) {
  py::object aws = self.use("aws");
  // The bucket the S3 store uses: the input's s3.name.
  py::object section = run.data.attr("get")("s3");
  py::object bucket = py::isinstance<py::dict>(section) ? section.attr("get")("name") : py::none();
  const std::string folder = "s3://" + kt::str(bucket) + "/" + kt::s3::object_key(kt::str(target), "");
  // Runs one step; its failure is the line `failed` + the cause + `todo`.
  auto attempt = [&](const std::function<void()>& step, const std::string& failed, const std::string& todo) {
    try {
      step();
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      log_.error(failed + " (" + kt::arm::error_line(e) + ")" + todo);
    }
  };
  if (truthy(run.args.attr("s3backup"))) {
    if (run.dry_run)
      log_.info("- Dry run: nothing is uploaded to S3");
    else
      attempt([&] { aws.attr("uploadAllFiles")("switch", run.data, target); },
              "**Error** upload of " + kt::str(target) + " to " + folder + " failed",
              "; the S3 copy of the account folder is not up to date");
  }
  if (!run.revert || bucket.is_none()) return;
  std::vector<std::string> files = {"terraform-import-associations.sh"};
  if (record_gone) files.push_back(kt::str(self.use("Globals").attr("getRelativeTmpPath")()) + "/revert.json");
  for (const std::string& file : files) {
    if (run.dry_run) {
      log_.info("- Dry run: " + folder + file + " is not deleted");
      continue;
    }
    attempt([&] { aws.attr("deleteBucketObj")(run.data, target, py::str(file)); },
            "**Error** cannot delete " + folder + file, ": delete it by hand, or a later --s3download brings it back");
  }
}

// What a run that stops in the middle of an account says last: what it left
// and that --revert undoes it (or finishes the revert). Nothing after a dry
// run, or after a forward run that had not yet written a record of the
// account (nothing of it changed then).
std::string stop_note;

void note_stop(const Run& run, const Account& account, const std::string& vnet) {
  if (run.dry_run || (!run.revert && !account.stored)) return;
  const std::string where = " stopped part-way, at VNet " + vnet + " of account " + kt::str(account.sub_id);
  if (run.revert)
    stop_note = "**Error** The revert" + where + ": revert.json keeps what is not restored yet. Run " +
                run.revert_command + " again to finish it.";
  else
    stop_note = "**Error** The switch" + where + ": revert.json holds what it changed. Run " + run.revert_command +
                " to undo it.";
}

// The command line that reverts this run's accounts, as the operator types it.
std::string revert_command(py::handle args, const std::string& file_path) {
  py::object s3 = args.attr("s3_yaml_download");
  std::vector<std::string> words = {"kt-arm-cutover"};
  if (!s3.is_none()) {
    words.push_back("--s3_yaml_download");
    words.push_back(kt::str(s3));
  } else {
    words.push_back("--yaml_file");
    words.push_back(file_path);
  }
  words.push_back("--revert");
  return kt::shell_line(words);
}

// The controller's listings the switch decides by, read once before the
// first account's first change: the spoke gateways with their advertised
// CIDRs and, going forward, every gateway with its VNet. A listing the
// controller refuses ends the run (status 1): a switch that guessed would
// advertise nothing, or attach another VNet's gateway.
void read_listings(Run& run) {
  py::object qv = self.use("qv");
  const std::string controller =
      "the controller at " + kt::str(kt::dig(run.data, {"quorvel", "controller_ip"})) + " (controller_ip)";
  auto refused = [&](const std::string& listing, const std::string& reason) {
    log_.error("**Error** " + controller + " refused its listing of " + listing + ": " + reason +
               " -- the run stopped before any change");
    kt::exit(1);
  };
  run.spoke_gw_adv_cidr = qv.attr("get_spoke_gw_adv_cidr")(py::arg("api_endpoint_url") = run.api_url,
                                                            py::arg("CID") = run.cid, py::arg("strict") = true);
  if (run.spoke_gw_adv_cidr.is_none()) refused("spoke gateways", "its answer's return is not true");
  if (run.revert) return;
  py::object reply = qv.attr("list_gateway_info")(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid,
                                                  py::arg("vpc_access_account_name") = "");
  std::string reason;
  if (!kt::ctrl::accepted(reply, reason)) refused("gateways", reason);
  py::object results = reply.attr("json")().attr("get")("results");
  if (!py::isinstance<py::list>(results)) refused("gateways", "its answer holds no list of results");
  for (py::handle entry : results) {
    if (py::isinstance<py::dict>(entry) && entry.attr("__contains__")("gw_name").cast<bool>())
      run.gateways[entry[py::str("gw_name")]] = entry;
  }
}

void run_account(Run& run, const py::dict& run_yaml, py::handle entry) {
  py::object common = self.use("common");
  py::object tf = self.use("tf");
  py::object aws = self.use("aws");

  Account account;
  account.yaml = account_options(run_yaml, entry);
  account.sub_id = entry["subscription_id"];
  const std::string sub = kt::str(account.sub_id);
  account.cred = self.use("scp")().attr("generateAzureCredential")(account.sub_id);

  py::object target = common.attr("getTargetLocation")(account.yaml["subscriptionInfo"], run.data);
  account.target = kt::str(target);
  common.attr("setupTargetFolder")(run.data, run.file_path, target);
  tf.attr("setCutoverTargetFolder")();

  // A dry run sends no S3 request at all.
  if (truthy(run.args.attr("s3download"))) {
    if (run.dry_run)
      log_.info("- Dry run: the account folder is not downloaded from S3; the real run downloads it first");
    else
      aws.attr("downloadAllFiles")(run.data, target);
  }

  // An account left unprocessed is no success: both skips are errors (their
  // words are kept).
  bool exists = truthy(tf.attr("isRevertInfoExist")());
  if (!run.revert && exists) {
    log_.error("**Alert** revert.json found for account " + sub +
               ". Please revert first (cutover --revert) before rerunning cutover for this account.");
    return;
  }
  if (run.revert && !exists) {
    log_.error("**Alert** revert.json NOT found for account " + sub + ", nothing to revert for this account.");
    return;
  }

  if (run.spoke_gw_adv_cidr.is_none()) read_listings(run);

  // The association scripts of an earlier run go only once a VNet is about
  // to change (begin_changes).
  account.revert_info = fresh_record();
  if (run.revert) {
    py::object stored;
    try {
      stored = tf.attr("readRevertInfo")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      log_.error("**Error** revert.json of account " + sub + " cannot be read (" + kt::str(e.value()) +
                 ") -- account skipped, the file is left as it is");
      return;
    }
    if (!usable_record(stored)) {
      log_.error("**Error** revert.json of account " + sub + " is not a revert record (a map of \"" + kTfSize +
                 "\", \"" + kGwAdvCidr + "\", \"" + kPeeringProp + "\" and \"" + kVhcList +
                 "\" maps) -- account skipped, the file is left as it is");
      return;
    }
    // A clean-up has begun deleting the tables this revert would put the
    // subnets back on: only the clean-up finishes such an account.
    if (py::reinterpret_borrow<py::dict>(stored).contains(kUnderCleanup)) {
      log_.error("**Error** revert.json of account " + sub + " is under clean-up (marked by kt-arm-cleanup, which "
                 "has begun deleting what the switch replaced) -- the account cannot be reverted, nothing is done "
                 "for it and the file is left as it is: run kt-arm-cleanup with its input again to finish the "
                 "clean-up");
      return;
    }
    account.revert_info = stored;
  }

  account.nc = kt::arm::network_client(account.cred.attr("getCSC")(), account.cred.attr("getSubId")(),
                                       self.use("NetworkManagementClient"));
  for (auto vnet_entry : entry["vnets"]) account.vnets_in_yaml[vnet_entry["vnet_name"]] = vnet_entry;

  // A name two VNets of the subscription carry is not switched at all: the
  // input cannot say which one it means.
  kt::armcmd::ConfiguredVnets configured = kt::armcmd::configured_vnets(
      account.nc.attr("virtual_networks").attr("list_all")(), account.vnets_in_yaml, sub,
      run.revert ? "neither is reverted; the record keeps what it holds of them"
                 : "neither is switched; give the VNets distinct names");
  for (const py::object& name : configured.missing)
    log_.error("**Error** VNet " + kt::str(name) + " of the input is not found in subscription " + sub +
               " -- nothing done for it");
  for (const py::object& vnet : configured.vnets) {
    try {
      switch_vnet(run, account, vnet);
    } catch (py::error_already_set&) {
      note_stop(run, account, kt::str(vnet.attr("name")));
      throw;
    }
  }

  // The end of the account. A forward of which nothing changed writes no
  // record. A revert deletes the record only once it has applied all of it;
  // what is left stays for the next revert run.
  bool record_gone = false;
  if (!run.revert) {
    if (account.stored) store_record(account);
  } else if (record_empty(account.revert_info)) {
    tf.attr("deleteRevertInfo")();
    record_gone = true;
  } else {
    log_.error("**Error** revert.json of account " + sub +
               " still holds what this revert could not restore; it is kept. Fix the errors above and run " +
               run.revert_command + " again for this account.");
  }
  end_in_s3(run, target, record_gone);
}

int run() {
  stop_note.clear();
  py::object args = parse_args();
  py::object aws = self.use("aws");
  std::string file_path = kt::armcmd::find_input_file(aws, args.attr("s3_yaml_download"), args.attr("yaml_file"));

  py::object common = self.use("common");
  py::object data = kt::read_input_map(file_path, [&] { return common.attr("convert_yaml_to_json")(file_path); });
  common.attr("expectYamlType")(data, "AZURE");
  Run run;
  run.args = args;
  run.data = data;
  run.file_path = file_path;
  run.revert = truthy(args.attr("revert"));
  run.dry_run = truthy(args.attr("dry_run"));
  run.revert_command = revert_command(args, file_path);
  check_input(file_path, data, run.revert);

  py::object tracesetup = kt::init_log_location(common, data);
  kt::armcmd::install_command_logging(tracesetup, common, "kt.arm.cutover", data);

  if (run.dry_run) {
    aws.attr("setDryRun")();
    self.use("cov").attr("setDryRun")();
    self.use("tf").attr("setDryRun")();
    self.use("scp")().attr("setDryRun")();
  }

  py::tuple credential = common.attr("getCtrlCredential")(args);
  std::string api_ep_url = "https://" + kt::str(kt::dig(data, {"quorvel", "controller_ip"})) + "/v1/";
  run.cid = self.use("qv").attr("getCid")(api_ep_url, credential[0], credential[1]);
  run.api_url = py::str(api_ep_url + "api");

  py::dict yaml = run_options(data);
  self.use("scp")().attr("setSubscriptionMap")(yaml["subscriptionMap"]);
  common.attr("readGlobalConfigOption")(data, yaml);

  for (auto entry : data["account_info"]) run_account(run, yaml, entry);

  return self.use("Runmark")().attr("getStatus")().cast<int>();
}

}  // namespace

}  // namespace kt::cutover

namespace {

void main_() {
  kt::armcmd::run_command(kt::cutover::run, [] {
    if (!kt::cutover::stop_note.empty()) kt::cutover::log_.error(kt::cutover::stop_note);
  });
}

}  // namespace

PYBIND11_MODULE(_cutover, m) {
  using kt::cutover::self;
  self = kt::Module::init(m);
  for (const char* name : {"argparse", "copy", "logging", "os"}) m.attr(name) = kt::import(name);
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("cov") = kt::import("kt.arm.handover").attr("Cutover");
  m.attr("tf") = kt::import("kt.arm.terraform").attr("Terraform");
  m.attr("qv") = kt::import("kt.quorvel").attr("Quorvel");
  m.attr("aws") = kt::import("kt.aws").attr("Aws");
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");
  m.attr("hfb") = kt::import("kt.arm.res.HubFabric").attr("HubFabric");
  m.attr("scp") = kt::import("kt.arm.res.InputScope").attr("InputScope");
  m.attr("Globals") = kt::import("kt.arm.res.Globals").attr("Globals");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");

  py::module_ logging = m.attr("logging");
  kt::ClassBuilder("_ErrorWatch", py::make_tuple(logging.attr("Handler")),
                   "Counts the ERROR records of a stretch of the run.")
      .method("emit", &kt::cutover::watch_emit, py::arg("record"))
      .build(m);

  m.def("main", &main_, "Runs the traffic-switch command on the process's command line; ends the process.");
}
