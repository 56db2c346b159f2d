// The Azure discovery helpers the switch, pre-stage and stage libraries use:
// the positions of the parts of an ARM resource id, whether a route table
// serves subnets of a VNet, and whether a VNet already holds a product spoke
// gateway.
//
// An ARM id split at "/" gives ["", "subscriptions", <sub>, "resourceGroups",
// <rg>, "providers", "Microsoft.Network", "virtualNetworks", <vnet>, ...]; a
// peering id ends in the peering's name.
#include "armclient.hpp"
#include "armids.hpp"
#include "ktpy.hpp"

namespace {

kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

// Fragments of the names of the subnets that hold the product's spoke gateways.
const char* const kSpokeSubnetFragments[] = {"quorvel-spoke"};

using kt::arm::lower;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string text_of(py::handle value) { return value.is_none() ? std::string() : kt::str(value); }

// The subnets of a VNet object, as the SDK gives them (none: empty).
py::list subnets_of(py::handle vnet) {
  py::object subnets = vnet.attr("subnets");
  return subnets.is_none() ? py::list() : py::list(subnets);
}

bool is_spoke_subnet(const std::string& name) {
  for (const char* fragment : kSpokeSubnetFragments)
    if (name.find(fragment) != std::string::npos) return true;
  return false;
}

// True when one of the table's subnets belongs to the VNet. ARM ids are
// compared without regard to case, as ARM itself compares them.
bool isHopSheetUsedInVnet(py::object cls, py::object rtb, py::object vnet) {
  py::object subnets = rtb.attr("subnets");
  if (subnets.is_none()) return false;
  const std::string prefix = lower(text_of(vnet.attr("id"))) + "/subnets/";
  for (py::handle subnet : subnets) {
    if (starts_with(lower(text_of(subnet.attr("id"))), prefix)) return true;
  }
  return false;
}

// True when a spoke-gateway subnet of the VNet has network interfaces in it:
// the product's gateway is deployed there. The subnets are read afresh from
// Azure, as the VNet object may be older than the deployment.
bool discoverSpokeGw(py::object cls, py::object cred, py::object vnet) {
  const std::string vnet_name = text_of(vnet.attr("name"));
  const std::string rg = py::str(py::str(vnet.attr("id")).attr("split")("/")[py::int_(cls.attr("RG_I"))]);
  py::object nc = kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(),
                                          self.use("NetworkManagementClient"));
  for (py::handle subnet : nc.attr("subnets").attr("list")(rg, vnet_name)) {
    const std::string name = text_of(subnet.attr("name"));
    if (!is_spoke_subnet(name)) continue;
    py::object configs = subnet.attr("ip_configurations");
    if (!configs.is_none() && py::len(configs) > 0) {
      log_.info("  spoke gateway found in subnet " + name + " of vnet " + vnet_name);
      return true;
    }
  }
  return false;
}

py::list list_subnets(py::object cls, py::object vnet) { return subnets_of(vnet); }

}  // namespace

PYBIND11_MODULE(inventory, m) {
  self = kt::Module::init(m);
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  py::tuple fragments(std::size(kSpokeSubnetFragments));
  for (size_t i = 0; i < std::size(kSpokeSubnetFragments); ++i) fragments[i] = py::str(kSpokeSubnetFragments[i]);
  kt::ClassBuilder("Inventory")
      .attr("SUB_I", py::int_(2))
      .attr("RG_I", py::int_(4))
      .attr("VNET_I", py::int_(8))
      .attr("PEER_I", py::int_(-1))
      .attr("quorvelSpokeSubnetNames", fragments)
      .classmethod("isHopSheetUsedInVnet", &isHopSheetUsedInVnet, py::arg("rtb"), py::arg("vnet"))
      .classmethod("discoverSpokeGw", &discoverSpokeGw, py::arg("cred"), py::arg("vnet"))
      .classmethod("list_subnets", &list_subnets, py::arg("vnet"))
      .build(m);
}
