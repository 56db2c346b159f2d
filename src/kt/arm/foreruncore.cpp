// Forerun: the pre-stage of one VNet. Forward it makes sure the VNet has its
// default route table (empty, BGP route propagation on, tagged as made here)
// and puts every subnet without a route table on it; on revert it takes the
// subnets off that table again and deletes the table.
//
// Only a default table that carries the tag written here is used: forward no
// subnet is put on a table of the same name that someone else made (the
// revert could never take it off again), and the revert never empties or
// deletes such a table, nor asks to delete a table that a subnet still uses.
#include "armstage.hpp"
#include "armids.hpp"
#include "atomicfile.hpp"
#include "ktpy.hpp"

#include <vector>

namespace {

kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

const char* const kNetApp = "Microsoft.Netapp/volumes";
const char* const kSpokeFragment = "quorvel-spoke";

bool dry_run(py::handle cls) { return kt::arm::truthy(cls.attr("DryRun")); }

bool forward(py::handle revert) { return kt::arm::eq(revert, py::bool_(false)); }

py::object resource_group(py::handle vnet) {
  return kt::arm::id_part(vnet.attr("id"), self.use("inv").attr("RG_I"));
}

bool netapp_delegated(py::handle subnet) {
  for (py::handle delegation : kt::arm::list_or_empty(subnet.attr("delegations"))) {
    if (kt::str(delegation.attr("service_name")) == kNetApp) return true;
  }
  return false;
}

// Subnets the pre-stage never moves, in either direction.
bool never_moved(const std::string& name, py::handle subnet) {
  return name == "GatewaySubnet" || netapp_delegated(subnet);
}

// A subnet the revert takes off the default table `table`.
bool released_on_revert(py::handle subnet, py::handle table) {
  const std::string name = kt::str(subnet.attr("name"));
  if (never_moved(name, subnet)) return false;
  py::object current = subnet.attr("route_table");
  if (current.is_none() || name.find(kSpokeFragment) != std::string::npos) return false;
  return kt::arm::same_id(current.attr("id"), table.attr("id"));
}

enum class Read { found, absent, failed };

// Reads the default table: Read::absent on Azure's not-found answer,
// Read::failed on any other failure, which `strict` reports as an ERROR line;
// `cause` (when given) then holds Azure's answer.
Read read_table(py::object network_client, py::object rg, py::object name, py::object& table, bool strict,
                std::string* cause = nullptr) {
  try {
    table = network_client.attr("route_tables").attr("get")(rg, name);
    return Read::found;
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    if (kt::arm::is_not_found(e)) return Read::absent;
    if (cause) *cause = kt::arm::error_line(e);
    if (!strict) return Read::failed;
    log_.error("  **Error** failed to read route table " + kt::str(name) + " in " + kt::str(rg) + ": " +
               kt::arm::error_line(e));
    return Read::failed;
  }
}

py::dict created_tags(py::object name) {
  py::dict tags;
  tags["name"] = name;
  tags[kt::arm::kCreatedTag] = kt::arm::kCreatedValue;
  return tags;
}

// The subnets that hold `table`, as "name" for the VNet's own and
// "vnet/name" for others, without those that a dry-run revert only pretended
// to release.
std::vector<std::string> holders(py::object cls, py::object network_client, py::object vnet, py::object rg,
                                 py::object table) {
  py::list pretended;
  if (dry_run(cls)) {
    for (py::handle subnet : network_client.attr("subnets").attr("list")(rg, vnet.attr("name"))) {
      if (released_on_revert(subnet, table)) pretended.append(subnet.attr("id"));
    }
  }
  std::vector<std::string> out;
  const std::string vnet_name = kt::str(vnet.attr("name"));
  for (py::handle subnet : kt::arm::list_or_empty(table.attr("subnets"))) {
    py::object id = subnet.attr("id");
    bool skip = false;
    for (py::handle p : pretended) skip = skip || kt::arm::same_id(p, id);
    if (skip) continue;
    std::string owner = kt::str(kt::arm::id_part(id, -3));
    std::string name = kt::arm::id_name(id);
    out.push_back(owner == vnet_name ? name : owner + "/" + name);
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// True when `value` (a part of a revert record) holds the id `id` anywhere.
bool holds_id(py::handle value, py::handle id) {
  if (py::isinstance<py::str>(value)) return kt::arm::same_id(value, id);
  if (py::isinstance<py::dict>(value)) {
    for (auto item : py::reinterpret_borrow<py::dict>(value))
      if (holds_id(item.first, id) || holds_id(item.second, id)) return true;
  }
  if (py::isinstance<py::list>(value)) {
    for (py::handle item : value)
      if (holds_id(item, id)) return true;
  }
  return false;
}

// Why the switch still needs the default table `table` of `vnet`: the
// account's switch record (`yaml`'s "switch_record", the path of its
// revert.json) names it, so a revert of the switch puts subnets back on it;
// or, written before the subnets' own tables were kept, it holds the VNet and
// its revert then sends the VNet's subnets to the default table by name. An
// empty text when no record needs it.
std::string needed_by_switch(py::handle yaml, py::handle vnet, py::handle table) {
  if (!py::isinstance<py::dict>(yaml)) return "";
  py::object path = yaml.attr("get")("switch_record");
  if (path.is_none() || !self.use("os").attr("path").attr("isfile")(path).cast<bool>()) return "";
  const std::string name = "its revert record " + kt::str(path);
  py::object record;
  try {
    record = kt::import("json").attr("loads")(py::str(kt::read_file_bytes(kt::str(path))));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
    return name + " cannot be read (" + kt::str(e.value()) + ") and may name it";
  }
  if (holds_id(record, table.attr("id"))) return name + " names it (a revert of the switch puts subnets back on it)";
  if (!py::isinstance<py::dict>(record)) return "";
  py::dict members = py::reinterpret_borrow<py::dict>(record);
  const std::string vnet_name = kt::str(vnet.attr("name"));
  py::str key(kt::str(yaml.attr("get")("subscriptionId")) + ":" + vnet_name);
  auto member_holds = [&](const char* member, py::handle entry) {
    return members.contains(member) && py::isinstance<py::dict>(members[member]) &&
           members[member].attr("__contains__")(entry).cast<bool>();
  };
  bool of_vnet = member_holds("vnetid-tf-size", py::str(vnet_name + ".tf"));
  for (const char* member : {"peering_prop", "vhc_list", "replaced_rtb_ids", "switched_vnets"})
    of_vnet = of_vnet || member_holds(member, key);
  if (of_vnet && !member_holds("subnet_rtb_ids", key))
    return name + " holds " + vnet_name +
           " without its subnets' own tables (a revert of the switch puts them on this table)";
  return "";
}

// ------------------------------------------------------------ operations

void setDryRun(py::object cls) { cls.attr("DryRun") = py::bool_(true); }

void createHopSheet(py::object cls, py::object yaml, py::object revert, py::object network_client,
                    py::object vnet, py::object defaultRtbName) {
  py::object rg = resource_group(vnet);
  const std::string name = kt::str(defaultRtbName);
  py::object routeTables = network_client.attr("route_tables");
  py::object table = py::none();

  if (forward(revert)) {
    Read read = read_table(network_client, rg, defaultRtbName, table, true);
    if (read == Read::failed) return;
    if (read == Read::found) {
      log_.info("- Found " + name);
      // A table of that name that someone else made is theirs: the
      // association pass puts no subnet on it, as the revert could never
      // take it off again.
      if (!kt::arm::carries_created_tag(table))
        log_.warning("  **Alert** " + name + " has no " + kt::arm::kCreatedTag +
                     " tag, the pre-stage did not make it -- left as it is");
      return;
    }
    log_.info("- Create " + name);
    py::object params = self.use("RouteTable")(py::arg("location") = vnet.attr("location"),
                                               py::arg("disable_bgp_route_propagation") = false,
                                               py::arg("tags") = created_tags(defaultRtbName));
    if (dry_run(cls)) return;
    routeTables.attr("begin_create_or_update")(rg, defaultRtbName, params).attr("result")();
    return;
  }

  log_.info("- Delete " + name);
  Read read = read_table(network_client, rg, defaultRtbName, table, true);
  if (read == Read::failed) return;
  if (read == Read::absent) {
    log_.info("  " + name + " not found in " + kt::str(rg) + " -- nothing to delete");
    return;
  }
  if (!kt::arm::carries_created_tag(table)) {
    log_.warning("  **Alert** " + name + " has no " + kt::arm::kCreatedTag +
                 " tag, the pre-stage did not make it -- route table kept");
    return;
  }
  const std::string needed = needed_by_switch(yaml, vnet, table);
  if (!needed.empty()) {
    log_.error("  **Error** route table " + name + " is still needed by the switch: " + needed +
               " -- route table kept; run kt-arm-cutover --revert first, then this revert again");
    return;
  }
  // A table this command made and cannot delete is work left undone: the
  // run does not end 0 without naming it.
  std::vector<std::string> users = holders(cls, network_client, vnet, rg, table);
  if (!users.empty()) {
    log_.error("  **Error** route table " + name + " kept: still used by subnet(s) " + joined(users) +
               " -- take them off it, then run this revert again");
    return;
  }
  if (dry_run(cls)) return;
  routeTables.attr("begin_delete")(rg, defaultRtbName).attr("result")();
}

void updateSubnetAssociation(py::object cls, py::object /*yaml*/, py::object revert, py::object network_client,
                             py::object vnet, py::object defaultRtbName) {
  py::object rg = resource_group(vnet);
  const std::string name = kt::str(defaultRtbName);
  const bool fwd = forward(revert);
  if (fwd)
    log_.info("- Associate subnet without UDR to default route table " + name);
  else
    log_.info("- Re-associate subnet without UDR to None");

  py::object vnetName = vnet.attr("name");
  py::object subnetsApi = network_client.attr("subnets");
  py::list subnets(subnetsApi.attr("list")(rg, vnetName));

  py::object table = py::none();
  std::string cause;
  Read read = read_table(network_client, rg, defaultRtbName, table, false, &cause);
  if (read != Read::found) {
    if (fwd && read == Read::absent && dry_run(cls))
      // A dry run made no table: its absence is what the real run mends.
      log_.info("  " + name + " is not in " + kt::str(rg) +
                " yet: the real run makes it and puts the subnets below on it");
    else
      log_.warning("  **Alert** failed to locate route table " + name + " in " + kt::str(rg));
    // Without the table there is nothing it could be confirmed to hold.
    if (!fwd) return;
  } else if (!kt::arm::carries_created_tag(table)) {
    log_.warning("  **Alert** " + name + " has no " + kt::arm::kCreatedTag + " tag, the pre-stage did not make it -- " +
                 (fwd ? "no subnet is moved onto it" : "its subnets are left on it"));
    return;
  }

  // Subnets the run was to put on the table and could not: without the table
  // nothing is sent, and they are named, as each keeps no route table at all.
  std::vector<std::string> left;
  for (py::handle subnet : subnets) {
    const std::string subnetName = kt::str(subnet.attr("name"));
    if (subnetName == "GatewaySubnet") {
      log_.info("  Found Azure " + subnetName + " -- skipped");
      continue;
    }
    if (netapp_delegated(subnet)) {
      log_.info("  " + subnetName + " delegated to " + kNetApp + " -- skipped");
      continue;
    }
    py::object current = subnet.attr("route_table");
    py::object target;
    if (fwd) {
      if (!current.is_none()) continue;
      // The stage's spoke-gateway subnet is the stage's: run again after the
      // stage, the pre-stage changes nothing.
      if (subnetName.find(kSpokeFragment) != std::string::npos) {
        log_.info("  Spoke gw subnet " + subnetName + " -- skipped");
        continue;
      }
      if (table.is_none() && !(read == Read::absent && dry_run(cls))) {
        left.push_back(subnetName);
        continue;
      }
      log_.info("  Associate " + subnetName + " to " + name);
      if (table.is_none()) continue;
      target = table;
    } else {
      if (current.is_none()) {
        log_.warning("  **Alert** Subnet " + subnetName + " without route table detected during revert -- skipped");
        continue;
      }
      if (subnetName.find(kSpokeFragment) != std::string::npos) {
        log_.info("  Spoke gw subnet " + subnetName + " -- skipped");
        continue;
      }
      if (!kt::arm::same_id(current.attr("id"), table.attr("id"))) continue;
      log_.info("  Re-associate " + subnetName + " from " + kt::arm::id_name(current.attr("id")) + " to None");
      target = py::none();
    }
    subnet.attr("route_table") = target;
    if (dry_run(cls)) continue;
    subnetsApi.attr("begin_create_or_update")(rg, vnetName, subnet.attr("name"), subnet).attr("result")();
  }
  if (!left.empty())
    log_.error("  **Error** subnet(s) " + joined(left) + " of " + kt::str(vnetName) + " left without a route table: " +
               name + (read == Read::absent ? " is not in " + kt::str(rg) : " cannot be read (" + cause + ")") +
               " -- run this command again");
}

}  // namespace

PYBIND11_MODULE(foreruncore, m) {
  self = kt::Module::init(m);
  m.attr("logging") = kt::import("logging");
  m.attr("os") = kt::import("os");
  m.attr("inv") = kt::import("kt.arm.inventory").attr("Inventory");
  m.attr("cov") = kt::import("kt.arm.handover").attr("Cutover");
  m.attr("RouteTable") = kt::import("azure.mgmt.network.models").attr("RouteTable");
  kt::ClassBuilder("Forerun", py::tuple(), "The pre-stage of a VNet: its default route table and subnet associations.")
      .attr("DryRun", py::bool_(false))
      .classmethod("setDryRun", &setDryRun)
      .classmethod("createHopSheet", &createHopSheet, py::arg("yaml"), py::arg("revert"), py::arg("network_client"),
                   py::arg("vnet"), py::arg("defaultRtbName"))
      .classmethod("updateSubnetAssociation", &updateSubnetAssociation, py::arg("yaml"), py::arg("revert"),
                   py::arg("network_client"), py::arg("vnet"), py::arg("defaultRtbName"))
      .build(m);
}
