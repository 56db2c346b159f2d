// The stage command: prepares the one subscription named in AZURE_SUBSCRIPTION_ID
// for a migration. Forward it makes the route tables of rt.json, a spoke subnet
// in each VNet the input lists under `vnets` (every VNet when it lists none)
// and then asks the controller for those VNets' spoke gateways; with --revert
// it deletes the spoke subnets of the same VNets and then the route tables of
// rt.json, and asks nothing of the controller.
//
// Everything that can refuse the run (the input file, the controller login,
// the four environment variables, the Azure credential, rt.json, the `vnets`
// list against the subscription's VNets) is checked before the first change
// in Azure.
#include "armcommand.hpp"
#include "armids.hpp"
#include "armtext.hpp"
#include "armstage.hpp"
#include "cmdinput.hpp"
#include "ctrltext.hpp"
#include "armsteps.hpp"
#include "keycheck.hpp"
#include "ktpy.hpp"
#include "logconfig.hpp"

#include <string>
#include <vector>

namespace {

kt::Module self;
const kt::Logger log_("kt");

const char* const kEnvSubscription = "AZURE_SUBSCRIPTION_ID";
const char* const kEnvTenant = "AZURE_TENANT_ID";
const char* const kEnvClient = "AZURE_CLIENT_ID";
const char* const kEnvSecret = "AZURE_CLIENT_SECRET";
const char* const kRouteTableFile = "rt.json";

[[noreturn]] void refuse(const std::string& line) {
  log_.error(line);
  kt::exit(1);
}

bool truthy(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

using kt::arm::lower;

// What --help shows after the options.
const std::string kHelpEpilog = kt::armhelp::epilog(
    "  AZURE_SUBSCRIPTION_ID the subscription every step works on\n"
    "  AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET\n"
    "                        the service principal\n",
    kt::armhelp::done_or_logged("kt.alert.log in this folder") +
        "  1    stopped early: missing input, a forward run without --ctrl_user, an unset\n"
        "       variable, a bad input or rt.json, a refused or failed controller login,\n"
        "       Azure refusing or unreachable\n");

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("description") =
          "Stage the subscription of AZURE_SUBSCRIPTION_ID for a migration: make the route tables of rt.json "
          "(in this folder) and a spoke subnet in every VNet, and ask the controller for the spoke gateways. "
          "With --revert: delete the spoke subnets and the route tables of rt.json.",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  parser.attr("add_argument")("file_path", py::arg("metavar") = "yaml_file_path");
  parser.attr("add_argument")(
      "--ctrl_user",
      py::arg("help") = "controller user name (the password is asked for); required for a forward run");
  parser.attr("add_argument")(
      "--revert", py::arg("action") = "store_true",
      py::arg("help") = "delete the spoke subnets, then the route tables of rt.json; asks nothing of the controller");
  parser.attr("add_argument")("--tfvars_json", py::arg("action") = "store_true",
                              py::arg("help") = "accepted and ignored: changes nothing");
  return parser.attr("parse_args")();
}

// ------------------------------------------------------------ input

std::string shown(py::handle value) {
  std::string text = kt::str(py::repr(value));
  return text.size() > 60 ? text.substr(0, 60) + "..." : text;
}

bool is_text(py::handle value) { return py::isinstance<py::str>(value) && !kt::str(value).empty(); }

// The keys a forward run hands to the gateway requests, checked before any
// change so that a wrong input stops the run with nothing half made.
void check_forward_input(const std::string& path, py::dict data) {
  std::vector<std::string> problems;
  auto need = [&](const char* key) -> py::object {
    if (!data.contains(key)) {
      problems.push_back(std::string("'") + key + "' is missing");
      return py::none();
    }
    if (data[key].is_none()) problems.push_back(std::string("'") + key + "' has no value");
    return data[key];
  };
  for (const char* key : {"acc_name", "aws_region", "transit_gw"}) {
    py::object value = need(key);
    if (!value.is_none() && !is_text(value))
      problems.push_back(std::string("'") + key + "' must be a text, got " + shown(value));
  }
  for (const char* key : {"trevik_az1", "trevik_az2"}) {
    py::object value = need(key);
    if (value.is_none()) continue;
    bool ok = py::isinstance<py::list>(value) && py::len(value) == 2;
    if (ok)
      for (py::handle part : value) ok = ok && py::isinstance<py::str>(part);
    if (!ok) problems.push_back(std::string("'") + key + "' must be a list of two texts, got " + shown(value));
  }
  py::object routes = need("spoke_routes");
  if (!routes.is_none()) {
    bool ok = py::isinstance<py::list>(routes);
    if (ok)
      for (py::handle part : routes) ok = ok && is_text(part);
    if (!ok) problems.push_back("'spoke_routes' must be a list of CIDR texts, got " + shown(routes));
  }
  py::object mode = need("trevik_mode");
  if (!mode.is_none() && !(py::isinstance<py::bool_>(mode) && truthy(mode)))
    problems.push_back("'trevik_mode' must be true (Azure spoke gateways run in high-performance mode), got " +
                       shown(mode));
  for (const auto& problem : problems) log_.error("**Error** " + path + ": " + problem);
  if (!problems.empty()) kt::exit(1);
}

// The keys of the stage input and what each takes; a key that is none of
// them gets a warning (a misspelt `vnets` would otherwise stage every VNet
// without a word). A VNet entry may be copied from the switch input: its
// other keys are not read here, and only named.
const kt::KnownKeys& known_keys() {
  using S = kt::Shape;
  static const kt::KnownKeys known = [] {
    kt::KnownKeys top{{"controller_ip", S::Text}, {"acc_name", S::Text},      {"aws_region", S::Text},
                      {"transit_gw", S::Text},    {"trevik_az1", S::Texts},   {"trevik_az2", S::Texts},
                      {"spoke_routes", S::Texts}, {"trevik_mode", S::Boolean}};
    kt::KnownKeys vnet{{"vnet_name", S::Text}, {"resource_group", S::Text}, {"spoke_gw_name", S::Text},
                       {"qvl_cidr", S::Text}};
    vnet.copied_from_elsewhere({"transit_gw_name", "spoke_gw_size", "spoke_gw_tags", "hpe", "max_hpe_performance",
                                "inspection", "domain"});
    top.with("vnets", vnet, S::Maps);
    top.keys["vnets"].filled = true;
    return top;
  }();
  return known;
}

// The stage input as the command reads it: each value against what its key
// takes (one text where a list of texts belongs is a list of one); a value
// of another shape is an ERROR naming its place, and the run stops before
// anything is asked or changed.
py::dict read_input(const std::string& path) {
  // The common reader ends the run with one line when the file is no YAML map.
  py::dict data = self.use("common").attr("convert_yaml_to_json")(path);
  if (kt::check_shapes(data, known_keys(), log_) > 0) kt::refuse_unread_input(log_);
  // A key of a VNet entry with no value is not given (the list itself, or a
  // key the forward run needs, with no value is refused below).
  if (data.contains("vnets") && py::isinstance<py::list>(data["vnets"]))
    for (auto entry : data["vnets"]) {
      if (!py::isinstance<py::dict>(entry)) continue;
      py::dict map = py::reinterpret_borrow<py::dict>(entry);
      py::list unset;
      for (auto item : map)
        if (item.second.is_none()) unset.append(item.first);
      for (auto key : unset) map.attr("pop")(key);
    }
  return data;
}

// Without `vnets` the stage works on every VNet of the subscription: a key
// that may be a misspelt `vnets`, and, with no `vnets`, any key the stage
// does not read (the list put under it, say), stops the run before anything
// is asked or changed.
void refuse_misspelt_vnets(const std::string& path, py::dict data) {
  const kt::KnownKeys& known = known_keys();
  for (auto item : data) {
    const std::string key = kt::str(item.first);
    if (known.keys.count(key)) continue;
    if (kt::close_key(key, known) == "vnets")
      refuse("**Error** " + path + ": unknown key " + key +
             " may mean vnets: without vnets the stage works on every VNet of the subscription -- name the key vnets "
             "(or leave it out to stage every VNet)");
    if (!data.contains("vnets"))
      refuse("**Error** " + path + ": unknown key " + kt::clipped(item.first, 80) +
             " is not read, and without vnets the stage works on every VNet of the subscription -- take the key out, "
             "or list the VNets to stage under vnets");
  }
}

size_t gateway_name_limit() { return self.use("common").attr("VPC_NAME_MAX_LENGTH").cast<size_t>(); }

void check_vnets_form(const std::string& path, py::dict data) {
  std::vector<std::string> problems = kt::arm::stage_vnets_form(data, gateway_name_limit());
  for (const auto& problem : problems) log_.error("**Error** " + path + ": " + problem);
  if (!problems.empty()) kt::exit(1);
}

// The VNets this run works on, or the end of the run with status 1 when the
// input's list does not fit the subscription. Read before any change.
std::vector<kt::arm::StagedVnet> staged_vnets(const std::string& path, py::dict data, py::object sub,
                                              py::object cred, bool revert) {
  py::list listing(self.use("get_all_vnets")(sub, cred));
  kt::arm::StageScope scope =
      kt::arm::stage_scope(data, listing, self.use("cov"), kt::str(sub), gateway_name_limit());
  for (const auto& problem : scope.problems) log_.error("**Error** " + path + ": " + problem);
  if (!scope.problems.empty()) kt::exit(1);
  // A forward run requests the gateways in aws_region: a VNet elsewhere is left alone.
  if (!revert)
    for (const auto& line : kt::arm::drop_other_regions(scope, data)) log_.error("**Error** " + path + ": " + line);
  if (!scope.listed) {
    std::string names;
    for (const auto& staged : scope.vnets) names += (names.empty() ? "" : ", ") + kt::str(staged.vnet.attr("name"));
    log_.warning("**Alert** " + path + " lists no vnets: the stage works on every VNet of subscription " +
                 kt::str(sub) + " (" + std::to_string(scope.vnets.size()) + (names.empty() ? "" : ": " + names) +
                 ") -- list the VNets to stage under vnets");
  }
  return scope.vnets;
}

py::object controller_ip(const std::string& path, py::dict data) {
  if (!data.contains("controller_ip") || !is_text(data["controller_ip"]))
    refuse("**Error** " + path + ": 'controller_ip' (the controller's address) is required with --ctrl_user");
  return data["controller_ip"];
}

// ------------------------------------------------------------ controller login

// The session id, or the end of the run with status 1 after one line that
// names the controller's address, the input key it comes from and the cause
// (the transport's tries have logged their own lines already).
py::object login(const std::string& api_base, const std::string& address, py::object user, py::object password) {
  const std::string where = "the controller at " + address + " (controller_ip)";
  py::object body;
  try {
    py::object reply = self.use("qv").attr("login")(py::arg("api_endpoint_url") = py::str(api_base + "api"),
                                                    py::arg("username") = user, py::arg("password") = password);
    body = reply.attr("json")();
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    std::string text = kt::str(e.value());
    const std::string secret = kt::str(password);
    for (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;)
      text.replace(at, secret.size(), "****");
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    refuse("**Error** controller login failed: " + kt::ctrl::login_failure(e.value(), where, text) +
           " - the run stopped early");
  }
  if (!py::isinstance<py::dict>(body) || !py::reinterpret_borrow<py::dict>(body).contains("CID")) {
    log_.info("Check your password");
    std::string reason;
    if (py::isinstance<py::dict>(body) && py::reinterpret_borrow<py::dict>(body).contains("reason"))
      reason = " (" + kt::str(body["reason"]) + ")";
    refuse("**Error** controller login refused: " + where + " refused the login of user " + kt::str(user) + reason);
  }
  return body["CID"];
}

// ------------------------------------------------------------ Azure

struct Azure {
  py::object sub;  // AZURE_SUBSCRIPTION_ID
  py::object cred;
};

Azure azure_access() {
  py::object environ = self.use("os").attr("environ");
  std::vector<std::string> unset;
  py::dict values;
  for (const char* name : {kEnvSubscription, kEnvTenant, kEnvClient, kEnvSecret}) {
    py::object value = environ.attr("get")(name);
    if (value.is_none() || kt::str(value).empty()) unset.push_back(name);
    values[name] = value;
  }
  if (!unset.empty()) {
    std::string names;
    for (const auto& name : unset) names += (names.empty() ? "" : ", ") + name;
    refuse("**Error** environment variable(s) " + names + " not set: the stage needs " + kEnvSubscription + ", " +
           kEnvTenant + ", " + kEnvClient + " and " + kEnvSecret);
  }
  Azure azure;
  azure.sub = values[kEnvSubscription];
  azure.cred = self.use("get_ad_sp_credential")(values[kEnvTenant], values[kEnvClient], values[kEnvSecret]);
  if (azure.cred.is_none())
    refuse(std::string("**Error** no Azure credential can be made from ") + kEnvTenant + ", " + kEnvClient + " and " +
           kEnvSecret);
  return azure;
}

// rt.json as a map, or the end of the run with status 1. A forward run
// without the file makes no table, and says so: the switch needs the staged
// tables.
py::dict route_table_file(bool revert) {
  if (!revert && !self.use("os").attr("path").attr("isfile")(kRouteTableFile).cast<bool>())
    log_.error(std::string("**Error** ") + kRouteTableFile + " not found in " + kt::str(self.use("os").attr("getcwd")()) +
               ": no route table made -- run the stage in the folder that holds " + kRouteTableFile);
  py::object content;
  try {
    content = self.use("qrvio").attr("readJsonInfo")(kRouteTableFile);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    refuse(std::string("**Error** ") + kRouteTableFile + " is not valid JSON: " + kt::str(e.value()));
  }
  if (!py::isinstance<py::dict>(content))
    refuse(std::string("**Error** ") + kRouteTableFile + " must hold a JSON object of subscription ids");
  return py::reinterpret_borrow<py::dict>(content);
}

// The members of rt.json this run applies: the one of its subscription.
// Each is checked whole before anything changes.
std::vector<std::pair<py::object, py::object>> members_to_apply(py::dict tables, const Azure& azure) {
  std::vector<std::pair<py::object, py::object>> out;
  const std::string sub = lower(kt::str(azure.sub));
  for (auto item : tables) {
    py::object key = py::reinterpret_borrow<py::object>(item.first);
    if (lower(kt::str(key)) != sub) continue;
    try {
      self.use("check_route_tables")(item.second);
    } catch (py::error_already_set& e) {
      if (!e.matches(self.use("RouteTableEntryError"))) throw;
      refuse("**Error** " + kt::str(e.value()));
    }
    out.emplace_back(key, py::reinterpret_borrow<py::object>(item.second));
  }
  return out;
}

// The banner of every member, and the member's tables through `apply` when it
// is the run's subscription.
template <typename F>
void walk_members(py::dict tables, const Azure& azure, F&& apply) {
  const std::string sub = lower(kt::str(azure.sub));
  for (auto item : tables) {
    self.use("common").attr("logSubscription")(item.first);
    if (lower(kt::str(item.first)) != sub) {
      log_.warning("**Alert** " + std::string(kRouteTableFile) + " member " + kt::str(item.first) +
                   " is not the subscription of " + kEnvSubscription + " (" + kt::str(azure.sub) + ") -- skipped");
      continue;
    }
    apply(item.second);
  }
}

int run() {
  py::object args = parse_args();
  kt::install_log_config(self.use("tracesetup").attr("logging_config"));
  py::object user = args.attr("ctrl_user");
  const bool with_login = !user.is_none() && truthy(user);
  const bool revert = truthy(args.attr("revert"));
  py::object common = self.use("common");
  common.attr("logCommandOptions")(kt::command_line("kt.stage"));

  // The input is read and checked before the password is asked for.
  const std::string path = kt::str(args.attr("file_path"));
  if (!self.use("os").attr("path").attr("isfile")(path).cast<bool>()) refuse("YAML File does not exist");
  py::dict data = read_input(path);

  const int misses = kt::near_misses_logged();
  kt::warn_unknown_keys(data, known_keys(), log_);
  refuse_misspelt_vnets(path, data);
  kt::armcmd::refuse_misspelt_keys(misses);
  if (!revert && !with_login)
    refuse("**Error** a forward stage requests spoke gateways from the controller: give --ctrl_user");
  if (!revert) check_forward_input(path, data);
  check_vnets_form(path, data);
  std::string api_base, address;
  if (with_login) {
    address = kt::str(controller_ip(path, data));
    api_base = "https://" + address + "/v1/";
  }

  // What the run needs of the environment, rt.json, the subscription and the
  // record of requests is checked before the password is asked for.
  Azure azure = azure_access();
  py::dict tables = route_table_file(revert);
  members_to_apply(tables, azure);
  std::vector<kt::arm::StagedVnet> vnets = staged_vnets(path, data, azure.sub, azure.cred, revert);
  if (!revert) {
    // What earlier runs recorded of their requests is read before anything changes.
    try {
      self.use("rkit").attr("_readRecord")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      refuse("**Error** " + kt::str(e.value()) + " -- move it aside to start the record afresh");
    }
  }
  // One changing run at a time, in the folder of the record of requests.
  py::object os_path = self.use("os").attr("path");
  std::unique_ptr<kt::RunLock> lock = kt::armcmd::take_run_lock(
      kt::str(os_path.attr("dirname")(os_path.attr("abspath")(self.use("rkit").attr("RecordFile")))) + "/.kt-run.lock",
      revert ? "kt-arm-stage --revert" : "kt-arm-stage");

  py::object password = py::str("");
  if (with_login) {
    try {
      password = self.use("getpass").attr("getpass")("Quorvel Controller Password:");
    } catch (py::error_already_set& e) {
      // Standard input closed before a password was typed.
      if (!e.matches(PyExc_EOFError)) throw;
      refuse("**Error** no controller password given: standard input is closed");
    }
    log_.info("");
  }

  py::object cid = py::str("");
  if (with_login) cid = login(api_base, address, user, password);
  // The gateways the controller has decide what is requested: a listing it
  // refuses ends the run before any change.
  if (!revert && !vnets.empty()) self.use("rkit").attr("_listGateways")(py::str(api_base), cid);

  if (!revert) {
    walk_members(tables, azure, [&](py::handle member) {
      self.use("create_route_tables")(azure.sub, azure.cred, member);
    });
    for (const auto& staged : vnets) self.use("create_spoke_subnet")(azure.sub, azure.cred, staged.vnet);
    // One call: the deployment requests one gateway for each VNet the input means.
    if (!vnets.empty())
      self.use("rkit").attr("deploy_spoke_gw_in_vnet")(azure.sub, azure.cred, data, py::str(api_base), cid);
  } else {
    // The spoke subnets go first: a table can only be deleted once no subnet uses it.
    for (const auto& staged : vnets) self.use("delete_spoke_subnet")(azure.sub, azure.cred, staged.vnet);
    walk_members(tables, azure, [&](py::handle member) {
      self.use("purge_hop_tables")(azure.sub, azure.cred, member);
    });
  }
  return self.use("Runmark")().attr("getStatus")().cast<int>();
}

void main_() { kt::armcmd::run_command(run); }

}  // namespace

PYBIND11_MODULE(_stage, m) {
  self = kt::Module::init(m);
  for (const char* name : {"argparse", "getpass", "logging", "os", "sys"}) m.attr(name) = kt::import(name);
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("tracesetup") = kt::import("kt.tracesetup");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("qrvio") = kt::import("kt.arm.io").attr("ArmIO");
  py::module_ utils = kt::import("kt.arm.lib.arm_utils");
  for (const char* name : {"create_route_tables", "create_spoke_subnet", "purge_hop_tables", "delete_spoke_subnet",
                           "get_ad_sp_credential", "get_all_vnets", "check_route_tables", "RouteTableEntryError"})
    m.attr(name) = utils.attr(name);
  m.attr("rkit") = kt::import("kt.arm.rampkit").attr("RampKit");
  m.attr("cov") = kt::import("kt.arm.handover").attr("Cutover");
  m.attr("qv") = kt::import("kt.quorvel").attr("Quorvel");
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");
  m.def("main", &main_, "Runs the stage command on the process's command line; ends the process.");
  m.def("readInput", [](const std::string& path) { return read_input(path); }, py::arg("path"),
        "The stage input of `path` as the command reads it; a value of another shape ends the process.");
  m.def("knownKeys", [] { return kt::describe_known_keys(known_keys()); },
        "The keys of the stage input and what each takes (kt::describe_known_keys).");
}
