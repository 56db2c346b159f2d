// The checks a VNet's switch passes before its first change: a VNet that
// fails one is left untouched and out of the revert record, with an ERROR
// naming what to fix.
#include "_cutover.hpp"

#include <map>

#include "armclient.hpp"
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

// True when the controller's gateway `name` is one of the VNet's own: its
// primary, that primary's HA gateway ("<primary>-hagw", which the controller
// lists beside it with the same advertised CIDRs), or any gateway the
// controller's gateway listing places in the VNet.
bool own_gateway(const Run& run, const Vnet& v, py::handle name) {
  if (kt::arm::eq(name, v.gw_name) || kt::str(name) == kt::str(v.gw_name) + "-hagw") return true;
  py::object entry = run.gateways.attr("get")(name);
  return !entry.is_none() && kt::arm::vpc_id_names_vnet(entry.attr("get")("vpc_id", py::str("")), v.vnet);
}

// Why the VNet's qvl_cidr cannot be its gateway's: the range (or a part of
// it) is another VNet entry's qvl_cidr, or an address prefix another VNet's
// gateway is to advertise in this run, or a gateway of another VNet
// advertises it already (a VNet switched in an earlier wave); two spokes
// would draw one range. An empty text when it is free.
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
    if (other.sub == sub && kt::arm::lower(other.vnet) == kt::arm::lower(v.name)) continue;
    if (overlaps(py::str(other.cidr)))
      return mine + "the qvl_cidr " + other.cidr + " of VNet " + other.vnet + " (" + other.place + ")" + fix;
  }
  for (const Run::QvlCidr& other : run.prefixes) {
    if (other.sub == sub && kt::arm::lower(other.vnet) == kt::arm::lower(v.name)) continue;
    if (overlaps(py::str(other.cidr)))
      return mine + other.cidr + ", an address prefix of VNet " + other.vnet + " (" + other.place +
             ") that its gateway is to advertise" + fix;
  }
  if (!py::isinstance<py::dict>(run.spoke_gw_adv_cidr)) return "";
  for (auto item : py::reinterpret_borrow<py::dict>(run.spoke_gw_adv_cidr)) {
    if (own_gateway(run, v, item.first) || !py::isinstance<py::list>(item.second)) continue;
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

void read_run_prefixes(Run& run, py::handle run_yaml) {
  py::object cov = self.use("cov");
  py::object allowed = run_yaml[py::str("allow_vnet_cidrs")];
  size_t i = 0;
  for (auto account : run.data["account_info"]) {
    const std::string at = "account_info[" + std::to_string(i++) + "].vnets[";
    std::map<std::string, std::string> places;  // VNet name -> the place of its (first) entry
    size_t j = 0;
    for (auto vnet : account["vnets"])
      places.emplace(kt::arm::lower(kt::str(vnet["vnet_name"])), at + std::to_string(j++) + "]");
    if (places.empty()) continue;
    const std::string sub = kt::str(account["subscription_id"]);
    py::object cred = self.use("scp")().attr("generateAzureCredential")(account["subscription_id"]);
    py::object nc = kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(),
                                            self.use("NetworkManagementClient"));
    std::map<std::string, std::vector<py::object>> listed;
    for (py::handle vnet : nc.attr("virtual_networks").attr("list_all")()) {
      const std::string name = kt::arm::lower(kt::str(vnet.attr("name")));
      if (places.count(name)) listed[name].push_back(py::reinterpret_borrow<py::object>(vnet));
    }
    // A name two VNets carry is switched by neither (the account loop says so).
    for (const auto& [name, vnets] : listed) {
      if (vnets.size() != 1) continue;
      for (py::handle prefix : kt::arm::list_or_empty(vnets[0].attr("address_space").attr("address_prefixes"))) {
        if (not_a_network(prefix).empty() && truthy(cov.attr("isExpectedVpcPrefix")(prefix, allowed)))
          run.prefixes.push_back({sub, kt::str(vnets[0].attr("name")), places[name], kt::str(prefix)});
      }
    }
  }
}

// The route tables the switch moves the VNet's subnets between (in its
// resource group) are under no ReadOnly lock, their own or one they inherit:
// Azure would refuse a subnet's move half-way. False after an ERROR line
// naming each lock.
bool tables_unlocked(const Account& account, const Vnet& v, py::handle tables) {
  if (py::len(tables) == 0) return true;
  const std::string cannot = "**Error** Cannot perform kt.arm.cutover for " + v.name + " because ";
  py::object rg = kt::arm::id_part(v.vnet.attr("id"), 4);
  py::object client = kt::arm::lock_client(account.cred.attr("getSPC")(), account.cred.attr("getSubId")(),
                                           self.use("ManagementLockClient"));
  bool free = true;
  for (py::handle table : tables) {
    try {
      for (py::handle lock : client.attr("management_locks").attr("list_at_resource_level")(
               rg, "Microsoft.Network", "", "routeTables", table)) {
        if (kt::str(lock.attr("level")) != "ReadOnly") continue;
        const std::string id = kt::str(lock.attr("id"));
        const size_t at = kt::arm::lower(id).rfind("/providers/microsoft.authorization/locks/");
        log_.error(cannot + "route table " + kt::str(table) + " is under the ReadOnly lock " +
                   kt::str(lock.attr("name")) + " (of " + (at == std::string::npos ? id : id.substr(0, at)) +
                   "), which refuses the moves of its subnets -- remove the lock (or ask its owner to), then switch "
                   "again; nothing of " + v.name + " is changed");
        free = false;
      }
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      log_.error(cannot + "the locks of route table " + kt::str(table) + " cannot be listed: " +
                 kt::arm::error_line(e) + " -- nothing of " + v.name + " is changed");
      free = false;
    }
  }
  return free;
}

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
  py::list tables;
  ErrorWatch table_errors;
  if (!truthy(self.use("cov").attr("checkStagedTables")(v.yaml, account.nc, v.vnet, v.rtb_map,
                                                        py::arg("tables") = tables))) {
    // The line names the cause, the input's default table first: a default
    // table the input misnames also leaves the subnets on the real one
    // without a staged copy.
    std::string cause;
    for (const std::string& text : table_errors.texts()) {
      if (text.find("(forerun.default_route_table)") != std::string::npos) cause = text;
    }
    if (cause.empty()) cause = table_errors.first();
    const std::string prefix = cannot.substr(10);
    if (cause.rfind(prefix, 0) == 0) cause = cause.substr(prefix.size());
    if (cause.empty())
      log_.error(cannot + "a route table its subnets move to or come from is missing or cannot be read (named above) "
                 "-- make it with the stage, then switch again");
    else
      log_.error(cannot + "a route table its subnets move to or come from is missing or cannot be read: " + cause);
    return false;
  }
  if (!tables_unlocked(account, v, tables)) return false;
  if (!truthy(self.use("hfb").attr("checkVHubConnection")(
          v.vnet, v.yaml, py::arg("listings") = account.hub_listings,
          py::arg("busyTries") = self.use("cov").attr("BusyTries"),
          py::arg("busyPause") = self.use("cov").attr("BusyPause")))) {
    log_.error(cannot + "its hub connections cannot be read or do not fit the input's vwan (named above)");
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
