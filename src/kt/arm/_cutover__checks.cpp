// The checks a VNet's switch passes before its first change: a VNet that
// fails one is left untouched and out of the revert record, with an ERROR
// naming what to fix.
#include "_cutover.hpp"

#include "armids.hpp"
#include "armstage.hpp"

namespace kt::cutover {

// Why `value` is not a network of the kind a gateway advertises (an address
// with no host bits and a prefix length it holds); an empty text when it is.
std::string not_a_network(py::handle value) {
  if (!py::isinstance<py::str>(value)) return "not a text";
  try {
    self.use("ipaddress").attr("ip_network")(value, py::arg("strict") = true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return kt::str(e.value());
  }
  return "";
}

// False after an ERROR line when the VNet entry's qvl_cidr, which the
// gateway is to advertise (and its name may be deduced from), is no network.
bool qvl_cidr_is_a_network(const Vnet& v) {
  py::object qvl_cidr = v.entry.attr("get")("qvl_cidr");
  if (qvl_cidr.is_none() || (py::isinstance<py::str>(qvl_cidr) && kt::str(qvl_cidr).empty())) return true;
  const std::string fault = not_a_network(qvl_cidr);
  if (fault.empty()) return true;
  log_.error("**Error** Cannot perform kt.arm.cutover for " + v.name + " because its qvl_cidr " + kt::str(qvl_cidr) +
             " is not a network (" + fault + ") -- fix it in the input; nothing of " + v.name + " is changed");
  return false;
}


namespace {

// Why the VNet's qvl_cidr cannot be its gateway's: the range (or a part of
// it) is another VNet entry's qvl_cidr, or another spoke gateway advertises
// it already (a VNet switched in an earlier wave); two spokes would draw one
// range. An empty text when it is free.
std::string qvl_cidr_taken(const Run& run, const Account& account, const Vnet& v) {
  py::object qvl_cidr = v.entry.attr("get")("qvl_cidr");
  if (qvl_cidr.is_none() || !not_a_network(qvl_cidr).empty()) return "";
  const std::string mine = "its qvl_cidr " + kt::str(qvl_cidr) + " overlaps ";
  const std::string fix = " -- two spokes cannot advertise one range: give " + v.name +
                          " a qvl_cidr no other spoke holds; nothing of " + v.name + " is changed";
  auto overlaps = [&](py::handle cidr) {
    py::list one;
    one.append(cidr);
    return not_a_network(cidr).empty() && !kt::arm::overlapped_prefix(one, qvl_cidr).empty();
  };
  const std::string sub = kt::str(account.sub_id);
  for (const Run::QvlCidr& other : run.qvl_cidrs) {
    if (other.sub == sub && other.vnet == v.name) continue;
    if (overlaps(py::str(other.cidr)))
      return mine + "the qvl_cidr " + other.cidr + " of VNet " + other.vnet + " (" + other.place + ")" + fix;
  }
  if (!py::isinstance<py::dict>(run.spoke_gw_adv_cidr)) return "";
  for (auto item : py::reinterpret_borrow<py::dict>(run.spoke_gw_adv_cidr)) {
    if (kt::arm::eq(item.first, v.gw_name) || !py::isinstance<py::list>(item.second)) continue;
    for (py::handle cidr : item.second) {
      if (overlaps(cidr))
        return mine + kt::str(cidr) + ", which spoke gateway " + kt::str(item.first) + " already advertises" + fix;
    }
  }
  return "";
}

// The CIDRs the VNet's gateway is to advertise: its address prefixes that the
// input allows, and the Quorvel CIDR.
py::list advertised_cidrs(const Vnet& v) {
  py::list cidrs = py::list(self.use("cov").attr("discoverVpcCidr")(v.vnet, v.yaml));
  py::object qvl_cidr = v.entry.attr("get")("qvl_cidr");
  if (!qvl_cidr.is_none() && !kt::str(qvl_cidr).empty() && !cidrs.contains(qvl_cidr)) cidrs.append(qvl_cidr);
  return cidrs;
}

}  // namespace

// Everything the VNet's switch needs, checked before its first change. False
// after an ERROR line naming what to fix: the VNet is then left untouched and
// out of the record. `cidrs` gets the CIDRs its gateway is to advertise.
bool ready_to_switch(const Run& run, Account& account, Vnet& v, py::list& cidrs) {
  const std::string cannot = "**Error** Cannot perform kt.arm.cutover for " + v.name + " because ";
  const std::string spokeName = kt::str(v.gw_name);
  const std::string transitName = kt::str(v.transit_name);
  py::object spoke = run.gateways.attr("get")(v.gw_name);
  py::object transit = run.gateways.attr("get")(v.transit_name);
  std::string problem;
  if (spoke.is_none()) {
    problem = "its spoke gateway " + spokeName + " is not known to the controller";
  } else if (transit.is_none()) {
    problem = "its transit gateway " + transitName + " is not known to the controller";
  } else if (!kt::arm::vpc_id_names_vnet(spoke.attr("get")("vpc_id", py::str("")), v.vnet)) {
    // A gateway name copied from another VNet's entry: attaching it with this
    // VNet's tables would take that VNet's traffic.
    problem = "its spoke gateway " + spokeName + " is the gateway of " + kt::str(spoke.attr("get")("vpc_id", "")) +
              " at the controller, not of " + v.name + ":" + kt::str(kt::arm::id_part(v.vnet.attr("id"), 4));
  } else if (holds(run.spoke_gw_adv_cidr, v.transit_name)) {
    problem = "its transit gateway " + transitName + " is a spoke gateway at the controller";
  }
  if (problem.empty()) problem = qvl_cidr_taken(run, account, v);
  if (!problem.empty()) {
    log_.error(cannot + problem);
    return false;
  }
  // Each address prefix must be a network before the allowed ones are picked.
  for (py::handle prefix : kt::arm::list_or_empty(v.vnet.attr("address_space").attr("address_prefixes"))) {
    const std::string fault = not_a_network(prefix);
    if (fault.empty()) continue;
    log_.error(cannot + "its address prefix " + kt::str(prefix) + " (addressSpace.addressPrefixes) is not a network (" +
               fault + ") -- nothing of " + v.name + " is changed");
    return false;
  }
  cidrs = advertised_cidrs(v);
  if (!truthy(self.use("cov").attr("checkStagedTables")(v.yaml, account.nc, v.vnet, v.rtb_map))) {
    log_.error(cannot + "a staged route table its subnets move to cannot be read (named above) -- make it with the "
               "stage, then switch again");
    return false;
  }
  if (!truthy(self.use("hfb").attr("checkVHubConnection")(v.vnet, v.yaml, py::arg("listings") = account.hub_listings))) {
    log_.error(cannot + "its hub connections do not fit the input's vwan (named above)");
    return false;
  }
  // A lock the switch may not delete leaves the VNet untouched and out of the
  // record; both VNets' locks are looked at before either is deleted.
  if (!delete_locks(run, account, v, true)) {
    log_.warning("**Alert** " + v.name + " is not switched: a lock that is not its own covers it (named above) "
                 "-- nothing of it changed");
    return false;
  }
  return true;
}

}  // namespace kt::cutover
