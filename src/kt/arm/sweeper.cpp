// CleanUp: what the Azure clean-up command removes from a VNet once its
// traffic runs through the staged route tables: the route tables the switch
// replaced, the peerings to VNets that hold an ExpressRoute gateway, and the
// VNet's own ExpressRoute (or other) gateway.
//
// Every deletion is logged before it is made and skipped in a dry run. A
// resource that is already gone is said so and passed over; a resource that
// Azure refuses to delete is an ERROR line, and the clean-up goes on with the
// next one.
#include "armids.hpp"
#include "armstage.hpp"

namespace {

kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

bool dry_run(py::handle cls) { return kt::arm::truthy(cls.attr("DryRun")); }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

using kt::arm::lower;

py::object id_part(py::handle id, const char* index) { return kt::arm::id_part(id, self.use("inv").attr(index)); }

bool matches(const py::error_already_set& e, const char* alias) { return e.matches(self.use(alias)); }

// The first line of an Azure error: the SDK repeats its code and message on
// the lines after it.
// Runs a deletion and waits for it; a refusal of Azure is logged and the
// clean-up goes on.
void delete_and_wait(const std::function<py::object()>& begin) {
  try {
    begin().attr("result")();
  } catch (py::error_already_set& e) {
    if (!matches(e, "AzureError")) throw;
    log_.error("  **Error** " + kt::arm::error_line(e));
  }
}

void setDryRun(py::object cls) { cls.attr("DryRun") = py::bool_(true); }

// ------------------------------------------------------------ route tables

// The original tables of a VNet are found as the switch found them: a staged
// table serving a subnet of the VNet names the table it replaced in its
// Org_RT tag ("org_" + name). The map goes from original to staged name.
// The tag names the original by name only: a name that several tables of the
// subscription bear does not tell which of them was replaced, and none of
// them enters the map. `tables`: the subscription's route tables as the
// caller listed them, or None to list them here.
void lookupOrgHopSheet(py::object /*cls*/, py::object network_client, py::object vnet, py::object rtb_target_rtb_map,
                       py::object listed) {
  py::object inv = self.use("inv");
  py::list tables = listed.is_none() ? py::list(network_client.attr("route_tables").attr("list_all")()) : py::list(listed);
  const std::string vnetRg = lower(kt::str(id_part(vnet.attr("id"), "RG_I")));
  for (py::handle table : tables) {
    py::object tags = table.attr("tags");
    if (tags.is_none() || !tags.contains("Org_RT")) continue;
    const std::string value = kt::str(tags[py::str("Org_RT")]);
    const std::string name = kt::str(table.attr("name"));
    if (!starts_with(value, "org_") || value.size() == 4) {
      log_.warning("  **Alert** cannot find org_<hopSheetId> in the Org_RT tag of new route table " +
                   kt::str(table.attr("id")));
      continue;
    }
    if (!kt::arm::truthy(inv.attr("isHopSheetUsedInVnet")(table, vnet))) continue;
    const std::string original = value.substr(4);
    std::vector<py::object> named;
    std::string ids;
    for (py::handle other : tables) {
      if (kt::str(other.attr("name")) != original) continue;
      named.push_back(py::reinterpret_borrow<py::object>(other));
      ids += (ids.empty() ? "" : ", ") + kt::str(other.attr("id"));
    }
    if (named.size() > 1) {
      log_.warning("  **Alert** " + std::to_string(named.size()) + " route tables are named " + original + " (" + ids +
                   "): which of them " + name + " replaced is not known -- none is deleted");
      continue;
    }
    log_.info("  original route table " + original + " replaced by " + name);
    rtb_target_rtb_map[py::str(original)] = py::str(name);
    // The clean-up deletes originals from the VNet's resource group only.
    if (named.size() == 1) {
      const std::string rg = kt::str(id_part(named[0].attr("id"), "RG_I"));
      if (lower(rg) != vnetRg)
        log_.warning("  **Alert** route table " + original + " in resource group " + rg +
                     " is not in the vnet's resource group -- it is not deleted here");
    }
  }
}

// With `createdOnly`, a table without the pre-stage's Quorvel-Created-Resource
// tag is someone else's and is kept.
void deleteHopSheet(py::object cls, py::object network_client, py::object rgName, py::object hopSheetName,
                    bool createdOnly) {
  py::object tables = network_client.attr("route_tables");
  const std::string name = kt::str(hopSheetName);
  const std::string rg = kt::str(rgName);
  py::object table;
  try {
    table = tables.attr("get")(rgName, hopSheetName);
  } catch (py::error_already_set& e) {
    if (!matches(e, "ResourceNotFoundError")) throw;
    log_.info("  route table " + name + " not found in " + rg + " -- nothing to delete");
    return;
  }
  if (createdOnly && !kt::arm::carries_created_tag(table)) {
    log_.warning("  **Alert** route table " + name + " has no " + kt::arm::kCreatedTag + " tag, the pre-stage did "
                 "not make it -- not deleted");
    return;
  }
  py::object subnets = kt::arm::list_or_empty(table.attr("subnets"));
  if (py::len(subnets) > 0) {
    std::string ids;
    for (py::handle subnet : subnets) ids += (ids.empty() ? "" : ", ") + kt::str(subnet.attr("id"));
    log_.error("  **Error** route table " + name + " still serves subnet(s) " + ids + " -- not deleted");
    return;
  }
  log_.info("  delete route table " + name + " in " + rg);
  if (dry_run(cls)) return;
  delete_and_wait([&] { return tables.attr("begin_delete")(rgName, hopSheetName); });
}

// ------------------------------------------------------------ peerings

// The VNet behind a peering, read with a credential of its own subscription
// (from `subscriptionMap`, the input's credential map); none when the VNet is
// gone (an INFO line), or when it cannot be read (no credential for it in the
// map, a refused read): then an ERROR line with the cause that ends with
// `unread` (what is not done therefore), and `unreadable`, when given, is set.
// A remote VNet that is deleted leaves the peering Disconnected: one that
// reads as not found while `state` (the peering's state, when given) says the
// peering is not is unknown, not gone.
py::object remote_vnet(py::object subscriptionMap, py::object remoteId, const std::string& peeringName,
                       const std::string& unread = " -- skipped", bool* unreadable = nullptr,
                       py::object state = py::none()) {
  py::object sub = id_part(remoteId, "SUB_I");
  if (self.use("common").attr("getSubscription")(subscriptionMap, sub).is_none()) {
    log_.error("  **Error** no Azure credential for subscription " + kt::str(sub) + " of the remote vnet of peering " +
               peeringName + unread);
    if (unreadable != nullptr) *unreadable = true;
    return py::none();
  }
  py::object cred = self.use("scp")().attr("generateAzureCredential")(sub);
  py::object client =
      kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(), self.use("NetworkManagementClient"));
  try {
    py::object vnet = client.attr("virtual_networks").attr("get")(id_part(remoteId, "RG_I"), id_part(remoteId, "VNET_I"));
    return py::make_tuple(cred, vnet);
  } catch (py::error_already_set& e) {
    const bool disconnected = state.is_none() || lower(kt::str(state)) == "disconnected";
    const std::string stateText = state.is_none() || kt::str(state).empty() ? std::string("of no known state")
                                                                             : kt::str(state);
    if (matches(e, "ResourceNotFoundError") && disconnected) {
      log_.info("  remote vnet " + kt::str(remoteId) + " of peering " + peeringName + " not found -- skipped");
      return py::none();
    }
    if (matches(e, "ResourceNotFoundError")) {
      log_.error("  **Error** remote vnet " + kt::str(remoteId) + " of peering " + peeringName +
                 " reads as not found, but the peering is " + stateText + ", not Disconnected: whether it holds "
                 "an ExpressRoute gateway is not known (" + kt::arm::error_line(e) + ")" + unread);
      if (unreadable != nullptr) *unreadable = true;
      return py::none();
    }
    // A refused read (403) or an Azure that cannot be reached tells nothing
    // of the remote VNet: the caller's step is left, and the others go on.
    if (!matches(e, "AzureError")) throw;
    log_.error("  **Error** remote vnet " + kt::str(remoteId) + " of peering " + peeringName + " cannot be read (" +
               kt::arm::error_line(e) + ")" + unread);
    if (unreadable != nullptr) *unreadable = true;
    return py::none();
  }
}

// The peering's state as the listing gives it ("Connected", "Disconnected",
// ...), or an empty text when it gives none.
py::object peering_state(py::handle peering) {
  py::object state = py::getattr(peering, "peering_state", py::none());
  if (state.is_none()) return py::str("");
  return py::str(py::getattr(state, "value", state));  // an SDK enum gives its value
}

// Deletes the VNet's peerings to VNets that hold an ExpressRoute gateway.
// Peerings named with the `exclude` prefix (made by the controller) and
// virtual-hub peerings are never touched. Only the local side is deleted: the
// remote VNet, often a shared hub, is left as it is.
void deletePeeringsToPeerWithVngEr(py::object cls, py::object YAML, py::object subscriptionId, py::object vnet,
                                   py::object network_client, py::object exclude) {
  const std::string vnetName = kt::str(vnet.attr("name"));
  log_.info("- Delete peerings to vnets with an ExpressRoute gateway in vnet " + vnetName);
  py::object peerings = kt::arm::list_or_empty(vnet.attr("virtual_network_peerings"));
  if (py::len(peerings) == 0) {
    log_.info("  No peering found");
    return;
  }
  py::object rgName = id_part(vnet.attr("id"), "RG_I");
  py::object cov = self.use("cov");
  for (py::handle peering : peerings) {
    py::object name = peering.attr("name");
    const std::string nameText = kt::str(name);
    if (kt::arm::truthy(exclude) && starts_with(nameText, kt::str(exclude))) {
      log_.info("  controller created peering " + nameText + " -- skipped");
      continue;
    }
    py::object remote = peering.attr("remote_virtual_network");
    py::object remoteId = remote.is_none() ? py::object(py::none()) : py::object(remote.attr("id"));
    if (remoteId.is_none()) {
      log_.warning("  **Alert** peering " + nameText + " names no remote vnet -- skipped");
      continue;
    }
    if (kt::arm::truthy(self.use("hfb").attr("getVHubNameFromPeering")(remoteId))) {
      log_.info("  virtual hub connection " + nameText + " -- skipped");
      continue;
    }
    py::object found = remote_vnet(YAML[py::str("subscriptionMap")], remoteId, nameText,
                                   " -- peering " + nameText + " is kept: run the clean-up again once the remote vnet "
                                   "can be read",
                                   nullptr, peering_state(peering));
    if (found.is_none()) continue;
    if (!kt::arm::truthy(cov.attr("isVnetWithVng")(found[py::int_(0)], found[py::int_(1)], cov.attr("ER")))) {
      log_.info("  peering " + nameText + " kept: its remote vnet holds no ExpressRoute gateway");
      continue;
    }
    log_.info("  delete peering " + nameText + " to " + kt::str(remoteId));
    if (dry_run(cls)) continue;
    delete_and_wait([&] {
      return network_client.attr("virtual_network_peerings").attr("begin_delete")(rgName, vnet.attr("name"), name);
    });
  }
}

// ------------------------------------------------------------ gateway

// True (after an ERROR line per user) when a VNet reaches the network behind
// the VNet's gateway `gateway` through one of the VNet's peerings: its own
// peering back uses remote gateways (gateway transit). Azure lets a peering
// use remote gateways only where the other side allows gateway transit, so
// only the VNet's peerings that allow it are followed, as they are now (a
// peering the clean-up deleted before is gone). A remote VNet that cannot be
// read may be a user: the gateway is kept then too.
bool gatewayInUse(py::object network_client, py::object vnet, const std::string& gateway, const std::string& type) {
  const std::string vnetName = kt::str(vnet.attr("name"));
  const std::string vnetId = lower(kt::str(vnet.attr("id")));
  const std::string rerun =
      ": run the clean-up again once no vnet uses it (or leave VNG_" + type + " out of cleanup.resources)";
  // The credential map the command handed to InputScope, which makes the credentials.
  py::object subscriptionMap = self.use("scp")().attr("subscriptionMap");
  py::object peerings =
      network_client.attr("virtual_network_peerings").attr("list")(id_part(vnet.attr("id"), "RG_I"), vnet.attr("name"));
  bool used = false;
  for (py::handle peering : peerings) {
    if (!kt::arm::truthy(peering.attr("allow_gateway_transit"))) continue;
    py::object remote = peering.attr("remote_virtual_network");
    py::object remoteId = remote.is_none() ? py::object(py::none()) : py::object(remote.attr("id"));
    if (remoteId.is_none()) continue;  // no VNet behind it to use the gateway
    py::object found = remote_vnet(subscriptionMap, remoteId, kt::str(peering.attr("name")),
                                   " -- the gateway " + gateway + " of vnet " + vnetName +
                                       " is kept, as that vnet may use it through gateway transit" + rerun,
                                   &used, peering_state(peering));
    if (found.is_none()) continue;
    py::object other = found[py::int_(1)];
    for (py::handle back : kt::arm::list_or_empty(other.attr("virtual_network_peerings"))) {
      py::object to = back.attr("remote_virtual_network");
      if (to.is_none() || to.attr("id").is_none() || lower(kt::str(to.attr("id"))) != vnetId) continue;
      if (!kt::arm::truthy(back.attr("use_remote_gateways"))) continue;
      log_.error("  **Error** virtual network gateway " + gateway + " of vnet " + vnetName + " is used by vnet " +
                 kt::str(other.attr("name")) + " (" + kt::str(other.attr("id")) + ") through its peering " +
                 kt::str(back.attr("name")) + ", which uses remote gateways -- kept: that vnet would lose the "
                 "network it reaches through the gateway" + rerun);
      used = true;
    }
  }
  return used;
}

// Deletes the VNet's virtual network gateway of the given type: the gateway
// of the VNet's resource group whose IP configuration lies in the VNet's
// "GatewaySubnet", unless another VNet uses it (gatewayInUse).
void deleteVngInVnet(py::object cls, py::object network_client, py::object cred, py::object vnet, py::object vngType) {
  const std::string vnetName = kt::str(vnet.attr("name"));
  const std::string type = kt::str(vngType);
  log_.info("- Delete " + type + " gateway in vnet " + vnetName);
  if (!kt::arm::truthy(self.use("cov").attr("isVnetWithVng")(cred, vnet, vngType))) return;

  const std::string gatewaySubnet = lower(kt::str(vnet.attr("id")) + "/subnets/GatewaySubnet");
  py::object rgName = id_part(vnet.attr("id"), "RG_I");
  py::object gateways = network_client.attr("virtual_network_gateways");
  py::object found = py::none();
  for (py::handle gateway : gateways.attr("list")(rgName)) {
    if (!kt::arm::eq(gateway.attr("gateway_type"), vngType)) continue;
    for (py::handle config : kt::arm::list_or_empty(gateway.attr("ip_configurations"))) {
      py::object subnet = config.attr("subnet");
      if (!subnet.is_none() && !subnet.attr("id").is_none() && lower(kt::str(subnet.attr("id"))) == gatewaySubnet)
        found = py::reinterpret_borrow<py::object>(gateway);
    }
    if (!found.is_none()) break;
  }
  if (found.is_none()) {
    log_.warning("  **Alert** the " + type + " gateway of vnet " + vnetName + " is not in resource group " +
                 kt::str(rgName) + " -- not deleted");
    return;
  }
  py::object name = found.attr("name");
  if (gatewayInUse(network_client, vnet, kt::str(name), type == "ExpressRoute" ? "ER" : "VPN")) return;
  log_.info("  delete virtual network gateway " + kt::str(name));
  if (dry_run(cls)) return;
  delete_and_wait([&] { return gateways.attr("begin_delete")(rgName, name); });
}

}  // namespace

PYBIND11_MODULE(sweeper, m) {
  self = kt::Module::init(m);
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("inv") = kt::import("kt.arm.inventory").attr("Inventory");
  m.attr("cov") = kt::import("kt.arm.handover").attr("Cutover");
  m.attr("hfb") = kt::import("kt.arm.res.HubFabric").attr("HubFabric");
  m.attr("scp") = kt::import("kt.arm.res.InputScope").attr("InputScope");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  py::module_ errors = kt::import("azure.core.exceptions");
  m.attr("AzureError") = errors.attr("AzureError");
  m.attr("ResourceNotFoundError") = errors.attr("ResourceNotFoundError");
  kt::ClassBuilder("CleanUp", py::tuple(), "Deletes what an Azure traffic switch left behind in a VNet.")
      .attr("DryRun", py::bool_(false))
      .classmethod("setDryRun", &setDryRun)
      .classmethod("lookupOrgHopSheet", &lookupOrgHopSheet, py::arg("network_client"), py::arg("vnet"),
                   py::arg("rtb_target_rtb_map"), py::arg("tables") = py::none())
      .classmethod("deleteHopSheet", &deleteHopSheet, py::arg("network_client"), py::arg("rgName"),
                   py::arg("hopSheetName"), py::arg("createdOnly") = false)
      .classmethod("deletePeeringsToPeerWithVngEr", &deletePeeringsToPeerWithVngEr, py::arg("YAML"),
                   py::arg("subscriptionId"), py::arg("vnet"), py::arg("network_client"),
                   py::arg("exclude") = py::none())
      .classmethod("deleteVngInVnet", &deleteVngInVnet, py::arg("network_client"), py::arg("cred"), py::arg("vnet"),
                   py::arg("vngType"))
      .build(m);
}
