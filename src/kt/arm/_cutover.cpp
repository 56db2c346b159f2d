// The Azure traffic-switch command: moves the subnets of every configured VNet
// onto the staged route tables and re-attaches the VNet's spoke gateway with
// them; with --revert it puts everything back from the account's revert
// record. This file holds the opening, the controller login, the option maps
// and the account loop with its guards on the revert record.
#include "_cutover.hpp"

#include <functional>
#include <map>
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
  py::object tf = self.use("tf");
  try {
    tf.attr("storeRevertInfo")(account.revert_info);
  } catch (py::error_already_set& e) {
    // The account's first record is written before its first change: when
    // it cannot be, nothing of the account (locks, scripts) is touched.
    if (account.stored || account.changing || !e.matches(PyExc_OSError)) throw;
    const std::string folder = kt::str(tf.attr("tmp"));
    log_.error("**Error** revert.json of account " + kt::str(account.sub_id) + " cannot be written at " + folder +
               "/revert.json (" + kt::str(e.value()) + "): nothing of the account is changed. Make " + folder +
               " a folder the switch can write to, then run the switch again.");
    kt::exit(1);
  }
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

// The controller client logs each failed try of a request as an error (its
// traceback too); the error the run reports of it comes after the last try.
const char* const kClientLogger = "kt.quorvel";

void watch_emit(py::object handler, py::object record) {
  const long count = handler.attr("count").cast<long>();
  py::object text = record.attr("getMessage")();
  handler.attr("texts").attr("append")(text);
  if (kt::str(record.attr("name")) != kClientLogger) handler.attr("quotable").attr("append")(text);
  handler.attr("count") = py::int_(count + 1);
}

// The first line of a record's text, without its leading blanks and error
// mark: a line of its own (an Azure error's text goes on with its code and
// message on the lines after it).
std::string bare(std::string text) {
  text = text.substr(0, text.find('\n'));
  const size_t start = text.find_first_not_of(' ');
  text = start == std::string::npos ? std::string() : text.substr(start);
  if (text.rfind("**Error** ", 0) == 0) text = text.substr(10);
  return text;
}

}  // namespace

ErrorWatch::ErrorWatch(const char* level) {
  py::object logging = self.use("logging");
  handler_ = self.use("_ErrorWatch")(logging.attr(level));
  handler_.attr("count") = py::int_(0);
  handler_.attr("texts") = py::list();
  handler_.attr("quotable") = py::list();
  logging.attr("getLogger")("kt").attr("addHandler")(handler_);
}

ErrorWatch::~ErrorWatch() {
  try {
    self.use("logging").attr("getLogger")("kt").attr("removeHandler")(handler_);
  } catch (...) {
  }
}

long ErrorWatch::count() const { return handler_.attr("count").cast<long>(); }

std::string ErrorWatch::first() const {
  if (count() == 0) return std::string();
  py::list quotable = handler_.attr("quotable");
  py::list all = handler_.attr("texts");
  return bare(kt::str(py::len(quotable) != 0 ? py::object(quotable[0]) : py::object(all[0])));
}

std::vector<std::string> ErrorWatch::texts() const {
  std::vector<std::string> out;
  for (py::handle text : handler_.attr("texts")) out.push_back(bare(kt::str(text)));
  return out;
}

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
  for (const char* key : kFirstMembers) {
    if (!map.contains(key) || !py::isinstance<py::dict>(map[key])) return false;
  }
  for (const char* key : kLaterMembers) {
    if (map.contains(key) && !py::isinstance<py::dict>(map[key])) return false;
  }
  return true;
}

bool record_empty(py::handle record) {
  py::dict map = py::reinterpret_borrow<py::dict>(record);
  // The later members are missing from a record written before them.
  auto holds_any = [&](const char* key) { return map.contains(key) && !map[key].is_none() && py::len(map[key]) != 0; };
  for (const char* key : kFirstMembers)
    if (holds_any(key)) return false;
  for (const char* key : kLaterMembers)
    if (holds_any(key)) return false;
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
      attempt(
          [&] {
            // A store the input does not name well is an alert of the upload; the
            // backup was asked for, so its absence is an error here.
            if (!truthy(aws.attr("uploadAllFiles")("switch", run.data, target)))
              log_.error("**Error** --s3backup: " + kt::str(target) +
                         " is not uploaded to S3 (cause named above); fix the input's s3 section and run again");
          },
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

// What a run that stops says last: where it stopped, what the revert record
// now holds, and the command that goes on (or undoes it). A stop that is no
// interrupt says it only once something may have changed; an interrupt
// always does, wherever it comes. `account` is the account the run was in, or
// null between accounts.
std::string stop_note;

// The command line as the operator typed it.
std::string typed_command() {
  std::vector<std::string> words = {"kt-arm-cutover"};
  py::list argv = self.use("sys").attr("argv");
  for (size_t i = 1; i < py::len(argv); ++i) words.push_back(kt::str(argv[i]));
  return kt::shell_line(words);
}

// `cause`: the error that stopped the run (empty for an interrupt); the last
// line quotes it, as only a person may be able to change it (a lock, say).
void note_stop(const Run& run, const Account* account, bool interrupted, const std::string& cause = "") {
  if (!stop_note.empty()) return;
  const bool here = account != nullptr && (run.revert ? account->changing : account->stored);
  const bool changed = here || !run.changed_accounts.empty();
  if (!interrupted && (run.dry_run || !changed)) return;
  std::string where;
  if (account != nullptr) {
    const std::string sub = kt::str(account->sub_id);
    if (!account->at_vnet.empty())
      where = ", at VNet " + account->at_vnet + " of account " + sub;
    else if (account->at_end)
      where = ", at the end of account " + sub + (run.revert ? "" : ", after its last VNet");
    else
      where = ", at account " + sub;
  }
  if (run.dry_run) {
    stop_note = "**Error** The dry run stopped" + where + ": it changed nothing and wrote no revert.json.";
  } else if (run.revert) {
    if (!changed)
      stop_note = "**Error** The revert stopped before any change" + where + ": revert.json is as it was. Run " +
                  run.revert_command + " to start it again.";
    else if (account != nullptr && account->record_gone)
      stop_note = "**Error** The revert stopped" + where +
                  ": the account is restored and its revert.json deleted. Run " + run.revert_command +
                  " again to finish the accounts after it.";
    else
      stop_note = "**Error** The revert stopped part-way" + where +
                  ": revert.json keeps what is not restored yet. Run " + run.revert_command + " again to finish it.";
  } else if (here) {
    stop_note = "**Error** The switch stopped part-way" + where + ": revert.json holds what it changed. Run " +
                run.revert_command + " to undo it.";
  } else if (changed) {
    std::string accounts;
    for (const std::string& sub : run.changed_accounts) accounts += (accounts.empty() ? "" : ", ") + sub;
    stop_note = "**Error** The switch stopped part-way" + where +
                (account != nullptr ? ", before any change of it" : "") + ": revert.json of account " + accounts +
                " holds what it changed. Run " + run.revert_command + " to undo it.";
  } else {
    stop_note = "**Error** The switch stopped before any change" + where + ": no revert.json was written. Run " +
                typed_command() + " to start it again.";
  }
  if (!interrupted && !cause.empty() && !stop_note.empty()) stop_note += " What stopped it: " + cause;
}

bool interrupt(const py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

std::string stop_cause(const py::error_already_set& e) {
  if (interrupt(e) || !kt::is_exception(e)) return std::string();
  return kt::arm::error_line(e);
}

// True when the account's stored record is marked by the clean-up; a record
// that cannot be read is not.
bool under_cleanup(py::object tf) {
  try {
    py::object stored = tf.attr("readRevertInfo")();
    return py::isinstance<py::dict>(stored) && py::reinterpret_borrow<py::dict>(stored).contains(kUnderCleanup);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

// The account's record is marked by the clean-up: only the clean-up finishes
// the account, which cannot be `what` meanwhile.
void refuse_under_cleanup(const Run& run, const std::string& sub, const std::string& what) {
  log_.error("**Error** revert.json of account " + sub + " is under clean-up (marked by kt-arm-cleanup, which has "
             "begun deleting what the switch replaced) -- the account cannot be " + what + ", nothing is done for "
             "it and the file is left as it is: run " + run.cleanup_command + " to finish the clean-up");
}

// The command line that runs `command` (kt-arm-cutover --revert, or
// kt-arm-cleanup) on this run's input, as the operator types it.
std::string input_command(py::handle args, const std::string& file_path, const std::string& command) {
  py::object s3 = args.attr("s3_yaml_download");
  std::vector<std::string> words = {command};
  if (!s3.is_none()) {
    words.push_back("--s3_yaml_download");
    words.push_back(kt::str(s3));
  } else {
    words.push_back("--yaml_file");
    words.push_back(file_path);
  }
  if (command == "kt-arm-cutover") words.push_back("--revert");
  return kt::shell_line(words);
}

std::string revert_command(py::handle args, const std::string& file_path) {
  return input_command(args, file_path, "kt-arm-cutover");
}

// Each VNet entry's qvl_cidr text, with its place in the input (one that is
// no network is left out where they are compared).
std::vector<Run::QvlCidr> input_qvl_cidrs(py::handle data) {
  std::vector<Run::QvlCidr> found;
  size_t i = 0;
  for (auto account : data["account_info"]) {
    const std::string at = "account_info[" + std::to_string(i++) + "].vnets[";
    size_t j = 0;
    for (auto vnet : account["vnets"]) {
      const std::string place = at + std::to_string(j++) + "]";
      py::object cidr = vnet.attr("get")("qvl_cidr");
      if (!py::isinstance<py::str>(cidr) || kt::str(cidr).empty()) continue;
      found.push_back({kt::str(account["subscription_id"]), kt::str(vnet["vnet_name"]), place, kt::str(cidr)});
    }
  }
  return found;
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
  // A refused listing gives the controller's reason.
  py::object spokes = qv.attr("get_spoke_gw_adv_cidr")(py::arg("api_endpoint_url") = run.api_url,
                                                       py::arg("CID") = run.cid, py::arg("strict") = true);
  if (py::isinstance<py::str>(spokes)) refused("spoke gateways", kt::str(spokes));
  if (!py::isinstance<py::dict>(spokes)) refused("spoke gateways", "its answer's return is not true");
  run.spoke_gw_adv_cidr = spokes;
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

// The VNet names the record holds entries of ("<subscription>:<VNet>" keys
// and "<VNet>.tf" sizes), each once, in lower case, with the name as written.
std::map<std::string, std::string> recorded_vnets(const Account& account) {
  std::map<std::string, std::string> names;
  const std::string prefix = kt::str(account.sub_id) + ":";
  for (auto member : py::reinterpret_borrow<py::dict>(account.revert_info)) {
    if (!py::isinstance<py::dict>(member.second)) continue;
    const bool sizes = kt::str(member.first) == kTfSize;
    for (auto item : py::reinterpret_borrow<py::dict>(member.second)) {
      const std::string key = kt::str(item.first);
      std::string name;
      if (sizes && key.size() > 3 && key.compare(key.size() - 3, 3, ".tf") == 0)
        name = key.substr(0, key.size() - 3);
      else if (!sizes && key.rfind(prefix, 0) == 0)
        name = key.substr(prefix.size());
      if (!name.empty()) names.emplace(kt::arm::lower(name), name);
    }
  }
  return names;
}

}  // namespace

// Azure names ignore letter case, and so do the VNet's file and record
// entries: they keep the spelling they were written under, which may be
// neither the input's nor Azure's now (a VNet renamed in case since the
// stage, or an input that spells it otherwise). The record's spelling when
// it holds the VNet, else that of the VNet's file in the account folder (the
// input's, Azure's, or the only one that matches), else the input's.
std::string vnet_spelling(const Account& account, py::handle vnet, py::handle entry) {
  const std::string given = kt::str(entry["vnet_name"]);
  const std::string wanted = kt::arm::lower(given);
  if (account.revert_info && py::isinstance<py::dict>(account.revert_info)) {
    auto names = recorded_vnets(account);
    auto found = names.find(wanted);
    if (found != names.end()) return found->second;
  }
  py::object os = self.use("os");
  for (const std::string& name : {given, kt::str(vnet.attr("name"))}) {
    if (os.attr("path").attr("isfile")(account.target + "/" + name + ".tf").cast<bool>()) return name;
  }
  std::vector<std::string> matches;
  try {
    for (py::handle file : os.attr("listdir")(account.target)) {
      const std::string text = kt::str(file);
      if (kt::arm::lower(text) == wanted + ".tf" &&
          os.attr("path").attr("isfile")(account.target + "/" + text).cast<bool>())
        matches.push_back(text.substr(0, text.size() - 3));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  return matches.size() == 1 ? matches[0] : given;
}

namespace {

// The name of the spoke gateway of an input VNet entry the record knows: the
// entry's spoke_gw_name, or the name deduced from its qvl_cidr in whichever
// region gives a gateway the record holds. Empty when none fits.
std::string recorded_gateway(const Account& account, py::handle entry) {
  py::dict record = py::reinterpret_borrow<py::dict>(account.revert_info);
  auto known = [&](const std::string& gw) {
    for (const char* member : {kGwAdvCidr, kGwAttachment}) {
      if (record.contains(member) && py::isinstance<py::dict>(record[member]) &&
          py::reinterpret_borrow<py::dict>(record[member]).contains(py::str(gw)))
        return true;
    }
    return false;
  };
  py::object given = entry.attr("get")("spoke_gw_name");
  if (py::isinstance<py::str>(given) && known(kt::str(given))) return kt::str(given);
  py::object cidr = entry.attr("get")("qvl_cidr");
  if (!py::isinstance<py::str>(cidr) || !not_a_network(cidr).empty()) return "";
  py::object cov = self.use("cov");
  for (auto region : py::reinterpret_borrow<py::dict>(cov.attr("region"))) {
    const std::string gw = kt::str(cov.attr("deduceGwNameWithSubnetCidr")(region.first, cidr));
    if (known(gw)) return gw;
  }
  return "";
}

// Revert: a VNet of the input that the subscription no longer holds, whose
// entries the record keeps: nothing of it is left to undo, and the record
// lets go of them with a line. False when the record holds nothing of it.
bool let_go_of_missing(Account& account, py::handle name) {
  const std::string wanted = kt::arm::lower(kt::str(name));
  auto names = recorded_vnets(account);
  auto found = names.find(wanted);
  if (found == names.end()) return false;
  const std::string vnet = found->second;
  const std::string sub = kt::str(account.sub_id);
  const std::string gw = recorded_gateway(account, account.vnets_in_yaml[name]);
  py::dict record = py::reinterpret_borrow<py::dict>(account.revert_info);
  for (auto member : record) {
    if (!py::isinstance<py::dict>(member.second)) continue;
    py::dict entries = py::reinterpret_borrow<py::dict>(member.second);
    for (const std::string& key : {sub + ":" + vnet, vnet + ".tf", gw})
      if (!key.empty()) entries.attr("pop")(key, py::none());
  }
  log_.warning("**Alert** VNet " + vnet + " no longer exists in subscription " + sub +
               ": revert.json lets go of what the switch recorded of it" +
               (gw.empty() ? std::string() : " and of its gateway " + gw) + " -- there is nothing of it to put back");
  store_record(account);  // a dry run stores nothing
  return true;
}

// Revert: the VNets the record holds entries of that the input does not
// list are named, with the way to revert them.
void name_unlisted(const Run& run, const Account& account, py::handle entry, size_t index) {
  std::map<std::string, bool> listed;
  for (auto vnet : entry["vnets"]) listed[kt::arm::lower(kt::str(vnet["vnet_name"]))] = true;
  for (const auto& [key, name] : recorded_vnets(account)) {
    if (listed.count(key)) continue;
    log_.error("**Error** revert.json of account " + kt::str(account.sub_id) + " holds what the switch changed of "
               "VNet " + name + ", which the input does not list: list it again under account_info[" +
               std::to_string(index) + "].vnets and run " + run.revert_command + " to revert it");
  }
}

void account_steps(Run& run, Account& account, const py::dict& run_yaml, py::handle entry, size_t account_index) {
  py::object common = self.use("common");
  py::object tf = self.use("tf");
  py::object aws = self.use("aws");

  account.yaml = account_options(run_yaml, entry);
  const std::string sub = kt::str(account.sub_id);
  account.cred = self.use("scp")().attr("generateAzureCredential")(account.sub_id);

  py::object target = common.attr("getTargetLocation")(account.yaml["subscriptionInfo"], run.data);
  account.target = kt::str(target);
  common.attr("setupTargetFolder")(run.data, run.file_path, target);
  tf.attr("setCutoverTargetFolder")();
  // One changing run at a time on the account, from its record check on.
  std::unique_ptr<kt::RunLock> lock;
  if (!run.dry_run) lock = kt::armcmd::take_account_lock(run.revert ? "kt-arm-cutover --revert" : "kt-arm-cutover");

  // A dry run sends no S3 request at all.
  if (truthy(run.args.attr("s3download"))) {
    if (run.dry_run)
      log_.info("- Dry run: the account folder is not downloaded from S3; the real run downloads it first");
    else if (!truthy(aws.attr("downloadAllFiles")(run.data, target))) {
      // The local folder may lack what the S3 copy holds (the revert record
      // of an earlier switch above all): nothing of the account is done on it.
      log_.error("**Error** --s3download: the account folder of " + sub +
                 " is not downloaded from S3 (cause named above) -- nothing of the account is changed; fix the "
                 "input's s3 section, or run without --s3download");
      return;
    }
  }

  // An account left unprocessed is no success: both skips are errors (their
  // words are kept).
  bool exists = truthy(tf.attr("isRevertInfoExist")());
  if (!run.revert && exists && under_cleanup(tf)) {
    // A revert refuses such an account too: the clean-up finishes it.
    refuse_under_cleanup(run, sub, "switched again until the clean-up is done");
    return;
  }
  if (!run.revert && exists) {
    log_.error("**Alert** revert.json found for account " + sub +
               ". Please revert first (cutover --revert) before rerunning cutover for this account. Run " +
               run.revert_command + " first.");
    return;
  }
  if (run.revert && !exists) {
    log_.error("**Alert** revert.json NOT found for account " + sub + ", nothing to revert for this account.");
    return;
  }

  if (run.spoke_gw_adv_cidr.is_none()) {
    read_listings(run);
    if (!run.revert) read_run_prefixes(run, run_yaml);
  }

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
      refuse_under_cleanup(run, sub, "reverted");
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
  ErrorWatch account_errors;  // a revert that restores all names them on its last line
  for (const py::object& name : configured.missing) {
    if (run.revert && let_go_of_missing(account, name)) continue;
    log_.error("**Error** VNet " + kt::str(name) + " of the input is not found in subscription " + sub +
               " -- nothing done for it");
  }
  ErrorWatch vnet_errors;  // the first names what stopped the revert
  for (const py::object& vnet : configured.vnets) {
    account.at_vnet = kt::str(vnet.attr("name"));
    switch_vnet(run, account, vnet);
  }
  account.at_vnet.clear();
  account.at_end = true;

  if (run.revert) name_unlisted(run, account, entry, account_index);

  // The end of the account. A forward of which nothing changed writes no
  // record. A revert deletes the record only once it has applied all of it;
  // what is left stays for the next revert run.
  bool record_gone = false;
  if (!run.revert) {
    if (account.stored) store_record(account);
  } else if (record_empty(account.revert_info)) {
    tf.attr("deleteRevertInfo")();
    record_gone = account.record_gone = true;
  } else {
    log_.error("**Error** revert.json of account " + sub +
               " still holds what this revert could not restore; it is kept. Fix the errors above and run " +
               run.revert_command + " again for this account." +
               (vnet_errors.count() == 0 ? std::string() : " What stopped it first: " + vnet_errors.first()));
  }
  end_in_s3(run, target, record_gone);
  // All the record held is restored, yet the run logged errors (a VNet of the
  // input that is nowhere, say): the last line says what ended it so.
  if (record_gone && account_errors.count() != 0 &&
      self.use("Runmark")().attr("getStatus")().cast<int>() != 0)
    log_.error("**Error** The revert ended with errors: account " + sub + " is restored and its revert.json deleted. "
               "The first error: " + account_errors.first() + ". Fix what the errors above name; nothing of the "
               "account is left to revert.");
}

// The accounts of a forward run that wrote a record and logged an error on
// the way: a switch of them is not refused again until they are reverted.
std::vector<std::string> to_revert;
// The first error of the first of them, which the last line quotes.
std::string first_error;

void run_account(Run& run, const py::dict& run_yaml, py::handle entry, size_t index) {
  Account account;
  account.sub_id = entry["subscription_id"];
  ErrorWatch errors;
  try {
    account_steps(run, account, run_yaml, entry, index);
  } catch (py::error_already_set& e) {
    note_stop(run, &account, interrupt(e), stop_cause(e));
    throw;
  }
  if (run.revert ? account.changing : account.stored) run.changed_accounts.push_back(kt::str(account.sub_id));
  if (!run.revert && !run.dry_run && account.stored && errors.count() > 0) {
    to_revert.push_back(kt::str(account.sub_id));
    if (first_error.empty()) first_error = errors.first();
  }
}

// The last line of a forward run that ended with errors in accounts it
// changed: the switch refuses them until their record is reverted.
void note_errors(const Run& run) {
  if (to_revert.empty()) return;
  std::string accounts;
  for (const std::string& sub : to_revert) accounts += (accounts.empty() ? "" : ", ") + sub;
  log_.error("**Error** The switch ended with errors: revert.json of account " + accounts +
             " holds what it changed. Run " + run.revert_command +
             " to undo it, fix the causes named above, then switch again." +
             (first_error.empty() ? std::string() : " What stopped it first: " + first_error));
}

// The controller login's line names the user; with the user in the
// environment and the password's variable unset, the password is what is
// missing (with --ctrl_user the password is asked for).
void check_password_variable(py::handle args) {
  if (truthy(args.attr("ctrl_user"))) return;
  py::object environ = self.use("os").attr("environ");
  if (environ.attr("get")("quorvel_controller_user").is_none() ||
      !environ.attr("get")("quorvel_controller_password").is_none())
    return;
  log_.error("Missing Quorvel controller password: the environment variable quorvel_controller_password is not set "
             "(or give --ctrl_user <user> to be asked for it)");
  kt::exit(1);
}

int run() {
  stop_note.clear();
  to_revert.clear();
  first_error.clear();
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
  run.cleanup_command = input_command(args, file_path, "kt-arm-cleanup");
  check_input(file_path, data, run.revert);
  if (!run.revert) run.qvl_cidrs = input_qvl_cidrs(data);

  py::object tracesetup = kt::init_log_location(common, data);
  kt::armcmd::install_command_logging(tracesetup, common, "kt.arm.cutover", data);

  try {
    if (run.dry_run) {
      aws.attr("setDryRun")();
      self.use("cov").attr("setDryRun")();
      self.use("tf").attr("setDryRun")();
      self.use("scp")().attr("setDryRun")();
    }

    check_password_variable(args);
    py::tuple credential = common.attr("getCtrlCredential")(args);
    std::string api_ep_url = "https://" + kt::str(kt::dig(data, {"quorvel", "controller_ip"})) + "/v1/";
    run.cid = self.use("qv").attr("getCid")(api_ep_url, credential[0], credential[1]);
    run.api_url = py::str(api_ep_url + "api");

    py::dict yaml = run_options(data);
    self.use("scp")().attr("setSubscriptionMap")(yaml["subscriptionMap"]);
    common.attr("readGlobalConfigOption")(data, yaml);

    size_t index = 0;
    for (auto entry : data["account_info"]) run_account(run, yaml, entry, index++);
    note_errors(run);

    return self.use("Runmark")().attr("getStatus")().cast<int>();
  } catch (py::error_already_set& e) {
    note_stop(run, nullptr, interrupt(e), stop_cause(e));
    throw;
  }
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
  for (const char* name : {"argparse", "copy", "ipaddress", "logging", "os", "sys"}) m.attr(name) = kt::import(name);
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
  m.attr("ResourceNotFoundError") = kt::import("azure.core.exceptions").attr("ResourceNotFoundError");
  m.attr("ManagementLockClient") = kt::import("azure.mgmt.resource.locks").attr("ManagementLockClient");

  py::module_ logging = m.attr("logging");
  kt::ClassBuilder("_ErrorWatch", py::make_tuple(logging.attr("Handler")),
                   "Counts the ERROR records of a stretch of the run.")
      .method("emit", &kt::cutover::watch_emit, py::arg("record"))
      .build(m);

  m.def("main", &main_, "Runs the traffic-switch command on the process's command line; ends the process.");
}
