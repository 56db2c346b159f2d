// RampKit: the stage's spoke-gateway requests. Lists the VNets of one
// subscription as a small table and asks the Quorvel controller for a spoke
// gateway (with its HA gateway and custom routes) in each VNet the stage input
// lists (every VNet when it lists none), with the settings of the stage input.
//
// Each gateway is named as the traffic switch looks for it (the entry's
// spoke_gw_name, or the switch's deduction from the entry's qvl_cidr; for a
// VNet the input does not list, from its spoke subnet's CIDR), and both the
// gateway and its HA gateway go into the VNet's own spoke subnet.
//
// The controller's listings name a gateway and its VNet, not whether its HA
// gateway and custom routes were made. What each gateway still lacks is kept
// in a record file in the working folder, written before each request and
// after each answer, so that a re-run asks for what is missing; a gateway the
// controller has but the record does not know is an error that names what the
// operator must check.
#include "armclient.hpp"
#include "armids.hpp"
#include "ctrltext.hpp"
#include "armstage.hpp"
#include "armsteps.hpp"
#include "atomicfile.hpp"
#include "ktpy.hpp"

#include <map>
#include <optional>

namespace {

kt::Module self;

const size_t kColumn = 25;

std::string padded(const std::string& text) {
  return text.size() >= kColumn ? text : text + std::string(kColumn - text.size(), ' ');
}

std::string rule() { return "  " + std::string(63, '.'); }

// The controller's address in an API URL "https://<address>/v1/".
std::string controller_of(py::handle api_url) {
  std::string address = kt::str(api_url);
  const std::string scheme = "https://";
  if (address.rfind(scheme, 0) == 0) address = address.substr(scheme.size());
  return address.substr(0, address.find('/'));
}

// The gateways the controller has, by name, with the VNet each is in (its
// `vpc_id`); or nothing, with `problem` saying how the controller refused
// the listing or failed to give it.
std::optional<py::dict> gateway_listing(py::handle api_url, py::handle CID, std::string& problem) {
  py::object reply;
  try {
    reply = self.use("qv").attr("list_gateway_info")(py::arg("api_endpoint_url") = py::str(kt::str(api_url) + "api"),
                                                     py::arg("CID") = CID);
  } catch (py::error_already_set& e) {
    if (!e.matches(self.use("QuorvelException"))) throw;
    // The transport's tries have logged their own lines.
    py::object cause = py::getattr(e.value(), "cause", py::none());
    problem = "did not answer its listing of gateways: " +
              (cause.is_none() || kt::str(cause).empty() ? kt::str(e.value()) : kt::str(cause));
    return std::nullopt;
  }
  std::string reason;
  if (!kt::ctrl::accepted(reply, reason)) {
    problem = "refused its listing of gateways: " + reason;
    return std::nullopt;
  }
  py::object results = reply.attr("json")().attr("get")("results");
  if (!py::isinstance<py::list>(results)) {
    problem = "refused its listing of gateways: its answer holds no list of results";
    return std::nullopt;
  }
  py::dict out;
  for (py::handle gateway : results) {
    if (!py::isinstance<py::dict>(gateway)) continue;
    py::dict entry = py::reinterpret_borrow<py::dict>(gateway);
    if (entry.contains("gw_name")) out[entry["gw_name"]] = entry.attr("get")("vpc_id", py::str(""));
  }
  return out;
}

// The gateways the controller has, as above. Without them the stage cannot
// tell a gateway that is done from one to request: a refused or failed
// listing ends the run (status 1) before any request, the record untouched.
py::dict known_gateways(py::handle api_url, py::handle CID) {
  std::string problem;
  std::optional<py::dict> listed = gateway_listing(api_url, CID, problem);
  if (listed) return *listed;
  kt::Logger("kt").error("**Error** the controller at " + controller_of(api_url) + " (controller_ip) " + problem +
                         " -- the run stopped before any request; " + kt::str(self.use("RampKit").attr("RecordFile")) +
                         " is left as it is");
  kt::exit(1);
}

py::dict listGateways(py::object /*cls*/, py::object api_url, py::object CID) { return known_gateways(api_url, CID); }

// ------------------------------------------------------------ record of requests

const char* const kCreate = "create_spoke_gw";
const char* const kHa = "enable_spoke_ha";
const char* const kRoutes = "edit_gateway_custom_routes";

// The record: gateway name -> {"vnet": VNet id, "owed": [steps not yet
// accepted]}. A missing file is an empty record; one that is not such a
// record raises ValueError naming the file and the fault.
py::dict read_record(const std::string& path) {
  if (!self.use("os").attr("path").attr("isfile")(path).cast<bool>()) return py::dict();
  py::object content;
  try {
    content = kt::import("json").attr("loads")(py::str(kt::read_file_bytes(path)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    kt::raise(PyExc_ValueError, path + " is not JSON: " + kt::str(e.value()));
  }
  if (!py::isinstance<py::dict>(content)) kt::raise(PyExc_ValueError, path + " does not hold a JSON object");
  for (auto item : py::reinterpret_borrow<py::dict>(content)) {
    bool ok = py::isinstance<py::dict>(item.second);
    if (ok) {
      py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
      ok = entry.contains("vnet") && py::isinstance<py::str>(entry["vnet"]) && entry.contains("owed") &&
           py::isinstance<py::list>(entry["owed"]);
      if (ok)
        for (py::handle step : entry["owed"]) ok = ok && py::isinstance<py::str>(step);
    }
    if (!ok)
      kt::raise(PyExc_ValueError, path + ": the entry of " + kt::str(item.first) +
                                      " is not {\"vnet\": <VNet id>, \"owed\": [<request>, ...]}");
  }
  return py::reinterpret_borrow<py::dict>(content);
}

// The record of the working folder, checked: for the stage command, before
// it changes anything.
py::dict readRecord(py::object cls) { return read_record(kt::str(cls.attr("RecordFile"))); }

// Written whole, before each request and after each answer.
void save_record(const std::string& path, py::dict record) {
  kt::write_file_atomic(path, kt::json_dumps(record, 2) + "\n");
}

bool owes(py::handle entry, const char* step) {
  py::object owed = py::reinterpret_borrow<py::dict>(entry).attr("get")("owed", py::list());
  return py::isinstance<py::list>(owed) && owed.attr("__contains__")(py::str(step)).cast<bool>();
}

void settle(const std::string& path, py::dict record, const std::string& gw_name, const char* step) {
  py::dict entry = record[py::str(gw_name)];
  py::list owed = entry["owed"];
  if (owed.attr("__contains__")(py::str(step)).cast<bool>()) owed.attr("remove")(py::str(step));
  save_record(path, record);
}

void deploy_spoke_gw_in_vnet(py::object subscription_id, py::object credentials, py::object accounts_data,
                             py::object api_url, py::object CID) {
  const kt::Logger log("kt");
  if (!kt::arm::truthy(self.use("_check_cred_id")(subscription_id, credentials))) {
    log.error("**Error** the credential of subscription " + kt::str(subscription_id) +
              " was refused -- no spoke gateway requested");
    return;
  }
  if (!py::isinstance<py::str>(api_url) || kt::str(api_url).empty()) {
    log.error("**Error** no controller login -- no spoke gateway requested for subscription " +
              kt::str(subscription_id));
    return;
  }

  py::object nc = kt::arm::network_client(credentials, subscription_id, self.use("NetworkManagementClient"));
  py::list vnets(nc.attr("virtual_networks").attr("list_all")());

  log.info("- Detected " + std::to_string(py::len(vnets)) + " vnets");
  log.info(rule());
  log.info("  " + padded("Vnet name") + padded("Vnet cidr") + "rg");
  log.info(rule());
  for (py::handle vnet : vnets) {
    log.info("  " + padded(kt::str(vnet.attr("name"))) +
             padded(kt::str(vnet.attr("address_space").attr("address_prefixes")[py::int_(0)])) +
             kt::str(kt::arm::id_part(vnet.attr("id"), 4)));
  }

  py::object common = self.use("common");
  py::object inv = self.use("inv");
  py::object qv = self.use("qv");
  py::object cov = self.use("cov");
  const size_t limit = common.attr("VPC_NAME_MAX_LENGTH").cast<size_t>();
  kt::arm::StageScope scope = kt::arm::stage_scope(accounts_data, vnets, cov, kt::str(subscription_id), limit);
  if (!scope.problems.empty()) {
    for (const auto& problem : scope.problems) log.error("**Error** stage input: " + problem);
    return;
  }
  // No gateway is requested in another region (the stage command has named
  // those VNets as errors before it changed anything).
  for (const auto& line : kt::arm::drop_other_regions(scope, accounts_data)) log.info("  " + line);

  const py::str spoke_subnet(self.use("SPOKE_SUBNET_NAME"));
  std::map<std::string, std::string> requested;  // gateway name -> VNet name
  // A re-run (after a refused request, say) requests only what is missing.
  py::dict existing = scope.vnets.empty() ? py::dict() : known_gateways(api_url, CID);
  const std::string record_path = kt::str(self.use("RampKit").attr("RecordFile"));
  py::dict record = read_record(record_path);
  for (const kt::arm::StagedVnet& staged : scope.vnets) {
    py::object vnet = staged.vnet;
    const std::string name = kt::str(vnet.attr("name"));
    common.attr("logVnetHeader")(vnet);
    inv.attr("list_subnets")(vnet);
    py::object mode = accounts_data["trevik_mode"];
    if (!kt::arm::truthy(mode)) {
      // Without high-performance mode the client looks the gateway subnets
      // up in AWS, which an Azure VNet has nothing of.
      log.error("  **Error** trevik_mode is not true -- no spoke gateway requested for vnet " + name);
      continue;
    }

    py::object spoke = py::none();
    try {
      spoke = nc.attr("subnets").attr("get")(kt::arm::id_part(vnet.attr("id"), 4), vnet.attr("name"), spoke_subnet);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e) || !kt::arm::is_not_found(e)) throw;
    }
    std::string cidr;
    if (!spoke.is_none()) {
      py::object prefix = spoke.attr("address_prefix");
      py::object prefixes = spoke.attr("address_prefixes");
      if (!prefix.is_none())
        cidr = kt::str(prefix);
      else if (kt::arm::truthy(prefixes))
        cidr = kt::str(prefixes[py::int_(0)]);
    }
    if (cidr.empty()) {
      log.error("  **Error** no spoke subnet " + kt::str(spoke_subnet) + " in vnet " + name +
                " -- no spoke gateway requested");
      continue;
    }

    std::string gw_name = staged.gw_name;
    std::string source = staged.source;
    if (gw_name.empty()) {
      gw_name = kt::arm::deduced_gateway_name(cov, vnet, cidr);
      source = "deduced from spoke subnet " + cidr;
      if (gw_name.empty()) {
        log.error("  **Error** region " + kt::str(vnet.attr("location")) + " of vnet " + name +
                  " has no abbreviation: its spoke gateway name cannot be deduced -- no spoke gateway requested "
                  "(list the VNet under vnets with its spoke_gw_name)");
        continue;
      }
    }
    auto taken = requested.find(gw_name);
    if (taken != requested.end()) {
      log.error("  **Error** spoke gateway " + gw_name + " of vnet " + name + " is also the one of vnet " +
                taken->second + " -- no spoke gateway requested");
      continue;
    }
    requested[gw_name] = name;

    // The zone suffixes of the input; the subnet is the VNet's own.
    auto zoned = [&](const char* key) {
      return py::str(cidr + "~~" + kt::str(accounts_data["aws_region"]) + kt::str(accounts_data[key][py::int_(1)]));
    };
    py::object routes = py::str(",").attr("join")(accounts_data["spoke_routes"]);
    const bool with_routes = kt::arm::truthy(routes);
    py::object url = py::str(kt::str(api_url) + "api");
    const std::string ha_subnet = kt::str(zoned("trevik_az2"));
    const std::string named = "spoke gateway " + gw_name + " (vnet " + name + ")";

    // The HA gateway and the custom routes the record says are owed.
    auto finish = [&](py::dict entry) {
      if (owes(entry, kHa)) {
        log.info("- Request HA gateway of " + named + " in " + ha_subnet);
        std::string reason;
        if (kt::ctrl::accepted(qv.attr("enable_spoke_ha")(py::arg("api_endpoint_url") = url, py::arg("CID") = CID,
                                                 py::arg("gw_name") = py::str(gw_name),
                                                 py::arg("public_subnet") = py::str(ha_subnet)),
                     reason))
          settle(record_path, record, gw_name, kHa);
        else
          log.error("  **Error** HA gateway request of " + named + " refused: " + reason +
                    " -- a re-run of the stage requests it again");
      }
      if (owes(entry, kRoutes)) {
        if (!with_routes) {
          settle(record_path, record, gw_name, kRoutes);
          return;
        }
        log.info("- Request custom routes " + kt::str(routes) + " of " + named);
        std::string reason;
        if (kt::ctrl::accepted(qv.attr("edit_gateway_custom_routes")(py::arg("api_endpoint_url") = url, py::arg("CID") = CID,
                                                            py::arg("gw_name") = py::str(gw_name),
                                                            py::arg("spoke_routes") = routes),
                     reason))
          settle(record_path, record, gw_name, kRoutes);
        else
          log.error("  **Error** custom routes request of " + named + " refused: " + reason +
                    " -- a re-run of the stage requests them again");
      }
    };

    if (existing.contains(py::str(gw_name))) {
      py::object where = existing[py::str(gw_name)];
      if (!kt::arm::vpc_id_names_vnet(where, vnet)) {
        log.error("  **Error** spoke gateway name " + gw_name + " is taken by the gateway in " + kt::str(where) +
                  " -- no spoke gateway requested for vnet " + name);
        continue;
      }
      py::object entry = record.attr("get")(py::str(gw_name));
      if (!py::isinstance<py::dict>(entry) || !kt::arm::same_id(py::dict(entry).attr("get")("vnet"), vnet.attr("id"))) {
        log.error("  **Error** spoke gateway " + gw_name + " is already in vnet " + name + ", but " + record_path +
                  " holds no record of its requests: check on the controller that it has its HA gateway in " +
                  ha_subnet + (with_routes ? " and the custom routes " + kt::str(routes) : std::string()) +
                  " -- nothing requested");
        continue;
      }
      // The gateway is there: its creation went through, whatever the answer was.
      settle(record_path, record, gw_name, kCreate);
      if (!owes(entry, kHa) && !owes(entry, kRoutes)) {
        log.info("  spoke gateway " + gw_name + " already in vnet " + name +
                 " -- not requested again (nor its HA gateway and custom routes)");
        continue;
      }
      log.info("  spoke gateway " + gw_name + " already in vnet " + name + " -- requesting what it still lacks");
      finish(py::reinterpret_borrow<py::dict>(entry));
      continue;
    }

    log.info("- Request spoke gateway " + gw_name + " (" + source + ") in " + kt::str(spoke_subnet) + " " + cidr +
             " of vnet " + name);
    py::dict entry;
    entry["vnet"] = vnet.attr("id");
    py::list owed;
    owed.append(py::str(kCreate));
    owed.append(py::str(kHa));
    if (with_routes) owed.append(py::str(kRoutes));
    entry["owed"] = owed;
    record[py::str(gw_name)] = entry;
    save_record(record_path, record);
    auto in_spoke = [&](const char* key) {
      py::list pair;
      pair.append(py::str(cidr));
      pair.append(accounts_data[key][py::int_(1)]);
      return pair;
    };
    // The client logs a refusal as an ERROR; it is held back until the
    // controller's listing has told whether the refusal stands.
    py::object reply;
    py::object client_log = self.use("logging").attr("getLogger")("kt.quorvel");
    std::vector<py::object> held = kt::armcmd::hold_errors(client_log, [&] {
      reply = qv.attr("create_spoke_gw")(
        py::arg("api_endpoint_url") = url, py::arg("CID") = CID,
        py::arg("vpc_access_account_name") = accounts_data["acc_name"],
        py::arg("vpc_region_name") = accounts_data["aws_region"], py::arg("vpc_id") = vnet.attr("id"),
        py::arg("qrv_tgw_name") = accounts_data["transit_gw"], py::arg("gw_name") = py::str(gw_name),
        py::arg("trevik_subnet_1") = in_spoke("trevik_az1"), py::arg("trevik_subnet_2") = in_spoke("trevik_az2"),
        py::arg("spoke_routes") = routes, py::arg("trevik_mode") = mode,
        py::arg("keyword_for_log") = "qrv-migration-function---", py::arg("indent") = "    ",
        py::arg("ha_and_routes") = false);
    });
    std::string reason;
    if (kt::ctrl::accepted(reply, reason)) kt::armcmd::release_errors(client_log, held);
    else {
      // A request carried out whose answer was lost is refused when the
      // client sends it again: the controller's listing decides.
      std::string problem;
      std::optional<py::dict> now = gateway_listing(api_url, CID, problem);
      if (!now || !now->contains(py::str(gw_name)) ||
          !kt::arm::vpc_id_names_vnet((*now)[py::str(gw_name)], vnet)) {
        kt::armcmd::release_errors(client_log, held);
        log.error("  **Error** spoke gateway request for vnet " + name + " refused: " + reason +
                  (now ? std::string() : " (and the controller " + problem + ")"));
        continue;
      }
      log.info("  spoke gateway " + gw_name + " is in vnet " + name + " after all (the request was refused: " +
               reason + ")");
    }
    settle(record_path, record, gw_name, kCreate);
    finish(entry);
  }
}

}  // namespace

PYBIND11_MODULE(rampkit, m) {
  self = kt::Module::init(m);
  m.attr("logging") = kt::import("logging");
  m.attr("os") = kt::import("os");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("inv") = kt::import("kt.arm.inventory").attr("Inventory");
  m.attr("_check_cred_id") = kt::import("kt.arm.lib.arm_utils").attr("_check_cred_id");
  m.attr("SPOKE_SUBNET_NAME") = kt::import("kt.arm.lib.arm_utils").attr("SPOKE_SUBNET_NAME");
  m.attr("qv") = kt::import("kt.quorvel").attr("Quorvel");
  m.attr("QuorvelException") = kt::import("kt.exceptions").attr("QuorvelException");
  // The traffic switch's gateway-name deduction and region table.
  m.attr("cov") = kt::import("kt.arm.handover").attr("Cutover");
  kt::ClassBuilder("RampKit", py::tuple(), "The stage's spoke-gateway requests to the controller.")
      // What each gateway still lacks, in the working folder.
      .attr("RecordFile", py::str("kt.stage-requests.json"))
      .classmethod("_readRecord", &readRecord)
      // The controller's gateways by name (their VNet ids); a refused or
      // failed listing ends the run with status 1.
      .classmethod("_listGateways", &listGateways, py::arg("api_url"), py::arg("CID"))
      .staticmethod("deploy_spoke_gw_in_vnet", &deploy_spoke_gw_in_vnet, py::arg("subscription_id"),
                    py::arg("credentials"), py::arg("accounts_data"), py::arg("api_url"), py::arg("CID"))
      .build(m);
}
