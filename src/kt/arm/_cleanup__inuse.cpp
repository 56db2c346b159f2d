// The clean-up's check of a route table it deletes for users it does not
// know of. A subnet that the switch moves, in a VNet this clean-up works on,
// still on the table is the migration's own: the table is kept with an ERROR
// (move the subnet, run again), and the record waits for it. A subnet the
// switch never moves (another VNet's, the gateway subnet, one delegated to
// NetApp volumes, the spoke gateway's own) is someone else's: the table is
// kept with a line naming it and its users, and nothing waits for it, since
// no run of kt can change that.
#include <vector>

#include "armstage.hpp"
#include "_cleanup__internal.hpp"

namespace kt::cleanup {

namespace {

const char* const kNetApp = "Microsoft.Netapp/volumes";

bool netapp_delegated(py::handle subnet) {
  for (py::handle delegation : kt::arm::list_or_empty(subnet.attr("delegations"))) {
    if (kt::str(delegation.attr("service_name")) == kNetApp) return true;
  }
  return false;
}

bool spoke_subnet(const std::string& name) {
  for (py::handle fragment : self.use("inv").attr("quorvelSpokeSubnetNames")) {
    if (name.find(kt::str(fragment)) != std::string::npos) return true;
  }
  return false;
}

// Why the switch never moves the subnet of `subnetId`, or an empty text when
// it does (and for a subnet that cannot be read: the table then waits).
std::string why_not_moved(py::object nc, const std::string& subnetId, const std::set<std::string>& cleaned) {
  const std::string low = kt::arm::lower(subnetId);
  const size_t at = low.find("/subnets/");
  if (at == std::string::npos || cleaned.count(low.substr(0, at)) == 0) return "of a vnet this clean-up does not clean";
  // /subscriptions/<sub>/resourceGroups/<rg>/providers/Microsoft.Network/virtualNetworks/<vnet>/subnets/<name>
  py::list parts = py::str(subnetId).attr("split")("/");
  if (py::len(parts) != 11) return "";
  py::object subnet;
  try {
    subnet = nc.attr("subnets").attr("get")(parts[4], parts[8], parts[10]);
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    return "";
  }
  const std::string name = kt::str(subnet.attr("name"));
  if (name == "GatewaySubnet") return "the gateway subnet";
  if (netapp_delegated(subnet)) return std::string("delegated to ") + kNetApp;
  if (spoke_subnet(name)) return "the spoke gateway's subnet";
  return "";
}

}  // namespace

void delete_unused_table(py::object nc, py::object rg, py::object name, bool createdOnly,
                         const std::set<std::string>& cleaned) {
  auto delete_it = [&] { self.use("cu").attr("deleteHopSheet")(nc, rg, name, py::arg("createdOnly") = createdOnly); };
  py::object table;
  try {
    table = nc.attr("route_tables").attr("get")(rg, name);
  } catch (py::error_already_set& e) {
    if (!e.matches(self.use("ResourceNotFoundError"))) throw;
    delete_it();  // says it is gone
    return;
  }
  if (createdOnly && !kt::arm::carries_created_tag(table)) {
    delete_it();  // says whose it is
    return;
  }
  std::vector<std::string> others;
  for (py::handle subnet : kt::arm::list_or_empty(table.attr("subnets"))) {
    const std::string id = kt::str(subnet.attr("id"));
    const std::string why = why_not_moved(nc, id, cleaned);
    // A subnet the migration moves: CleanUp keeps the table with its ERROR.
    if (why.empty()) {
      delete_it();
      return;
    }
    others.push_back(id + " (" + why + ")");
  }
  if (others.empty()) {
    delete_it();
    return;
  }
  log_.warning("  **Alert** route table " + kt::str(name) + " in " + kt::str(rg) + " is kept: it still serves " +
               "subnet(s) " + joined(others) + ", which kt does not move -- the clean-up does not wait for it; "
               "delete it once nothing uses it");
}

}  // namespace kt::cleanup
