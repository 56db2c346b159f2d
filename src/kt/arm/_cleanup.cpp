// The Azure clean-up command: removes what a finished traffic switch left
// behind. Per subscription it first deletes the account's revert record,
// locally and in S3, so that the switch can no longer be reverted onto the
// tables deleted next; then, per listed VNet, the VNet's lock (when asked),
// its original and default route tables, and, as the input's cleanup section
// selects, its peerings to ExpressRoute VNets and its ExpressRoute gateway.
#include "armclient.hpp"
#include "armsteps.hpp"
#include "armcommand.hpp"
#include "armids.hpp"
#include "cmdinput.hpp"

namespace {

kt::Module self;
const kt::Logger log_("kt");

const char* const kControllerPeeringPrefix = "qv-peer-";

// What --help shows after the options.
const char* const kHelpEpilog = R"(environment:
  <arm_application_secret_env>
                        the client secret of each application of the input's
                        azure_cred section, in the variable its
                        arm_application_secret_env names
  KT_ARM_ENDPOINT       the Resource Manager address (https only; default
                        https://management.azure.com)
  AZURE_AUTHORITY_HOST  the sign-in authority (default: the public cloud)
  AWS_* (AWS_PROFILE, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, ...)
                        the credentials that assume the S3 store's role
                        (the s3 section, --s3_yaml_download)

exit status:
  0    done, nothing went wrong
  40   an error was logged on the way (see <terraform_output>/log/kt.alert.log)
  1    stopped early: no or unreadable input, not an Azure input, a missing key or
       cleanup section, a subscription without a credential, Azure unreachable
  2    wrong command line
  130  interrupted (Ctrl-C))";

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

void clean_subscription(py::handle data, const std::string& file_path, py::dict& yaml, py::handle entry) {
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

  if (kt::arm::truthy(tf.attr("isRevertInfoExist")()))
    tf.attr("deleteRevertInfo")();
  else
    log_.warning("**Alert** revert.json NOT found for account " + subText);
  // The S3 copy goes in either case: a switch run with --s3download would
  // otherwise fetch it and revert onto the tables deleted below.
  self.use("aws").attr("deleteBucketObj")(
      data, target, py::str(kt::str(self.use("Globals").attr("getRelativeTmpPath")()) + "/revert.json"));

  yaml["subscriptionId"] = sub;
  py::dict vnetsInYaml;
  for (auto vnet : entry["vnets"]) vnetsInYaml[vnet["vnet_name"]] = vnet;
  for (py::handle vnet : vnets) {
    if (!vnetsInYaml.contains(vnet.attr("name"))) continue;
    clean_vnet(yaml, sub, cred, nc, py::reinterpret_borrow<py::object>(vnet));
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

  kt::armcmd::install_command_logging(kt::init_log_location(common, data), common, "kt.arm.cleanup");

  if (!py::reinterpret_borrow<py::dict>(data).contains("cleanup")) {
    log_.error("Cleanup section in YAML File does not exist");
    return 1;
  }
  if (kt::arm::truthy(args.attr("dry_run"))) {
    self.use("cu").attr("setDryRun")();
    self.use("cov").attr("setDryRun")();
    self.use("tf").attr("setDryRun")();
    aws.attr("setDryRun")();
  }

  py::dict yaml = run_options(data);
  self.use("scp")().attr("setSubscriptionMap")(yaml["subscriptionMap"]);
  for (auto entry : data["account_info"]) clean_subscription(data, file_path, yaml, entry);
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
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");
  m.attr("scp") = kt::import("kt.arm.res.InputScope").attr("InputScope");
  m.attr("Globals") = kt::import("kt.arm.res.Globals").attr("Globals");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.def("main", &main_, "Runs the Azure clean-up command on the process's command line; ends the process.");
}
