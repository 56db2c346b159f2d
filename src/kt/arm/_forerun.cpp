// The pre-stage command: for every VNet that the Azure input names, the
// default route table and the subnets without a route table on it (Forerun),
// or with --revert their release and the table's deletion; --dry_run reads
// and reports only.
#include "armclient.hpp"
#include "armcommand.hpp"
#include "armtext.hpp"
#include "armsteps.hpp"
#include "cmdinput.hpp"
#include "ktpy.hpp"

#include <memory>
#include <string>
#include <vector>

namespace {

kt::Module self;
const kt::Logger log_("kt");

bool truthy(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

// What --help shows after the options.
const std::string kHelpEpilog = kt::armhelp::epilog(
    kt::armhelp::kAppSecrets,
    kt::armhelp::done_or_logged("<terraform_output>/log/kt.alert.log") +
        "  1    stopped early: missing or unreadable input, not an Azure input, no\n"
        "       forerun.default_route_table, a failed S3 download, a subscription without a\n"
        "       usable credential, Azure refusing or unreachable\n",
    kt::armhelp::aws("--s3_yaml_download"));

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("description") = "Associate subnet without UDR to a default route table with route propagation enable",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  auto value = [&](const char* name, const char* help) {
    parser.attr("add_argument")(name, py::arg("help") = help);
  };
  auto flag = [&](const char* name, const char* help) {
    parser.attr("add_argument")(name, py::arg("action") = "store_true", py::arg("help") = help);
  };
  value("--s3_yaml_download",
        "a list of comma separated strings in the form: <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
  value("--yaml_file", "specify input <yaml_file>");
  flag("--revert",
       "take the subnets off the default route table and delete the table (only a table this command made)");
  flag("--dry_run", "Dry run forerunning logic and show what will be done");
  return parser.attr("parse_args")();
}

// The keys this command and the readers it calls take as required: a missing
// one ends the run with one line before anything is changed. The log folder's
// key is checked before logging is set up, the others once the input is known
// to be an Azure input.
void check_log_input(const std::string& path, py::handle data) {
  kt::InputCheck check(path);
  check.need(check.need(data, "terraform", ""), "terraform_output", "terraform");
  check.finish();
}

void check_input(const std::string& path, py::handle data) {
  kt::InputCheck check(path);
  py::object terraform = check.need(data, "terraform", "");
  check.need(terraform, "tf_cloud", "terraform", true);
  check.need(terraform, "module_name", "terraform", true);
  check.need(check.need(data, "quorvel", ""), "tf_controller_access", "quorvel", true);
  check.need(check.need(data, "alert", ""), "check_gateway_existence", "alert", true);
  check.need(data, "config", "");
  kt::armcmd::check_account_info(check, data, nullptr, nullptr);
  check.finish();
}

// The suffix of the default route tables' names; without one the run stops
// before it changes anything.
std::string default_table_suffix(py::handle yaml) {
  py::object suffix = yaml["default_route_table"];
  if (suffix.is_none() || kt::str(suffix).empty()) {
    log_.error("**Error** YAML forerun: 'default_route_table' is not set -- the default route tables cannot be named");
    kt::exit(1);
  }
  return kt::str(suffix);
}

// Points the account folder at the entry's account; false when the
// subscription has no credential (the run then stops at its client).
bool account_folder(py::handle yaml, py::handle data, const std::string& path, py::handle entry) {
  py::object common = self.use("common");
  py::object info = common.attr("getSubscription")(yaml["subscriptionMap"], entry["subscription_id"], entry);
  if (info.is_none()) return false;
  common.attr("setupTargetFolder")(data, path, common.attr("getTargetLocation")(info, data));
  return true;
}

// The path of the account's switch record (revert.json in its tmp folder),
// which the revert of a default table asks before it deletes one.
std::string switch_record(py::handle yaml, py::handle data, const std::string& path, py::handle entry) {
  if (!account_folder(yaml, data, path, entry)) return "";
  return kt::str(self.use("os").attr("path").attr("abspath")(
      py::str(kt::str(self.use("Globals").attr("getTmpPath")()) + "/revert.json")));
}

void run_account(py::dict yaml, py::handle entry, const std::string& where, bool revert, const std::string& suffix,
                 const std::string& record, py::handle data, const std::string& path, bool dry_run) {
  // One changing run at a time on the account.
  std::unique_ptr<kt::RunLock> lock;
  if (!dry_run && account_folder(yaml, data, path, entry))
    lock = kt::armcmd::take_account_lock(revert ? "kt-arm-forerun --revert" : "kt-arm-forerun");
  py::object common = self.use("common");
  py::object fr = self.use("fr");
  py::object inv = self.use("inv");
  py::object sub_id = entry["subscription_id"];
  common.attr("logSubscription")(sub_id);
  yaml["subscriptionId"] = sub_id;
  yaml["switch_record"] = record.empty() ? py::object(py::none()) : py::object(py::str(record));
  py::object cred = self.use("scp")().attr("generateAzureCredential")(sub_id);
  py::object nc = kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(),
                                          self.use("NetworkManagementClient"));
  py::dict selected;
  for (auto vnet : entry["vnets"]) selected[vnet["vnet_name"]] = vnet;
  const bool check_gateway = truthy(yaml["check_gateway_existence"]);
  py::object revert_flag = py::bool_(revert);

  py::list vnets(nc.attr("virtual_networks").attr("list_all")());
  // A listed name that no VNet of the subscription carries is named, not passed over.
  py::set present;
  for (py::handle vnet : vnets) present.add(vnet.attr("name"));
  size_t j = 0;
  for (auto listed : entry["vnets"]) {
    py::object name = listed["vnet_name"];
    const std::string at = kt::InputCheck::at(where + ".vnets", j++);
    if (!present.contains(name))
      log_.error("**Error** vnet " + kt::str(name) + " (" + at + ") not found in subscription " + kt::str(sub_id) +
                 " -- nothing done for it");
  }
  // A name two VNets of the subscription bear takes neither: the input
  // cannot say which one it means.
  kt::armcmd::ConfiguredVnets configured = kt::armcmd::configured_vnets(
      vnets, selected, kt::str(sub_id),
      revert ? "neither is released; give the VNets distinct names" : "neither is prepared; give the VNets distinct names");
  for (const py::object& vnet : configured.vnets) {
    if (check_gateway && truthy(inv.attr("discoverSpokeGw")(cred, vnet))) continue;
    py::str table(kt::str(vnet.attr("name")) + "-" + suffix);
    if (!revert) {
      fr.attr("createHopSheet")(yaml, revert_flag, nc, vnet, table);
      fr.attr("updateSubnetAssociation")(yaml, revert_flag, nc, vnet, table);
    } else {
      fr.attr("updateSubnetAssociation")(yaml, revert_flag, nc, vnet, table);
      fr.attr("createHopSheet")(yaml, revert_flag, nc, vnet, table);
    }
  }
}

int run() {
  py::object args = parse_args();
  std::string path =
      kt::armcmd::find_input_file(self.use("aws"), args.attr("s3_yaml_download"), args.attr("yaml_file"));
  py::object common = self.use("common");
  // The common reader ends the run with one line when the file is no YAML map.
  py::object data = common.attr("convert_yaml_to_json")(path);
  check_log_input(path, data);

  py::object tracesetup = kt::init_log_location(common, data);
  kt::armcmd::install_command_logging(tracesetup, common, "kt.arm.forerun", data);
  common.attr("expectYamlType")(data, "AZURE");
  check_input(path, data);

  const bool revert = truthy(args.attr("revert"));
  if (truthy(args.attr("dry_run"))) self.use("fr").attr("setDryRun")();

  py::dict yaml = kt::armcmd::base_options(common, data);
  const std::string suffix = default_table_suffix(yaml);
  self.use("scp")().attr("setSubscriptionMap")(yaml["subscriptionMap"]);
  common.attr("readGlobalConfigOption")(data, yaml);

  // The revert keeps a default table the account's switch record still
  // needs; each account's record is located before any change.
  std::vector<std::string> records;
  for (auto entry : data["account_info"]) records.push_back(revert ? switch_record(yaml, data, path, entry) : "");
  size_t i = 0;
  for (auto entry : data["account_info"]) {
    run_account(yaml, entry, kt::InputCheck::at("account_info", i), revert, suffix, records[i], data, path,
                truthy(args.attr("dry_run")));
    ++i;
  }
  return self.use("Runmark")().attr("getStatus")().cast<int>();
}

void main_() { kt::armcmd::run_command(run); }

}  // namespace

PYBIND11_MODULE(_forerun, m) {
  self = kt::Module::init(m);
  for (const char* name : {"argparse", "logging", "os"}) m.attr(name) = kt::import(name);
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("fr") = kt::import("kt.arm.foreruncore").attr("Forerun");
  m.attr("scp") = kt::import("kt.arm.res.InputScope").attr("InputScope");
  m.attr("aws") = kt::import("kt.aws").attr("Aws");
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");
  m.attr("Globals") = kt::import("kt.arm.res.Globals").attr("Globals");
  m.attr("inv") = kt::import("kt.arm.inventory").attr("Inventory");
  m.attr("arm_utils") = kt::import("kt.arm.lib.arm_utils");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.def("main", &main_, "Runs the pre-stage command on the process's command line; ends the process.");
}
