// The Azure clean-up command: removes what a finished traffic switch left
// behind. Per subscription it first deletes the account's revert record,
// locally and in S3, so that the switch can no longer be reverted onto the
// tables deleted next; then, per listed VNet, the VNet's lock (when asked),
// its original and default route tables, and, as the input's cleanup section
// selects, its peerings to ExpressRoute VNets and its ExpressRoute gateway.
//
// Only a switched VNet is cleaned: its account holds a revert record and its
// Terraform file says cutover = true. Any other VNet (never switched,
// reverted, cleaned before) still uses its peerings, gateway and tables.
#include <cctype>

#include "armclient.hpp"
#include "armsteps.hpp"
#include "armcommand.hpp"
#include "armtext.hpp"
#include "armids.hpp"
#include "atomicfile.hpp"
#include "cmdinput.hpp"
#include "keycheck.hpp"
#include "s3names.hpp"

namespace {

kt::Module self;
const kt::Logger log_("kt");

const char* const kControllerPeeringPrefix = "qv-peer-";

// What --help shows after the options.
const std::string kHelpEpilog = kt::armhelp::epilog(
    kt::armhelp::kAppSecrets,
    kt::armhelp::done_or_logged("<terraform_output>/log/kt.alert.log") +
        "  1    stopped early: no or unreadable input, not an Azure input, a missing key or\n"
        "       cleanup section, a subscription without a credential, Azure unreachable\n",
    kt::armhelp::aws("the s3 section, --s3_yaml_download"));

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("description") =
          "Delete what a final traffic switch left behind: the revert record, the route tables the switch "
          "replaced, the default route tables and, as cleanup.resources says, peerings to VNets with an "
          "ExpressRoute gateway and the VNet's own ExpressRoute gateway. Afterwards the switch cannot be reverted.",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  parser.attr("add_argument")(
      "--s3_yaml_download",
      py::arg("help") = "a list of comma separated strings in the form: <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
  parser.attr("add_argument")("--yaml_file", py::arg("help") = "specify input <yaml_file>");
  parser.attr("add_argument")("--dry_run", py::arg("action") = "store_true",
                              py::arg("help") = "Dry run cleanup logic and show what will be done");
  return parser.attr("parse_args")();
}

// The keys the command reads without a default: a missing one ends the run
// with one line before anything is logged or deleted.
void check_input(const std::string& path, py::handle data) {
  kt::InputCheck check(path);
  check.need(check.need(data, "terraform", ""), "terraform_output", "terraform");
  kt::armcmd::check_account_info(check, data, nullptr, nullptr);
  // The resource words select steps by list membership: a text would select
  // none of them without a word, a number would end the run half-way.
  py::dict input = py::reinterpret_borrow<py::dict>(data);
  if (input.contains("cleanup") && py::isinstance<py::dict>(input["cleanup"])) {
    py::dict cleanup = input["cleanup"];
    if (cleanup.contains("resources") && !cleanup["resources"].is_none())
      check.need_list(cleanup, "resources", "cleanup");
  }
  check.finish();
  // A key the section does not know is refused, not passed over: a
  // misspelled "resources" would leave the list unset, which selects every
  // kind of deletion.
  if (!input.contains("cleanup") || input["cleanup"].is_none()) return;
  const kt::KnownKeys known{"resources", "delete_vnet_lock"};
  const std::string takes = " -- the cleanup section takes resources and delete_vnet_lock";
  if (!py::isinstance<py::dict>(input["cleanup"])) {
    kt::print("YAML File " + path + ": cleanup must be a map" + takes);
    kt::exit(1);
  }
  for (auto item : py::reinterpret_borrow<py::dict>(input["cleanup"])) {
    const std::string key = kt::str(item.first);
    if (known.keys.count(key) != 0) continue;
    const std::string near = kt::close_key(key, known);
    kt::print("YAML File " + path + ": unknown key cleanup." + kt::clipped(item.first, 80) +
              (near.empty() ? takes : ", did you mean " + near + "?"));
    kt::exit(1);
  }
}

// The options the clean-up library reads, in the order they are read.
py::dict run_options(py::handle data) {
  py::object common = self.use("common");
  py::dict yaml = kt::armcmd::base_options(common, data);
  yaml["cleanup_resources"] = common.attr("getCleanupResources")(data);
  yaml["delete_vnet_lock"] = common.attr("getCUDeleteVnetLock")(data);
  return yaml;
}

// No resources list selects every step; a list selects the steps it names.
bool selected(py::handle resources, const char* word) {
  if (resources.is_none()) return true;
  for (py::handle item : resources) {
    if (kt::arm::eq(item, py::str(word))) return true;
  }
  return false;
}

bool is_aws_error(const py::error_already_set& e) {
  return e.matches(self.use("BotoCoreError")) || e.matches(self.use("ClientError"));
}

// ------------------------------------------------------------ switched VNets

// True when the first line of the file that begins (after blanks) with
// "cutover" sets it to true: the switch flag that the traffic switch writes.
bool carries_switch_flag(const std::string& content) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    size_t i = pos;
    auto blanks = [&] {
      while (i < end && (content[i] == ' ' || content[i] == '\t')) ++i;
    };
    blanks();
    if (content.compare(i, 7, "cutover") == 0) {
      i += 7;
      blanks();
      if (i >= end || content[i] != '=') return false;
      ++i;
      blanks();
      if (content.compare(i, 4, "true") != 0) return false;
      i += 4;
      const unsigned char next = i < end ? static_cast<unsigned char>(content[i]) : ' ';
      return !(std::isalnum(next) || next == '_' || next == '-');
    }
    pos = end + 1;
  }
  return false;
}

// Why a VNet of an account that holds its revert record is not switched, or
// an empty text when it is.
std::string not_switched(const std::string& target, const std::string& vnetName) {
  const std::string file = vnetName + ".tf";
  const std::string path = target + "/" + file;
  if (!self.use("os").attr("path").attr("isfile")(path).cast<bool>()) return file + " is not found in " + target;
  if (!carries_switch_flag(kt::read_file_bytes(path)))
    return file + " in " + target + " does not carry cutover = true";
  return "";
}

// ------------------------------------------------------------ S3 copy

py::object s3_bucket(py::handle data) { return self.use("s3common").attr("getS3BucketName")(data); }

// With an s3 section, the store is reached (its role assumed) before the
// first deletion: a run that cannot reach it would otherwise delete local
// records and leave their S3 copies, which a switch run with --s3download
// brings back. No request without an s3 section or in a dry run.
bool s3_reachable(py::handle data) {
  py::object bucket = s3_bucket(data);
  if (bucket.is_none()) return true;
  const std::string cause = "**Error** S3 bucket " + kt::str(bucket) + " cannot be reached";
  const std::string nothing = " -- nothing deleted";
  try {
    if (!self.use("aws").attr("getS3Access")(data).is_none()) return true;
    log_.error(cause + ": the s3 section needs account, region and role_name" + nothing);
  } catch (py::error_already_set& e) {
    if (!is_aws_error(e)) throw;
    log_.error(cause + " (" + kt::arm::error_line(e) + ")" + nothing);
  }
  return false;
}

// Deletes the S3 copy of the account's revert record. A failure is one ERROR
// line naming the object to delete by hand; the account's clean-up goes on.
void delete_s3_record(py::handle data, py::object target, bool dry_run) {
  py::object aws = self.use("aws");
  const std::string file = kt::str(self.use("Globals").attr("getRelativeTmpPath")()) + "/revert.json";
  py::object bucket = s3_bucket(data);
  const std::string key = kt::s3::object_key(kt::str(target), file);
  if (!bucket.is_none() && dry_run) {
    log_.info("- Delete " + file + " in S3");
    log_.info("  dry run: " + key + " in S3 bucket " + kt::str(bucket) + " is kept");
    return;
  }
  try {
    aws.attr("deleteBucketObj")(data, target, py::str(file));
  } catch (py::error_already_set& e) {
    if (!is_aws_error(e)) throw;
    log_.error("  **Error** cannot delete " + key + " in S3 bucket " + kt::str(bucket) + " (" +
               kt::arm::error_line(e) + "): delete it by hand, or a switch run with --s3download brings the revert "
               "record back");
  }
}

// ------------------------------------------------------------ clean-up

void clean_vnet(const py::dict& yaml, py::object sub, py::object cred, py::object nc, py::object vnet) {
  py::object cu = self.use("cu");
  py::object cov = self.use("cov");
  if (kt::arm::truthy(yaml["delete_vnet_lock"])) cov.attr("deleteVnetLock")(cred, vnet);

  py::dict originals;
  cu.attr("lookupOrgHopSheet")(nc, vnet, originals);
  log_.info("- Delete original route tables");
  py::object rgName = kt::arm::id_part(vnet.attr("id"), self.use("inv").attr("RG_I"));
  for (auto item : originals) cu.attr("deleteHopSheet")(nc, rgName, item.first);
  py::object suffix = yaml["default_route_table"];
  if (!suffix.is_none())
    cu.attr("deleteHopSheet")(nc, rgName, py::str(kt::str(vnet.attr("name")) + "-" + kt::str(suffix)));

  py::object resources = yaml["cleanup_resources"];
  if (selected(resources, "PEERING"))
    cu.attr("deletePeeringsToPeerWithVngEr")(yaml, sub, vnet, nc, py::arg("exclude") = kControllerPeeringPrefix);
  if (selected(resources, "VNG_ER")) cu.attr("deleteVngInVnet")(nc, cred, vnet, cov.attr("ER"));
}

// True (after an ERROR line per VNet) when the account's revert record still
// holds what reverts a listed VNet that is not switched: a switch that
// stopped on it before its flag was set (its file size is recorded first), or
// its peerings or hub connections. Deleting the record would leave that VNet
// half switched for good, so nothing of the account is touched. A record that
// cannot be read is kept as well.
bool record_still_needed(py::handle tf, const std::string& sub,
                         const std::vector<std::pair<py::object, std::string>>& listed) {
  bool any = false;
  for (const auto& item : listed) any = any || !item.second.empty();
  if (!any) return false;
  const std::string keep = " -- nothing of the account is cleaned up and its revert.json is kept: revert the account "
                           "(kt.arm.cutover --revert) before cleaning up";
  py::object record;
  try {
    record = tf.attr("readRevertInfo")();
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    log_.error("**Error** revert.json of account " + sub + " cannot be read (" + kt::arm::error_line(e) +
               ") and not every listed vnet is switched" + keep);
    return true;
  }
  auto holds = [&](const char* part, const std::string& key) {
    if (!py::isinstance<py::dict>(record)) return false;
    py::object entries = py::reinterpret_borrow<py::dict>(record).attr("get")(part);
    return py::isinstance<py::dict>(entries) && py::reinterpret_borrow<py::dict>(entries).contains(py::str(key));
  };
  bool needed = false;
  for (const auto& [vnet, why] : listed) {
    if (why.empty()) continue;
    const std::string name = kt::str(vnet.attr("name"));
    const std::string key = sub + ":" + name;
    if (!holds("vnetid-tf-size", name + ".tf") && !holds("peering_prop", key) && !holds("vhc_list", key)) continue;
    log_.error("**Error** vnet " + name + " is not switched (" + why + "), but revert.json of account " + sub +
               " holds what reverts it (a switch stopped part-way?)" + keep);
    needed = true;
  }
  return needed;
}

void clean_subscription(py::handle data, const std::string& file_path, py::dict& yaml, py::handle entry,
                        bool dry_run) {
  py::object common = self.use("common");
  py::object tf = self.use("tf");
  py::object sub = entry["subscription_id"];
  const std::string subText = kt::str(sub);
  common.attr("logSubscription")(sub);
  py::object subscription = common.attr("getSubscription")(yaml["subscriptionMap"], sub, entry);
  if (subscription.is_none()) {
    log_.warning("**Alert** missing Azure credential for " + subText);
    kt::exit(1);
  }
  py::object target = common.attr("getTargetLocation")(subscription, data);
  common.attr("setupTargetFolder")(data, file_path, target);
  tf.attr("setCutoverTargetFolder")();

  // The credential, the client and the first read come before the record
  // goes: a subscription that cannot be reached (no secret, a wrong or
  // expired one, Azure unreachable) keeps its record, and with it its revert.
  py::object cred = self.use("scp")().attr("generateAzureCredential")(sub);
  py::object nc =
      kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(), self.use("NetworkManagementClient"));
  py::list vnets(nc.attr("virtual_networks").attr("list_all")());

  // Each listed VNet the subscription holds, with why it is not cleaned (an
  // empty text for a switched one), decided before anything goes.
  const bool has_record = kt::arm::truthy(tf.attr("isRevertInfoExist")());
  const std::string targetText = kt::str(target);
  py::dict vnetsInYaml;
  for (auto vnet : entry["vnets"]) vnetsInYaml[vnet["vnet_name"]] = vnet;
  std::vector<std::pair<py::object, std::string>> listed;
  for (py::handle vnet : vnets) {
    if (!vnetsInYaml.contains(vnet.attr("name"))) continue;
    const std::string name = kt::str(vnet.attr("name"));
    listed.emplace_back(py::reinterpret_borrow<py::object>(vnet),
                        has_record ? not_switched(targetText, name)
                                   : "account " + subText +
                                         " has no revert.json (never switched, reverted, or cleaned up before)");
  }
  if (has_record && record_still_needed(tf, subText, listed)) return;

  // Without a local record nothing of the account is cleaned below, so an S3
  // copy, if any, stays: it is then the only way left to revert the account.
  if (has_record) {
    tf.attr("deleteRevertInfo")();
    delete_s3_record(data, target, dry_run);
  } else {
    log_.warning("**Alert** revert.json NOT found for account " + subText);
  }

  yaml["subscriptionId"] = sub;
  for (auto& [vnet, why] : listed) {
    if (!why.empty()) {
      log_.error("**Error** vnet " + kt::str(vnet.attr("name")) + " is not cleaned up, as it is not switched: " + why +
                 " -- nothing of it is deleted");
      continue;
    }
    clean_vnet(yaml, sub, cred, nc, vnet);
  }
}

int run() {
  py::object args = parse_args();
  py::object aws = self.use("aws");
  const std::string file_path =
      kt::armcmd::find_input_file(aws, args.attr("s3_yaml_download"), args.attr("yaml_file"));

  py::object common = self.use("common");
  py::object data = kt::read_input_map(file_path, [&] { return common.attr("convert_yaml_to_json")(file_path); });
  common.attr("expectYamlType")(data, "AZURE");
  check_input(file_path, data);

  kt::armcmd::install_command_logging(kt::init_log_location(common, data), common, "kt.arm.cleanup", data);

  if (!py::reinterpret_borrow<py::dict>(data).contains("cleanup")) {
    log_.error("Cleanup section in YAML File does not exist");
    return 1;
  }
  const bool dry_run = kt::arm::truthy(args.attr("dry_run"));
  if (dry_run) {
    self.use("cu").attr("setDryRun")();
    self.use("cov").attr("setDryRun")();
    self.use("tf").attr("setDryRun")();
    aws.attr("setDryRun")();
  }

  py::dict yaml = run_options(data);
  self.use("scp")().attr("setSubscriptionMap")(yaml["subscriptionMap"]);
  if (!dry_run && !s3_reachable(data)) return 1;
  for (auto entry : data["account_info"]) clean_subscription(data, file_path, yaml, entry, dry_run);
  return self.use("Runmark")().attr("getStatus")().cast<int>();
}

void main_() { kt::armcmd::run_command(run); }

}  // namespace

PYBIND11_MODULE(_cleanup, m) {
  self = kt::Module::init(m);
  m.attr("argparse") = kt::import("argparse");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("cu") = kt::import("kt.arm.sweeper").attr("CleanUp");
  m.attr("inv") = kt::import("kt.arm.inventory").attr("Inventory");
  m.attr("cov") = kt::import("kt.arm.handover").attr("Cutover");
  m.attr("tf") = kt::import("kt.arm.terraform").attr("Terraform");
  m.attr("aws") = kt::import("kt.aws").attr("Aws");
  m.attr("s3common") = kt::import("kt.groundwork").attr("Common");
  py::module_ botocore = kt::import("botocore.exceptions");
  m.attr("BotoCoreError") = botocore.attr("BotoCoreError");
  m.attr("ClientError") = botocore.attr("ClientError");
  m.attr("os") = kt::import("os");
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");
  m.attr("scp") = kt::import("kt.arm.res.InputScope").attr("InputScope");
  m.attr("Globals") = kt::import("kt.arm.res.Globals").attr("Globals");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.def("main", &main_, "Runs the Azure clean-up command on the process's command line; ends the process.");
}
