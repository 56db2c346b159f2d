// Cutover: the steps of an Azure traffic switch and of its revert. This file
// holds the module, the class and the move of a VNet's subnets between their
// route tables and the staged ones; the other steps are in handover__*.cpp.
#include "handover__internal.hpp"

#include <map>
#include <vector>

#include "armbusy.hpp"
#include "armstage.hpp"
#include "shellquote.hpp"

namespace kt::cov {

kt::Module self;
const kt::Logger logger(KT_MODULE_NAME);

py::object resource_group(py::handle id) { return kt::arm::id_part(id, self.use("inv").attr("RG_I")); }

bool dry_run(py::handle cls) { return kt::arm::truthy(cls.attr("DryRun")); }

bool is_false(py::handle value) { return kt::arm::eq(value, py::bool_(false)); }

py::object network_client(py::object cred) {
  return kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(), self.use("NetworkManagementClient"));
}

std::string id_key(py::handle id) {
  std::string key;
  for (char c : kt::str(id)) {
    char low = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == '/' && !key.empty() && key.back() == '/') continue;
    key += low;
  }
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

namespace {

// The name at the end of a resource id.
py::object last_part(py::handle id) { return kt::arm::id_part(id, -1); }

bool contains(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

// A route table read, asked again while Azure answers it busy.
py::object read_table(py::handle cls, py::handle routeTables, py::handle group, py::handle name) {
  py::object table;
  kt::arm::ask_while_busy(logger, "read of route table " + kt::str(name), cls.attr("BusyTries").cast<int>(),
                          cls.attr("BusyPause"), [&] { table = routeTables.attr("get")(group, name); });
  return table;
}

// ------------------------------------------------------------ prefixes

void setDryRun(py::object cls) { cls.attr("DryRun") = py::bool_(true); }

bool isExpectedVpcPrefix(py::object /*cls*/, py::object ip, py::object prefixes) {
  py::object network = self.use("ipaddress").attr("ip_network")(ip);
  for (py::handle allowed : prefixes) {
    // A network of the other IP version never holds it.
    if (!kt::arm::eq(network.attr("version"), allowed.attr("version"))) continue;
    if (network.attr("subnet_of")(allowed).cast<bool>()) return true;
  }
  return false;
}

py::list discoverVpcCidr(py::object cls, py::object vnet, py::object yaml) {
  py::list taken;
  py::object allowed = yaml[py::str("allow_vnet_cidrs")];
  for (py::handle prefix : vnet.attr("address_space").attr("address_prefixes")) {
    if (cls.attr("isExpectedVpcPrefix")(prefix, allowed).cast<bool>()) taken.append(prefix);
  }
  return taken;
}

void discoverSubnetAssociation(py::object /*cls*/, py::object rtb, py::object assocs) {
  py::object subnets = rtb.attr("subnets");
  if (subnets.is_none()) return;
  for (py::handle subnet : subnets) assocs.attr("append")(subnet);
}

bool isMainRtb(py::object /*cls*/, py::object vnet, py::object rtb) {
  if (!kt::arm::same_name(resource_group(rtb.attr("id")), resource_group(vnet.attr("id")))) return false;
  const std::string name = kt::str(rtb.attr("name"));
  const std::string vnetName = kt::str(vnet.attr("name"));
  return kt::arm::same_name(py::str(name), py::str(vnetName + "-main-1")) ||
         kt::arm::same_name(py::str(name), py::str(vnetName + "-main-2"));
}

// ------------------------------------------------------------ staged tables

// `tables`: the subscription's route tables as listed earlier in the run (their
// names, ids and tags do not change during a switch), or None to list them
// here. Which of them serve the VNet's subnets is then read afresh from the
// VNet's subnets, since the switch moves subnets between tables.
// `replaced_ids` (forward, optional): filled with staged copy name -> the full
// id of the table it replaces in this VNet, for the revert record.
py::list discoverHopSheet(py::object cls, py::object network_client, py::object revert, py::object vnet,
                          py::object rtb_target_rtb_map, py::object tables, py::object replaced_ids) {
  const bool listedHere = tables.is_none();
  py::list listing = listedHere ? py::list(network_client.attr("route_tables").attr("list_all")()) : py::list(tables);

  // The VNet's subnets by the id of their table, when the listing is older.
  py::dict subnetsByTable;
  if (!listedHere) {
    py::object subnets = network_client.attr("subnets").attr("list")(resource_group(vnet.attr("id")), vnet.attr("name"));
    for (py::handle subnet : subnets) {
      py::object table = subnet.attr("route_table");
      if (table.is_none() || table.attr("id").is_none()) continue;
      py::str key(id_key(table.attr("id")));
      if (!subnetsByTable.contains(key)) subnetsByTable[key] = py::list();
      subnetsByTable[key].attr("append")(subnet);
    }
  }
  // The table as inv.isHopSheetUsedInVnet is to see it: with its subnets of now.
  auto asUsed = [&](py::handle table) -> py::object {
    if (listedHere) return py::reinterpret_borrow<py::object>(table);
    py::object now = self.use("copy").attr("copy")(table);
    py::str key(id_key(table.attr("id")));
    now.attr("subnets") = subnetsByTable.contains(key) ? py::object(subnetsByTable[key]) : py::object(py::list());
    return now;
  };

  // Several tables may share a name (in different resource groups).
  // Names ignore case: the map is keyed by the lower-case name.
  py::dict byName;
  for (py::handle table : listing) {
    py::str name(kt::arm::lower(kt::str(table.attr("name"))));
    if (!byName.contains(name)) byName[name] = py::list();
    byName[name].attr("append")(table);
  }

  const bool forward = is_false(revert);
  py::object inv = self.use("inv");
  py::list staged;
  for (py::handle table : listing) {
    py::object name = table.attr("name");
    std::string entry = kt::str(name) + ":" + kt::str(resource_group(table.attr("id")));
    if (cls.attr("isMainRtb")(vnet, table).cast<bool>()) {
      staged.append(entry);
      continue;
    }
    py::object tag = kt::arm::tag_value(table.attr("tags"), "Org_RT");
    if (tag.is_none()) continue;
    std::string value = kt::str(tag);
    if (!kt::arm::name_starts_with(value, "org_")) {
      logger.warning("  **Alert** cannot find org_<hopSheetId> in the Org_RT tag of new route table " +
                     kt::str(table.attr("id")));
      continue;
    }
    py::str replaced(value.substr(4));
    py::str replacedKey(kt::arm::lower(value.substr(4)));
    if (forward) {
      if (!byName.contains(replacedKey)) continue;
      // The replaced table is the one of that name that serves the VNet,
      // whatever its resource group.
      py::object used = py::none();
      for (py::handle candidate : byName[replacedKey]) {
        if (is_false(inv.attr("isHopSheetUsedInVnet")(asUsed(candidate), vnet))) continue;
        if (used.is_none()) {
          used = py::reinterpret_borrow<py::object>(candidate);
        } else {
          logger.warning("  **Alert** subnets of " + kt::str(vnet.attr("name")) + " use two route tables named " +
                         kt::str(replaced) + ": " + kt::str(used.attr("id")) + " and " +
                         kt::str(candidate.attr("id")) + "; both move to " + kt::str(name) +
                         " and a revert puts them back on the first");
        }
      }
      if (used.is_none()) continue;
      // Keyed by the replaced table's name as Azure spells it.
      rtb_target_rtb_map[used.attr("name")] = name;
      if (!replaced_ids.is_none()) replaced_ids[name] = used.attr("id");
    } else {
      if (is_false(inv.attr("isHopSheetUsedInVnet")(asUsed(table), vnet))) continue;
      rtb_target_rtb_map[name] = replaced;
    }
    staged.append(entry);
  }
  return staged;
}

// ------------------------------------------------------------ subnet associations

// Labels and references as Terraform identifiers, the same text the VNet's
// module block is labelled with.
std::string underscored(const std::string& text) { return kt::tf_label(text); }

py::dict association_record(py::handle vnet, py::handle subnet, py::handle table, const std::string& reference,
                            py::handle subscriptionInfo) {
  const std::string vnetName = kt::str(vnet.attr("name"));
  const std::string subnetName = kt::str(subnet.attr("name"));
  py::dict record;
  record["vnet_name"] = vnet.attr("name");
  record["subnet_id"] = subnet.attr("id");
  record["subnet_ref"] = py::str("azurerm_subnet." + underscored(vnetName + "_" + subnetName) + ".id");
  record["route_table_id"] = table.attr("id");
  record["route_table_ref"] = py::str(reference);
  record["rname"] = py::str(underscored(vnetName + "_" + subnetName + "_" + kt::str(table.attr("name"))));
  record["provider"] = subscriptionInfo[py::str("alias")];
  return record;
}

bool is_netapp_delegated(py::handle subnet) {
  for (py::handle delegation : kt::arm::list_or_empty(subnet.attr("delegations"))) {
    if (kt::str(delegation.attr("service_name")) == "Microsoft.Netapp/volumes") return true;
  }
  return false;
}

bool is_spoke_subnet(const std::string& subnetName) {
  for (py::handle fragment : self.use("inv").attr("quorvelSpokeSubnetNames")) {
    if (contains(subnetName, kt::str(fragment))) return true;
  }
  return false;
}

// The line of a subnet that keeps its table whatever the direction (the
// gateway subnet, one delegated to NetApp volumes and, going forward, the
// spoke gateway's own subnet, as a staged main table's default route may
// point into it); an empty text for a subnet that moves.
std::string keeps_its_table(py::handle subnet, bool forward) {
  const std::string subnetName = kt::str(subnet.attr("name"));
  if (subnetName == "GatewaySubnet") return "  found Azure " + subnetName + " -- skipped ";
  if (is_netapp_delegated(subnet)) return "  " + subnetName + " delegated to Microsoft.Netapp/volumes -- skipped";
  if (forward && is_spoke_subnet(subnetName)) return "  spoke gw subnet " + subnetName + " -- skipped";
  return "";
}

// The name of the VNet's default route table ("<VNet>-<default_route_table>"),
// or an empty text when the input names none.
std::string default_table_name(py::handle yaml, const std::string& vnetName) {
  py::object suffix = yaml[py::str("default_route_table")];
  return suffix.is_none() ? std::string() : vnetName + "-" + kt::str(suffix);
}

// Going forward, a subnet without a table or on the default table takes a
// staged main table, by turns. The default table is the one of that name in
// the VNet's resource group: a table of the name elsewhere is another one.
bool takes_main_table(py::handle current, const std::string& defaultName, py::handle rgName) {
  if (current.is_none()) return true;
  py::object id = current.attr("id");
  return !defaultName.empty() && kt::arm::same_name(last_part(id), py::str(defaultName)) &&
         kt::arm::lower(kt::str(resource_group(id))) == kt::arm::lower(kt::str(rgName));
}

// On revert: the subnet's table is one it had before the switch (the default
// table, or a table a staged copy replaced), so a forward that stopped early
// never moved it.
bool on_table_before_switch(py::handle current, const std::string& currentText, const std::string& defaultName,
                            py::handle rtb_target_rtb_map, py::handle replaced_ids) {
  if (!defaultName.empty() && kt::arm::same_name(py::str(currentText), py::str(defaultName))) return true;
  if (!replaced_ids.is_none()) {
    for (auto item : py::reinterpret_borrow<py::dict>(replaced_ids)) {
      if (kt::arm::same_id(item.second, current.attr("id"))) return true;
    }
  }
  for (auto item : py::reinterpret_borrow<py::dict>(rtb_target_rtb_map)) {
    if (kt::arm::same_name(item.second, py::str(currentText))) return true;
  }
  return false;
}

// On revert, for a subnet the record says had `original` before the switch
// (the table's full id, or None for no table): true with `newTable` set when
// the subnet goes back there; false when it stays where it is, after a line
// saying why, with `failed` set when it should go back and cannot.
bool back_by_record(py::handle cls, py::handle subnet, py::handle original, const std::string& vnetText,
                    py::handle rgName, py::handle routeTables, py::handle rtb_target_rtb_map, py::handle replaced_ids,
                    py::object& newTable, bool& failed) {
  const std::string subnetName = kt::str(subnet.attr("name"));
  py::object current = subnet.attr("route_table");
  if (current.is_none()) {
    if (original.is_none())
      logger.info("  " + subnetName + " has no route table, as before the switch -- left as it is");
    else
      logger.warning("  **Alert** Subnet " + subnetName + " without route table detected during revert traffic -- skipped");
    return false;
  }
  if (!original.is_none() && kt::arm::same_id(original, current.attr("id"))) {
    logger.info("  " + subnetName + " is on " + kt::str(last_part(current.attr("id"))) +
                ", the table it had before the switch -- left as it is");
    return false;
  }
  // It goes back only from a table the switch puts subnets on.
  py::object currentName = last_part(current.attr("id"));
  const std::string currentText = kt::str(currentName);
  const bool main = kt::arm::name_starts_with(currentText, vnetText + "-main-");
  if (!main && kt::arm::name_key(rtb_target_rtb_map, currentName).is_none() &&
      kt::arm::name_key(replaced_ids, currentName).is_none()) {
    logger.warning("  **Alert** " + subnetName + " is using a route table " + currentText +
                   " that has not been copied -- skipped");
    return false;
  }
  const std::string verb = main ? "  re-associate " : "  switch ";
  if (original.is_none()) {
    newTable = py::none();
    logger.info(verb + subnetName + " from " + currentText + " to None");
    return true;
  }
  py::object group = resource_group(original);
  py::object tableName = last_part(original);
  try {
    newTable = read_table(cls, routeTables, group, tableName);
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    logger.error("  **Error** " + subnetName + " of " + vnetText + " cannot go back to " + kt::str(original) + ": " +
                 kt::arm::error_line(e) + " -- it stays on " + currentText);
    failed = true;
    return false;
  }
  std::string where = kt::arm::same_name(group, rgName) ? "" : " in resource group " + kt::str(group);
  logger.info(verb + subnetName + " from " + currentText + " to " + kt::str(tableName) + where);
  return true;
}

// Before the first change of a switch: every staged table the VNet's subnets
// will move to can be read in the VNet's resource group (the main tables
// <VNet>-main-1 and -2 as many as the subnets take, the copies of their
// tables), each subnet that moves has a staged copy of its table, and the
// default table the input names is there. False after an ERROR line for each
// one that fails. `tables` (optional): a list that gets the names of the
// tables read, for the caller's look at their locks.
bool checkStagedTables(py::object cls, py::object yaml, py::object network_client, py::object vnet,
                       py::object rtb_target_rtb_map, py::object tables) {
  const std::string cannot = "**Error** Cannot perform kt.arm.cutover for " + kt::str(vnet.attr("name")) + " because ";
  py::object rgName = resource_group(vnet.attr("id"));
  const std::string vnetText = kt::str(vnet.attr("name"));
  const std::string defaultName = default_table_name(yaml, vnetText);
  long mains = 0;
  std::vector<std::string> needed;
  std::map<std::string, std::vector<std::string>> users;  // table -> the subnets moving onto it
  bool problems = false;
  auto need = [&](const std::string& table, const std::string& subnet) {
    if (users.find(table) == users.end()) needed.push_back(table);
    users[table].push_back(subnet);
  };
  for (py::handle subnet : network_client.attr("subnets").attr("list")(rgName, vnet.attr("name"))) {
    if (!keeps_its_table(subnet, true).empty()) continue;
    const std::string subnetName = kt::str(subnet.attr("name"));
    py::object current = subnet.attr("route_table");
    if (takes_main_table(current, defaultName, rgName)) {
      need(vnetText + "-main-" + std::to_string(mains % 2 + 1), subnetName);
      ++mains;
      continue;
    }
    py::object currentName = last_part(current.attr("id"));
    py::object key = kt::arm::name_key(rtb_target_rtb_map, currentName);
    if (!key.is_none()) {
      need(kt::str(rtb_target_rtb_map[key]), subnetName);
      continue;
    }
    // A subnet already on a staged table stays there; one on a table without
    // a staged copy would be left behind when the old path is cut.
    bool staged = kt::arm::name_starts_with(kt::str(currentName), vnetText + "-main-");
    for (auto item : py::reinterpret_borrow<py::dict>(rtb_target_rtb_map))
      staged = staged || kt::arm::same_name(item.second, currentName);
    if (staged) continue;
    logger.error(cannot + "subnet " + subnetName + " is on route table " + kt::str(currentName) +
                 ", which has no staged copy (a route table tagged Org_RT = org_" + kt::str(currentName) +
                 ") -- make it with the stage, or move the subnet, then switch again; nothing of " + vnetText +
                 " is changed");
    problems = true;
  }
  bool readable = !problems;
  // The default table the input names is found in the VNet's resource group.
  if (!defaultName.empty()) {
    try {
      py::object table;
      kt::arm::ask_while_busy(logger, "read of route table " + defaultName, cls.attr("BusyTries").cast<int>(),
                              cls.attr("BusyPause"),
                              [&] { table = network_client.attr("route_tables").attr("get")(rgName, defaultName); });
      if (!tables.is_none()) tables.attr("append")(py::str(defaultName));
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      logger.error(cannot + "its default route table " + defaultName + " (forerun.default_route_table) cannot be "
                   "read in resource group " + kt::str(rgName) + ": " + kt::arm::error_line(e) + " -- correct "
                   "forerun.default_route_table, or make the table with the pre-stage; nothing of " + vnetText +
                   " is changed");
      readable = false;
    }
  }
  for (const std::string& table : needed) {
    try {
      py::object found;
      kt::arm::ask_while_busy(logger, "read of route table " + table, cls.attr("BusyTries").cast<int>(),
                              cls.attr("BusyPause"),
                              [&] { found = network_client.attr("route_tables").attr("get")(rgName, table); });
      if (!tables.is_none()) tables.attr("append")(py::str(table));
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      std::string subnets;
      for (const std::string& name : users[table]) subnets += (subnets.empty() ? "" : ", ") + name;
      logger.error("  **Error** staged route table " + table + " of vnet " + vnetText + " (for subnet(s) " + subnets +
                   ") cannot be read in resource group " + kt::str(rgName) + ": " + kt::arm::error_line(e));
      readable = false;
    }
  }
  return readable;
}

// `replaced_ids` (revert, optional): staged copy name -> the full id of the
// table it replaced, as the forward recorded it; a subnet on such a copy goes
// back to that very table, whatever its tags say now. Without an entry the
// table is read by name in the VNet's resource group.
//
// `beforeMove` (forward, optional): called with the subnet's name and the
// full id of its table (None: no table) before its move is sent, for the
// revert record. `original_ids` (revert, optional): subnet name -> that id as
// recorded; a subnet in it goes back to exactly that table, whatever the
// input's default table is now, and one that cannot is an ERROR.
// `notBack` (revert, optional): a list that gets (subnet name, table) for
// each subnet that should go back and cannot; it stays where it is.
//
// The result is false when a subnet the forward moves could not be moved (its
// staged table unreadable, its update refused): the move stops there, and the
// caller must not go on to remove the VNet's other paths. Going back, it is
// false when a subnet could not be put back.
bool updateSubnetAssociation(py::object cls, py::object yaml, py::object revert, py::object network_client,
                             py::object vnet, py::object rtb_target_rtb_map, py::object replaced_ids,
                             py::object beforeMove, py::object original_ids, py::object notBack) {
  logger.info("- Switch subnet to route-table association");
  py::object rgName = resource_group(vnet.attr("id"));
  py::object vnetName = vnet.attr("name");
  const std::string vnetText = kt::str(vnetName);
  py::object routeTables = network_client.attr("route_tables");
  py::list subnets = py::list(network_client.attr("subnets").attr("list")(rgName, vnetName));

  long mainCounter = 0;
  const std::string defaultName = default_table_name(yaml, vnetText);
  py::object defaultTable = py::none();
  // Only a not-found answer means "no default table"; after any other failure
  // the revert leaves the subnets on staged main tables where they are.
  bool defaultUnreadable = false;
  const bool forward = is_false(revert);
  // Going back by the record, the input's default table is read only for a
  // subnet the record does not hold.
  bool defaultRead = defaultName.empty();
  auto readDefault = [&] {
    if (defaultRead) return;
    defaultRead = true;
    try {
      defaultTable = routeTables.attr("get")(rgName, defaultName);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      if (kt::arm::is_not_found(e)) {
        logger.info("  **Alert** " + defaultName + " not found");
        logger.debug("  **Alert** " + kt::arm::error_text(e));
      } else if (forward) {
        // The forward needs only the table's name.
        logger.warning("  **Alert** " + defaultName + " could not be read: " + kt::arm::error_text(e));
      } else {
        defaultUnreadable = true;
        logger.error("  **Error** " + defaultName + ": " + kt::arm::error_text(e));
      }
    }
  };
  if (forward || original_ids.is_none()) readDefault();
  py::object subscriptionInfo = yaml[py::str("subscriptionInfo")];
  py::object tf = self.use("tf");
  bool moved = true;

  for (py::handle subnet : subnets) {
    const std::string subnetName = kt::str(subnet.attr("name"));
    const std::string keeps = keeps_its_table(subnet, forward);
    if (!keeps.empty()) {
      logger.info(keeps);
      continue;
    }
    py::object current = subnet.attr("route_table");
    py::object newTable = py::none();
    py::object association = py::none();  // forward: the block the writer appends once the move is done
    std::string newText;
    if (forward) {
      std::string reference, line;
      if (takes_main_table(current, defaultName, rgName)) {
        const long index = mainCounter % 2;
        newText = vnetText + "-main-" + std::to_string(index + 1);
        ++mainCounter;
        reference = "module." + underscored(vnetText) + ".azurerm_route_table_quorvel_managed_main[" + std::to_string(index) + "].id";
        line = "  associate " + subnetName + " to " + newText;
      } else {
        py::object currentName = last_part(current.attr("id"));
        py::object key = kt::arm::name_key(rtb_target_rtb_map, currentName);
        if (key.is_none()) {
          // Once the VNet's hub connection is gone this subnet has no path
          // through the hub: the operator must know, though the rest of the
          // VNet is switched.
          logger.error("  **Alert** " + subnetName + " associated to " + kt::str(currentName) +
                       " not copied -- skipped");
          continue;
        }
        newText = kt::str(rtb_target_rtb_map[key]);
        reference = "module." + underscored(vnetText) + ".azurerm_route_table_quorvel_managed[\"" + newText + "\"].id";
        line = "  switch " + subnetName + " from " + kt::str(currentName) + " to " + newText;
      }
      try {
        newTable = routeTables.attr("get")(rgName, newText);
      } catch (py::error_already_set& e) {
        if (!kt::is_exception(e)) throw;
        logger.error("  **Error** " + kt::arm::error_text(e));
        return false;
      }
      logger.info(line);
      association = association_record(vnet, subnet, newTable, reference, subscriptionInfo);
    } else {
      // The spoke gateway's subnet is looked at first: the switch leaves it
      // without a table when it had none, which is no cause for an alert.
      if (contains(subnetName, "quorvel-spoke")) {
        logger.info("  spoke gw subnet " + subnetName + " -- skipped");
        continue;
      }
      py::object recordedName = kt::arm::name_key(original_ids, subnet.attr("name"));
      if (!recordedName.is_none()) {
        bool failed = false;
        if (!back_by_record(cls, subnet, original_ids[recordedName], vnetText, rgName, routeTables,
                            rtb_target_rtb_map, replaced_ids, newTable, failed)) {
          if (failed) {
            moved = false;
            if (!notBack.is_none()) notBack.attr("append")(py::make_tuple(subnet.attr("name"), original_ids[recordedName]));
          }
          continue;
        }
      } else if (current.is_none()) {
        logger.warning("  **Alert** Subnet " + subnetName + " without route table detected during revert traffic -- skipped");
        continue;
      } else {
        py::object currentName = last_part(current.attr("id"));
        const std::string currentText = kt::str(currentName);
        py::object recordedKey = kt::arm::name_key(replaced_ids, currentName);
        py::object mapKey = kt::arm::name_key(rtb_target_rtb_map, currentName);
        const bool recorded = !recordedKey.is_none();
        if (kt::arm::name_starts_with(currentText, vnetText + "-main-")) {
          readDefault();
          if (defaultUnreadable) {
            logger.warning("  **Alert** " + subnetName + " stays on " + currentText + ": the default table " +
                           defaultName + " could not be read");
            moved = false;
            if (!notBack.is_none()) notBack.attr("append")(py::make_tuple(subnet.attr("name"), py::str(defaultName)));
            continue;
          }
          newTable = defaultTable;
          if (!defaultTable.is_none())
            logger.info("  re-associate " + subnetName + " from " + currentText + " to " + defaultName);
          else
            logger.info("  re-associate " + subnetName + " from " + currentText + " to None");
        } else if (!recorded && mapKey.is_none()) {
          if (on_table_before_switch(current, currentText, defaultName, rtb_target_rtb_map, replaced_ids)) {
            logger.info("  " + subnetName + " is on " + currentText + ", the table it had before the switch -- left as it is");
          } else {
            logger.warning("  **Alert** " + subnetName + " is using a route table " + currentText +
                           " that has not been copied -- skipped");
          }
          continue;
        } else {
          py::object group = rgName;
          py::object tableName = recorded ? py::object(py::none()) : py::object(rtb_target_rtb_map[mapKey]);
          if (recorded) {
            py::object id = replaced_ids[recordedKey];
            group = resource_group(id);
            tableName = last_part(id);
          }
          try {
            newTable = read_table(cls, routeTables, group, tableName);
          } catch (py::error_already_set& e) {
            if (!kt::is_exception(e)) throw;
            logger.error("  **Error** " + subnetName + " of " + vnetText + " cannot go back to " +
                         kt::str(tableName) + ": " + kt::arm::error_line(e) + " -- it stays on " + currentText);
            moved = false;
            if (!notBack.is_none())
              notBack.attr("append")(py::make_tuple(subnet.attr("name"), recorded ? replaced_ids[recordedKey] : tableName));
            continue;
          }
          std::string where = kt::arm::same_name(group, rgName) ? "" : " in resource group " + kt::str(group);
          logger.info("  switch " + subnetName + " from " + currentText + " to " + kt::str(tableName) + where);
        }
      }
    }
    // The table the subnet leaves enters the revert record before the move.
    if (forward && !beforeMove.is_none())
      beforeMove(subnet.attr("name"), current.is_none() ? py::object(py::none()) : py::object(current.attr("id")));
    // The subnet model is sent whole; without a table its association is gone.
    subnet.attr("route_table") = newTable;
    if (!dry_run(cls)) {
      try {
        network_client.attr("subnets")
            .attr("begin_create_or_update")(rgName, vnetName, subnet.attr("name"), subnet)
            .attr("result")();
      } catch (py::error_already_set& e) {
        // Azure's refusal of one subnet going forward stops the move; a
        // revert's stops the revert.
        if (!forward || !e.matches(self.use("HttpResponseError"))) throw;
        logger.error("  **Error** " + subnetName + " is not moved to " + newText + ": " + kt::arm::error_line(e));
        return false;
      }
    }
    // Terraform is told of an association only once Azure has it.
    if (!association.is_none()) tf.attr("createSubnetAssociationTf")(association);
  }
  return moved;
}

}  // namespace

}  // namespace kt::cov

PYBIND11_MODULE(handover, m) {
  using namespace kt::cov;
  self = kt::Module::init(m);
  m.attr("ipaddress") = kt::import("ipaddress");
  m.attr("logging") = kt::import("logging");
  m.attr("copy") = kt::import("copy");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.attr("ManagementLockClient") = kt::import("azure.mgmt.resource.locks").attr("ManagementLockClient");
  m.attr("arg") = kt::import("azure.mgmt.resourcegraph");
  m.attr("ResourceNotFoundError") = kt::import("azure.core.exceptions").attr("ResourceNotFoundError");
  m.attr("HttpResponseError") = kt::import("azure.core.exceptions").attr("HttpResponseError");
  m.attr("inv") = kt::import("kt.arm.inventory").attr("Inventory");
  m.attr("tf") = kt::import("kt.arm.terraform").attr("Terraform");
  m.attr("qv") = kt::import("kt.quorvel").attr("Quorvel");
  py::module_ scope = kt::import("kt.arm.res.InputScope");
  m.attr("AzureCredential") = scope.attr("AzureCredential");
  m.attr("scp") = scope.attr("InputScope");
  m.attr("hfb") = kt::import("kt.arm.res.HubFabric").attr("HubFabric");

  kt::ClassBuilder("Cutover", py::tuple(), "The steps of an Azure traffic switch and of its revert.")
      .attr("DryRun", py::bool_(false))
      // A change Azure refuses while the resource is busy (409
      // AnotherOperationInProgress) is sent this many times in all, with this
      // pause (seconds) before each further try.
      .attr("BusyTries", py::int_(4))
      .attr("BusyPause", py::int_(60))
      .classmethod("setDryRun", &setDryRun)
      .classmethod("isExpectedVpcPrefix", &isExpectedVpcPrefix, py::arg("ip"), py::arg("prefixes"))
      .classmethod("discoverVpcCidr", &discoverVpcCidr, py::arg("vnet"), py::arg("yaml"))
      .classmethod("discoverSubnetAssociation", &discoverSubnetAssociation, py::arg("rtb"), py::arg("assocs"))
      .classmethod("isMainRtb", &isMainRtb, py::arg("vnet"), py::arg("rtb"))
      .classmethod("discoverHopSheet", &discoverHopSheet, py::arg("network_client"), py::arg("revert"),
                   py::arg("vnet"), py::arg("rtb_target_rtb_map"), py::kw_only(), py::arg("tables") = py::none(),
                   py::arg("replaced_ids") = py::none())
      .classmethod("checkStagedTables", &checkStagedTables, py::arg("yaml"), py::arg("network_client"),
                   py::arg("vnet"), py::arg("rtb_target_rtb_map"), py::kw_only(), py::arg("tables") = py::none())
      .classmethod("updateSubnetAssociation", &updateSubnetAssociation, py::arg("yaml"), py::arg("revert"),
                   py::arg("network_client"), py::arg("vnet"), py::arg("rtb_target_rtb_map"), py::kw_only(),
                   py::arg("replaced_ids") = py::none(), py::arg("beforeMove") = py::none(),
                   py::arg("original_ids") = py::none(), py::arg("notBack") = py::none())
      .classmethod("setDisableAllHopSheetPropagationInVnet", &setDisableAllHopSheetPropagationInVnet,
                   py::arg("args"), py::arg("network_client"), py::arg("vnet"), py::arg("stagedUdrLst"),
                   py::arg("rtb_target_rtb_map"), py::arg("disableFlag"))
      .classmethod("setDisableHopSheetPropagation", &setDisableHopSheetPropagation, py::arg("network_client"),
                   py::arg("vnet"), py::arg("rtbName"), py::arg("disableFlag"))
      .classmethod("restoreHopSheetPropagationInVnet", &restoreHopSheetPropagationInVnet, py::arg("network_client"),
                   py::arg("rtbPropList"))
      .classmethod("getResources", &getResources, py::arg("strQuery"), py::arg("cred"))
      .attr("VPN", py::str("Vpn"))
      .attr("ER", py::str("ExpressRoute"))
      .classmethod("isVnetWithVng", &isVnetWithVng, py::arg("cred"), py::arg("vnet"), py::arg("vngType"))
      .classmethod("deduceGwName", &deduceGwName, py::arg("vpcAid2GwNameMap"), py::arg("vpcId"), py::arg("vpcName"),
                   py::arg("accountId"))
      .attr("region", regionTable())
      .classmethod("deduceGwNameWithSubnetCidr", &deduceGwNameWithSubnetCidr, py::arg("regionId"), py::arg("cidr"))
      .classmethod("deduceTransitNameWithRegion", &deduceTransitNameWithRegion, py::arg("regionId"))
      .classmethod("disableUseRemoteGwInPeering", &disableUseRemoteGwInPeering, py::arg("subscriptionId"),
                   py::arg("local_network_client"), py::arg("vnet"), py::arg("exclude") = py::none(),
                   py::arg("beforeChange") = py::none(), py::arg("unread") = py::none())
      .classmethod("restoreUseRemoteGwInPeering", &restoreUseRemoteGwInPeering, py::arg("local_network_client"),
                   py::arg("peeringPropList"))
      .classmethod("deleteVnetLock", &deleteVnetLock, py::arg("cred"), py::arg("vnet"), py::kw_only(),
                   py::arg("checkOnly") = false, py::arg("needed") = true)
      .classmethod("getTransitVnet", &getTransitVnet, py::arg("api_endpoint_url") = "", py::arg("CID") = "",
                   py::arg("gw_name") = "", py::kw_only(), py::arg("needed") = true)
      .build(m);
}
