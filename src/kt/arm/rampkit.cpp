// RampKit: the stage's spoke-gateway requests. Lists the VNets of one
// subscription as a small table and asks the Quorvel controller for a spoke
// gateway (with its HA gateway and custom routes) in each of them, with the
// settings of the stage input.
#include "armclient.hpp"
#include "armids.hpp"
#include "ktpy.hpp"

namespace {

kt::Module self;

const size_t kColumn = 25;

std::string padded(const std::string& text) {
  return text.size() >= kColumn ? text : text + std::string(kColumn - text.size(), ' ');
}

std::string rule() { return "  " + std::string(63, '.'); }

// The controller's verdict on a request: its `return`, and its `reason` when
// it refused.
bool accepted(py::handle reply, std::string& reason) {
  py::object body;
  try {
    body = reply.attr("json")();
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    reason = "the reply is not JSON";
    return false;
  }
  if (!py::isinstance<py::dict>(body)) {
    reason = "the reply is not a JSON object";
    return false;
  }
  py::dict map = py::reinterpret_borrow<py::dict>(body);
  if (map.contains("return") && kt::arm::truthy(map["return"])) return true;
  reason = map.contains("reason") ? kt::str(map["reason"]) : std::string("no reason given");
  return false;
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
  for (py::handle vnet : vnets) {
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
    py::object routes = py::str(",").attr("join")(accounts_data["spoke_routes"]);
    py::object reply = qv.attr("create_spoke_gw")(
        py::arg("api_endpoint_url") = py::str(kt::str(api_url) + "api"), py::arg("CID") = CID,
        py::arg("vpc_access_account_name") = accounts_data["acc_name"],
        py::arg("vpc_region_name") = accounts_data["aws_region"], py::arg("vpc_id") = vnet.attr("id"),
        py::arg("qrv_tgw_name") = accounts_data["transit_gw"], py::arg("trevik_subnet_1") = accounts_data["trevik_az1"],
        py::arg("trevik_subnet_2") = accounts_data["trevik_az2"], py::arg("spoke_routes") = routes,
        py::arg("trevik_mode") = mode, py::arg("keyword_for_log") = "qrv-migration-function---",
        py::arg("indent") = "    ");
    std::string reason;
    if (!accepted(reply, reason)) log.error("  **Error** spoke gateway request for vnet " + name + " refused: " + reason);
  }
}

}  // namespace

PYBIND11_MODULE(rampkit, m) {
  self = kt::Module::init(m);
  m.attr("logging") = kt::import("logging");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("inv") = kt::import("kt.arm.inventory").attr("Inventory");
  m.attr("_check_cred_id") = kt::import("kt.arm.lib.arm_utils").attr("_check_cred_id");
  m.attr("qv") = kt::import("kt.quorvel").attr("Quorvel");
  kt::ClassBuilder("RampKit", py::tuple(), "The stage's spoke-gateway requests to the controller.")
      .staticmethod("deploy_spoke_gw_in_vnet", &deploy_spoke_gw_in_vnet, py::arg("subscription_id"),
                    py::arg("credentials"), py::arg("accounts_data"), py::arg("api_url"), py::arg("CID"))
      .build(m);
}
