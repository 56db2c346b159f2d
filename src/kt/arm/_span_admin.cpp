// The VNet CIDR management command: adds the listed CIDRs to the address
// space of every listed VNet, or with --delete removes them, keeping the
// VNet's peerings and virtual-hub connections in step. The input's label
// chooses the source that reads it: a SPAN_ADMIN input or an Azure migration
// input (whose VNets get their qvl_cidr).
#include "armclient.hpp"
#include "armsteps.hpp"
#include "keycheck.hpp"
#include "armcommand.hpp"
#include "armtext.hpp"
#include "armids.hpp"
#include "cmdinput.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

kt::Module self;
const kt::Logger log_("kt");

// What --help shows after the options.
const std::string kHelpEpilog = kt::armhelp::epilog(
    "  <arm_application_secret_env>\n"
    "                        the client secret of each subscription entry (SPAN_ADMIN input)\n"
    "                        or application (Azure input), in the variable it names\n",
    kt::armhelp::done_or_logged("the alert log") +
        "  1    stopped early: no input, wrong label, a missing key, bad CIDR text, a\n"
        "       qvl_cidr two VNets share, no credential, Azure unreachable\n");

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("description") =
          "Add CIDRs to VNet address spaces (or remove them with --delete), keeping peerings and virtual-hub "
          "connections in step: the CIDRs listed per VNet in a SPAN_ADMIN input, or each VNet's qvl_cidr in an "
          "Azure input",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  parser.attr("add_argument")("--delete", py::arg("action") = "store_true", py::arg("help") = "remove given cidrs");
  parser.attr("add_argument")("--dry_run", py::arg("action") = "store_true",
                              py::arg("help") = "Dry run span_admin logic and show what will be done");
  parser.attr("add_argument")("file_path", py::arg("metavar") = "yaml_file_path");
  return parser.attr("parse_args")();
}

using CidrTexts = std::vector<std::pair<std::string, py::object>>;

// A VNet's CIDR text: comma-separated networks, each with its host bits
// clear. The problem found, or an empty text.
std::string cidr_problem(py::handle text) {
  if (!py::isinstance<py::str>(text)) return "not a text";
  for (py::handle part : py::str(text).attr("split")(",")) {
    try {
      self.use("ipaddress").attr("ip_network")(part);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      return kt::arm::error_text(e);
    }
  }
  return std::string();
}

// Ends the run with one line when a listed CIDR text cannot be applied, so
// that no VNet is changed before the faulty one is reached.
void check_cidrs(const std::string& path, const CidrTexts& texts) {
  for (const auto& [where, text] : texts) {
    std::string problem = cidr_problem(text);
    if (problem.empty()) continue;
    kt::print("YAML File " + path + " has an invalid CIDR list at " + where + ": " + problem);
    kt::exit(1);
  }
}

// The keys the command and its source read without a default, per kind of
// input: a missing one ends the run with one line before anything is logged.
// The CIDR texts found on the way are collected for check_cidrs.
void check_span_admin(kt::InputCheck& check, py::handle data, CidrTexts& texts) {
  check.need(data, "log_output", "");
  py::object entries = check.need_list(data, "vnet_cidr", "");
  if (entries.is_none()) return;
  size_t i = 0;
  for (auto entry : entries) {
    std::string where = kt::InputCheck::at("vnet_cidr", i++);
    for (const char* key : {"arm_subscription_id", "arm_directory_id", "arm_application_id", "arm_application_secret_env"})
      check.need(entry, key, where);
    kt::armcmd::check_vwan(check, entry, where);
    if (!py::isinstance<py::dict>(entry) || !py::reinterpret_borrow<py::dict>(entry).contains("vnets")) continue;
    py::object vnets = entry["vnets"];
    if (vnets.is_none()) continue;
    if (!py::isinstance<py::dict>(vnets)) {
      texts.emplace_back(where + ".vnets", py::none());
      continue;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(vnets))
      texts.emplace_back(where + ".vnets." + kt::str(item.first), py::reinterpret_borrow<py::object>(item.second));
  }
}

void check_azure(kt::InputCheck& check, py::handle data, CidrTexts& texts) {
  check.need(check.need(data, "terraform", ""), "terraform_output", "terraform");
  kt::armcmd::check_account_info(
      check, data, [&](py::handle account, const std::string& where) { kt::armcmd::check_vwan(check, account, where); },
      [&](py::handle vnet, const std::string& where) {
        py::object cidr = check.need(vnet, "qvl_cidr", where);
        if (!cidr.is_none()) texts.emplace_back(where + ".qvl_cidr", cidr);
      });
}

// An Azure input's qvl_cidrs (their texts checked by check_cidrs) that
// overlap one of another VNet's entry: an ERROR line for each pair, naming
// both entries; true when there was one. Runs before any change: a range two
// VNets are given would be advertised by both their spokes.
bool overlapping_qvl_cidrs(py::handle data) {
  struct Held {
    std::string sub, vnet, place, text;
    py::list parts;
  };
  std::vector<Held> held;
  size_t i = 0;
  for (py::handle account : data[py::str("account_info")]) {
    const std::string at = "account_info[" + std::to_string(i++) + "].vnets[";
    size_t j = 0;
    for (py::handle vnet : account[py::str("vnets")]) {
      const std::string place = at + std::to_string(j++) + "].qvl_cidr";
      py::object cidr = vnet.attr("get")("qvl_cidr");
      if (!py::isinstance<py::str>(cidr) || kt::str(cidr).empty()) continue;
      held.push_back({kt::str(account[py::str("subscription_id")]), kt::str(vnet.attr("get")("vnet_name")), place,
                      kt::str(cidr), py::list(cidr.attr("split")(","))});
    }
  }
  bool found = false;
  for (size_t b = 0; b < held.size(); ++b) {
    for (size_t a = 0; a < b; ++a) {
      // Two entries of one VNet are a repeat, not two spokes.
      if (held[a].sub == held[b].sub && held[a].vnet == held[b].vnet) continue;
      bool overlap = false;
      for (py::handle part : held[b].parts) overlap = overlap || !kt::arm::overlapped_prefix(held[a].parts, part).empty();
      if (!overlap) continue;
      found = true;
      log_.error("**Error** the qvl_cidr of vnet " + held[b].vnet + " (" + held[b].place + " " + held[b].text +
                 ") overlaps the qvl_cidr of vnet " + held[a].vnet + " (" + held[a].place + " " + held[a].text +
                 ") -- two spokes cannot advertise one range: give each VNet a qvl_cidr of its own; no vnet changed");
    }
  }
  return found;
}

// True when some entry names a VNet to change; otherwise an ERROR line.
bool names_a_vnet(py::handle entries, const char* list) {
  py::object common = self.use("common");
  for (py::handle entry : entries) {
    if (kt::arm::truthy(common.attr("getSubscriptionVnets")(entry))) return true;
  }
  log_.error(std::string("**Error** YAML names no vnet to change (vnets of the ") + list + " entries)");
  return false;
}

py::object subscription_client(py::handle sub) {
  py::object cred = self.use("scp")().attr("generateAzureCredential")(sub);
  return kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(), self.use("NetworkManagementClient"));
}

// Every listed VNet name that several VNets of its subscription carry (in
// different resource groups) is an ERROR line naming them all; true when
// there was one. Runs before any change, so that no VNet is changed then.
bool ambiguous_names(py::handle entries) {
  py::object common = self.use("common");
  std::map<std::string, std::map<std::string, std::vector<std::string>>> listed;  // subscription -> name -> ids
  std::set<std::pair<std::string, std::string>> reported;
  for (py::handle entry : entries) {
    py::object vnets = common.attr("getSubscriptionVnets")(entry);
    if (!kt::arm::truthy(vnets)) continue;
    const std::string sub = kt::str(entry[py::str("arm_subscription_id")]);
    if (listed.find(sub) == listed.end()) {
      auto& names = listed[sub];
      for (py::handle vnet : subscription_client(entry[py::str("arm_subscription_id")])
                                 .attr("virtual_networks")
                                 .attr("list_all")())
        names[kt::str(vnet.attr("name"))].push_back(kt::str(vnet.attr("id")));
    }
    for (auto item : py::dict(vnets)) {
      const std::string name = kt::str(item.first);
      const auto& ids = listed[sub][name];
      if (ids.size() < 2 || !reported.emplace(sub, name).second) continue;
      std::string all;
      for (const std::string& id : ids) all += (all.empty() ? "" : ", ") + id;
      log_.error("**Error** vnet " + name + " is ambiguous: " + std::to_string(ids.size()) +
                 " vnets of that name in subscription " + sub + ": " + all + " -- no vnet changed");
    }
  }
  return !reported.empty();
}

void update_subscription(py::object args, py::dict& yaml, py::handle entry, std::set<std::string>& handled) {
  py::object common = self.use("common");
  py::object vnets = common.attr("getSubscriptionVnets")(entry);
  if (!kt::arm::truthy(vnets)) return;
  py::object sub = entry["arm_subscription_id"];
  common.attr("logSubscription")(sub);
  yaml["vwan"] = entry["vwan"];
  py::object cred = self.use("scp")().attr("generateAzureCredential")(sub);
  py::object nc =
      kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(), self.use("NetworkManagementClient"));
  py::object manager = self.use("VnetManager");
  for (auto item : py::dict(vnets)) {
    py::object vnet = manager.attr("getVnet")(item.first, nc);
    if (vnet.is_none()) {
      log_.error("**Error** vnet " + kt::str(item.first) + " not found");
      continue;
    }
    common.attr("logVnetHeader")(vnet);
    handled.insert(kt::arm::lower(kt::str(vnet.attr("id"))));
    manager.attr("updateVnetCidr")(args, item.second, yaml, vnet);
  }
}

int run() {
  py::object args = parse_args();
  const std::string file_path = kt::str(args.attr("file_path"));
  if (!kt::import("os.path").attr("isfile")(file_path).cast<bool>()) {
    kt::print("YAML File does not exist");
    return 1;
  }
  py::object common = self.use("common");
  py::object data = kt::read_input_map(file_path, [&] { return common.attr("convert_yaml_to_json")(file_path); });
  py::object label = common.attr("getLabel")(data);

  py::object source;
  kt::InputCheck check(file_path);
  CidrTexts texts;
  if (!label.is_none() && kt::arm::eq(label, py::str("SPAN_ADMIN"))) {
    check_span_admin(check, data, texts);
    source = self.use("ClusterVnetCidrMgmt")();
  } else if (!label.is_none() && kt::arm::eq(label, py::str("AZURE"))) {
    check_azure(check, data, texts);
    source = self.use("MigrateVnetCidrMgmt")();
  } else {
    kt::print("**Alert** expecting SPAN_ADMIN or AZURE type yaml");
    kt::print(py::reinterpret_borrow<py::dict>(data).contains("label")
                  ? "**Error** label (at the top of the input) takes SPAN_ADMIN or AZURE, got " + kt::clipped(label)
                  : std::string("**Error** the input holds no label: give label: SPAN_ADMIN or label: AZURE at its top"));
    return 1;
  }
  check.finish();
  check_cidrs(file_path, texts);

  py::object tracesetup = source.attr("intLogLocation")(data);
  // The records of the hub connections taken down around a change are kept
  // beside the run log.
  py::object os_path = kt::import("os.path");
  py::object logFolder = os_path.attr("abspath")(os_path.attr("dirname")(
      kt::dig(tracesetup.attr("logging_config"), {"handlers", "logConsoleHandler", "filename"})));
  kt::armcmd::install_command_logging(tracesetup, common, "kt.arm.span_admin");
  const int misses = kt::near_misses_logged();
  common.attr("warnUnknownKeys")(data);
  kt::armcmd::refuse_misspelt_keys(misses);

  if (kt::arm::truthy(args.attr("dry_run"))) {
    self.use("VnetManager").attr("setDryRun")();
    self.use("scp")().attr("setDryRun")();
  }
  py::object runmark = self.use("Runmark")();
  py::dict yaml;
  yaml["subscriptionMap"] = source.attr("getVnetCidrSubscriptionInfo")(data);
  yaml["logFolder"] = logFolder;
  self.use("scp")().attr("setSubscriptionMap")(yaml["subscriptionMap"]);
  if (kt::arm::eq(label, py::str("AZURE")) && overlapping_qvl_cidrs(data)) kt::exit(1);
  py::object entries = source.attr("getAccountList")(data);
  if (!names_a_vnet(entries, kt::arm::eq(label, py::str("SPAN_ADMIN")) ? "vnet_cidr" : "account_info") ||
      ambiguous_names(entries))
    return runmark.attr("getStatus")().cast<int>();
  // One changing run at a time: on an Azure input each account's lock (the
  // one the switch takes), on a cluster input the lock of its log folder.
  std::vector<std::unique_ptr<kt::RunLock>> locks;
  if (!kt::arm::truthy(args.attr("dry_run"))) {
    if (!kt::arm::eq(label, py::str("AZURE"))) {
      locks.push_back(kt::armcmd::take_run_lock(kt::str(logFolder) + "/.kt-run.lock", "kt-arm-span-admin"));
    } else {
      for (auto entry : data["account_info"]) {
        py::object info = common.attr("getSubscription")(yaml["subscriptionMap"], entry["subscription_id"], entry);
        if (info.is_none()) continue;
        common.attr("setupTargetFolder")(data, py::str(file_path), common.attr("getTargetLocation")(info, data));
        locks.push_back(kt::armcmd::take_account_lock("kt-arm-span-admin"));
      }
    }
  }
  std::set<std::string> handled;
  for (auto entry : entries) update_subscription(args, yaml, entry, handled);
  // Hub connections an earlier run took down and did not put back are put
  // back when their VNet is changed again; those of a VNet this run did not
  // reach are still missing. A VNet whose connections this run took down and
  // Azure did not take back may be on no path at all: the run ends with it.
  for (py::handle left : self.use("VnetManager").attr("_unrestoredHubRecords")(yaml)) {
    const std::string vnetId = kt::str(left[py::int_(1)]);
    const std::string record = kt::str(left[py::int_(0)]);
    if (handled.count(kt::arm::lower(vnetId)) == 0) {
      log_.error("**Error** hub connections of vnet " + vnetId + " that a run of this command took down are not all "
                 "back -- list the vnet and run the command again, or re-create them from their record in " + record);
      continue;
    }
    py::list names = py::reinterpret_borrow<py::list>(left[py::int_(2)]);
    const bool one = py::len(names) == 1;
    log_.error("**Error** vnet " + kt::str(py::str(vnetId).attr("rstrip")("/").attr("split")("/")[py::int_(-1)]) +
               " is cut off from hub " + kt::str(py::str(", ").attr("join")(left[py::int_(3)])) + ": its hub " +
               (one ? "connection " : "connections ") + kt::str(py::str(", ").attr("join")(names)) +
               ", taken down for the change, " + (one ? "is" : "are") + " not back -- run the same command again to "
               "put " + (one ? "it" : "them") + " back, or re-create " + (one ? "it from its" : "them from their") +
               " record in " + record);
  }
  return runmark.attr("getStatus")().cast<int>();
}

void main_() { kt::armcmd::run_command(run); }

}  // namespace

PYBIND11_MODULE(_span_admin, m) {
  self = kt::Module::init(m);
  m.attr("argparse") = kt::import("argparse");
  m.attr("ipaddress") = kt::import("ipaddress");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  py::module_ sources = kt::import("kt.arm.imp.SpanSources");
  m.attr("ClusterVnetCidrMgmt") = sources.attr("ClusterVnetCidrMgmt");
  m.attr("MigrateVnetCidrMgmt") = sources.attr("MigrateVnetCidrMgmt");
  m.attr("VnetManager") = kt::import("kt.arm.meshkeeper").attr("VnetManager");
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");
  m.attr("scp") = kt::import("kt.arm.res.InputScope").attr("InputScope");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.def("main", &main_, "Runs the VNet CIDR management command on the process's command line; ends the process.");
}
