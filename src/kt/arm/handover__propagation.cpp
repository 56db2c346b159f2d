// Gateway route propagation on the staged route tables, VNet gateways found
// through the Resource Graph, and the gateway names of a region.
#include "handover__internal.hpp"

namespace kt::cov {

namespace {

// A route table read or update failed: a table that does not exist is an
// INFO alert; any other failure is an error with its text.
void report_table_failure(const py::error_already_set& e, const std::string& rtbName) {
  // Nothing is rethrown from here, so callers carry on after a failed table: the setter returns
  // None and the restore loop moves to its next record.
  if (e.matches(self.use("ResourceNotFoundError"))) {
    logger.info("  **Alert** " + rtbName + " not found");
    logger.debug("  **Alert** " + kt::arm::error_text(e));
  } else {
    logger.error("  **Error** " + rtbName + ": " + kt::arm::error_text(e));
  }
}

std::string propagation_line(bool disable, const std::string& rtbName) {
  return std::string(disable ? "  disable" : "  enable") + " propagate-gateway-route in " + rtbName;
}

}  // namespace

// The staged "-main-1" and "-main-2" tables are handled first, then the tables of the map. The
// result holds one record for each table that was switched; a table already in the wanted state,
// or one whose read or update failed, yields None and is left out.
// restoreHopSheetPropagationInVnet reads records of this shape.
py::list setDisableAllHopSheetPropagationInVnet(py::object cls, py::object args, py::object network_client,
                                               py::object vnet, py::object stagedUdrLst,
                                               py::object rtb_target_rtb_map, py::object disableFlag) {
  const bool disable = kt::arm::truthy(disableFlag);
  logger.info(disable ? "- Disable propagate-gateway-route in UDR route table"
                      : "- Enable propagate-gateway-route in UDR route table");
  py::list changed;
  const std::string rg = kt::str(resource_group(vnet.attr("id")));
  const std::string vnetName = kt::str(vnet.attr("name"));
  auto apply = [&](py::object table) {
    py::object record = cls.attr("setDisableHopSheetPropagation")(network_client, vnet, table, disableFlag);
    if (!record.is_none()) changed.append(record);
  };
  // A staged main table is found in the list whatever the case of its name.
  for (const char* suffix : {"-main-1", "-main-2"}) {
    // Staged entries have the form "name:resource group". For a VNet "hub" in group "net" the
    // first pass looks for "hub-main-1:net" and the second for "hub-main-2:net".
    const std::string wanted = vnetName + suffix + ":" + rg;
    for (py::handle entry : stagedUdrLst) {
      if (!kt::arm::same_name(entry, py::str(wanted))) continue;
      const std::string text = kt::str(entry);
      // The table name is taken from the list entry, not from the wanted text, so its own spelling
      // reaches Azure. The cut at the last colon turns "Hub-Main-1:net" into "Hub-Main-1"; the
      // setter works out the group again from the VNet id.
      apply(py::str(text.substr(0, text.rfind(':'))));
      break;
    }
  }
  // The map leads from an original table to its replacement. Without revert the replacement is
  // switched, with revert the original key.
  const bool forward = is_false(args.attr("revert"));
  for (py::handle key : rtb_target_rtb_map) {
    apply(forward ? py::object(rtb_target_rtb_map[key]) : py::reinterpret_borrow<py::object>(key));
  }
  return changed;
}

// Reads the table, changes the one property and sends the whole object back, because the Azure
// call replaces the resource and a partial object would drop its routes and tags. The table is
// looked up in the resource group of the VNet.
py::object setDisableHopSheetPropagation(py::object cls, py::object network_client, py::object vnet,
                                         py::object rtbName, py::object disableFlag) {
  py::object rg = resource_group(vnet.attr("id"));
  const std::string name = kt::str(rtbName);
  try {
    py::object routeTables = network_client.attr("route_tables");
    py::object table = routeTables.attr("get")(rg, rtbName);
    py::object current = table.attr("disable_bgp_route_propagation");
    // None means the service reported no value, so it is never taken as already matching and the
    // table is updated even when the flag is false.
    if (!current.is_none() && kt::arm::eq(current, disableFlag)) return py::none();
    table.attr("disable_bgp_route_propagation") = disableFlag;
    logger.info(propagation_line(kt::arm::truthy(disableFlag), name));
    // The update is waited for: one that ends Failed leaves the table as it
    // was and is reported like any other failure.
    if (!dry_run(cls)) routeTables.attr("begin_create_or_update")(rg, rtbName, table).attr("result")();
    py::dict record;
    record["vnet"] = vnet.attr("name");
    record["resource_group"] = rg;
    record["route_table_name"] = rtbName;
    // The record carries the opposite of the value just set: after a disable it holds False. A dry
    // run skips the update but still logs and returns the record.
    record["disable_bgp_route_propagation"] = py::bool_(!kt::arm::truthy(disableFlag));
    return record;
  } catch (py::error_already_set& e) {
    // What kt::is_exception does not accept is passed on, so it is not logged as a table failure.
    if (!kt::is_exception(e)) throw;
    report_table_failure(e, name);
    return py::none();
  }
}

// Each record is handled in its own try block, so one missing or failing table does not keep the
// later ones from being processed. Only the resource group and the table name are read from a
// record; the VNet is not needed.
void restoreHopSheetPropagationInVnet(py::object cls, py::object network_client, py::object rtbPropList) {
  logger.info("- Restore propagate-gateway-route in UDR route table");
  for (py::handle record : rtbPropList) {
    py::object rg = record[py::str("resource_group")];
    py::object rtbName = record[py::str("route_table_name")];
    const std::string name = kt::str(rtbName);
    try {
      py::object routeTables = network_client.attr("route_tables");
      py::object table = routeTables.attr("get")(rg, rtbName);
      table.attr("disable_bgp_route_propagation") = py::bool_(false);
      logger.info(propagation_line(false, name));
      // Waiting for the result makes a failed update raise inside the try block, where it can be
      // reported under this table's name.
      if (!dry_run(cls)) routeTables.attr("begin_create_or_update")(rg, rtbName, table).attr("result")();
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      report_table_failure(e, name);
    }
  }
}

// The query runs with the credential's subscription id, so the credential passed in decides which
// subscription is searched.
py::object getResources(py::object /*cls*/, py::object strQuery, py::object cred) {
  py::object graph = self.use("arg");
  py::object client = kt::arm::resourcegraph_client(cred.attr("getCSC")(), graph.attr("ResourceGraphClient"));
  return kt::arm::graph_query(graph, client, cred.attr("getSubId")(), strQuery);
}

// A gateway is tied to its VNet through the subnet of its IP configuration, which Azure requires
// to be named GatewaySubnet. The id comparison uses =~ because Azure ids may differ in case. A
// gateway with several IP configurations can give several rows, which does no harm since one
// matching row settles the answer.
bool isVnetWithVng(py::object cls, py::object cred, py::object vnet, py::object vngType) {
  const std::string subnetId = kt::str(vnet.attr("id")) + "/subnets/GatewaySubnet";
  const std::string query =
      "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile"
      " | mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ " +
      kt::arm::kql_string(subnetId) + " | project properties.gatewayType";
  py::object answer = cls.attr("getResources")(query, cred);
  const std::string vnetName = kt::str(vnet.attr("name"));
  // Having no gateway and having one of another type both return false; only the log line tells
  // them apart.
  if (kt::arm::eq(answer.attr("total_records"), py::int_(0))) {
    logger.info("- vnet " + vnetName + " has no VNG");
    return false;
  }
  for (py::handle row : answer.attr("data")) {
    // Resource Graph names the projected column with an underscore in place of the dot, hence this
    // key. A row without it is passed over.
    if (row.contains("properties_gatewayType") && kt::arm::eq(row[py::str("properties_gatewayType")], vngType)) {
      logger.info("- vnet " + vnetName + " has VNG - " + kt::str(vngType));
      return true;
    }
  }
  logger.info("- vnet " + vnetName + " has VNG but NOT type " + kt::str(vngType));
  return false;
}

// ------------------------------------------------------------ gateway names

py::object deduceGwName(py::object /*cls*/, py::object vpcAid2GwNameMap, py::object vpcId, py::object vpcName,
                        py::object accountId) {
  // A known name is found under "vpcId-accountId" and wins over the built one. Without an entry,
  // name "web" and account "42" give "web-42-gw".
  py::str key(kt::str(vpcId) + "-" + kt::str(accountId));
  if (vpcAid2GwNameMap.contains(key)) return vpcAid2GwNameMap[key];
  return py::str(kt::str(vpcName) + "-" + kt::str(accountId) + "-gw");
}

py::object regionTable() {
  py::dict region;
  for (auto [name, abbreviation] : std::initializer_list<std::pair<const char*, const char*>>{
           {"eastus", "use"},
           {"centralus", "usc"},
           {"westus", "usw"},
           {"westus2", "usw2"},
           {"northeurope", "eun"},
           {"westeurope", "euw"},
           {"southeastasia", "asse"},
           {"japaneast", "jae"},
           {"chinaeast2", "che2"},
           {"chinanorth2", "chn2"}}) {
    region[name] = abbreviation;
  }
  return region;
}

std::string deduceGwNameWithSubnetCidr(py::object cls, py::object regionId, py::object cidr) {
  std::string address = kt::str(cidr);
  // Without a slash, find returns npos and the whole text is kept.
  address = address.substr(0, address.find('/'));
  std::string name = "azu-" + kt::str(cls.attr("region")[regionId]) + "-";
  py::list parts = py::str(address).attr("split")(".");
  py::object builtins = kt::import("builtins");
  // A text with fewer than four parts raises IndexError, and a part that is no number raises
  // ValueError; neither is caught here.
  for (int i = 0; i < 4; ++i) {
    py::object octet = builtins.attr("int")(parts.attr("__getitem__")(i));
    name += builtins.attr("format")(octet, "02x").cast<std::string>();
  }
  return name + "-gw";
}

// The name depends on the region alone, so each call for one region gives the same text, such as
// "azu-use-transit-gw". A region without an abbreviation raises.
std::string deduceTransitNameWithRegion(py::object cls, py::object regionId) {
  return "azu-" + kt::str(cls.attr("region")[regionId]) + "-transit-gw";
}

}  // namespace kt::cov
