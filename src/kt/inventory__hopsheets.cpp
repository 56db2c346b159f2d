// Route-table discovery of one VPC: every route table becomes a HopSheet model
// carrying the routes with a usable next hop; each table's routes are printed
// as a small table, the routes and tables that stand in the way of a
// migration are alerted, and the tables the migration takes over are added
// to the VPC's route-table collection. A copy summary closes the report.
#include <vector>

#include "inventory__parts.hpp"

namespace kt_inventory {
namespace {

// The next-hop fields of a route, tried in this order. A route through an
// instance names the instance's interface too while EC2 knows it; the
// instance id alone comes last, so that such a route is copied by its
// interface and only a route with the instance alone gets the instance lines.
const char* const kNextHopFields[] = {"GatewayId", "TransitGatewayId", "VpcPeeringConnectionId", "NatGatewayId",
                                      "NetworkInterfaceId", "InstanceId"};

const size_t kMaxRouteTables = 99;   // more tables than this are alerted
const long kMaxStaticRoutes = 35;    // more static routes than this are alerted

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A present, non-empty text field of a route record.
std::optional<std::string> text_field(py::handle route, const char* key) {
  py::object value = get(route, key);
  if (value.is_none()) return std::nullopt;
  std::string s = kt::str(value);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> next_hop(py::handle route) {
  for (const char* key : kNextHopFields)
    if (auto value = text_field(route, key)) return value;
  return std::nullopt;
}

std::string origin_column(const std::string& origin) {
  if (origin == "CreateRouteTable") return "auto";
  if (origin == "CreateRoute") return "manual";
  if (origin == "EnableVgwRoutePropagation") return "VGW";
  return origin;
}

std::string text_or_empty(py::handle route, const char* key) {
  py::object value = get(route, key);
  return value.is_none() ? std::string() : kt::str(value);
}

// One line of the printed route table.
std::string route_line(py::handle route, const std::string& nhop) {
  py::object prefixList = get(route, "DestinationPrefixListId");
  if (!prefixList.is_none()) return "  " + field(kt::str(prefixList), 25) + field(nhop, 30) + "manual";
  if (auto ipv6 = text_field(route, "DestinationIpv6CidrBlock"))
    return "  " + text_or_empty(route, "Origin") + " - " + *ipv6 + " - " + nhop;
  return "  " + field(text_or_empty(route, "DestinationCidrBlock"), 25) + field(nhop, 30) +
         origin_column(text_or_empty(route, "Origin"));
}

// The destination as an IP network, or None when it does not parse (a
// prefix-list id).
py::object parse_destination(py::object dest) {
  try {
    return ip_network(dest);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return py::none();
  }
}

bool truth(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

// What the association discovery answers: exactly three values.
std::vector<py::object> three_values(py::object result) {
  py::sequence seq = py::reinterpret_borrow<py::sequence>(py::tuple(result));
  if (py::len(seq) != 3)
    kt::raise(PyExc_ValueError, "expected 3 values from discoverSubnetAssociations, got " + std::to_string(py::len(seq)));
  return {seq[0], seq[1], seq[2]};
}

struct TableWalk {
  py::object cls;
  py::object ec2_client;
  py::object hopSheets;
  py::object attachmentSubnets;
  py::object yamlObj;
  bool egress = false;  // the option map's enable_spoke_egress, read per table
};

// Takes one route record of a table through the next-hop choice, the printed
// line, the copy and the route checks.
void walk_route(const TableWalk& w, py::object hopSheet, const std::string& rtbId, py::handle route,
                long& localRouteCount) {
  auto nhop = next_hop(route);
  if (!nhop) {
    log().error("**Error** unsupported " + kt::str(route) + " - NOT copied");
    return;
  }
  log().info(route_line(route, *nhop));

  if (starts_with(*nhop, "i-")) {
    log().error("  **Error** Route " + text_or_empty(route, "DestinationCidrBlock") + " to " + *nhop +
                " will NOT be copied during migration as the instance next-hop has been depreciated by AWS.");
    log().error("            Please change the route to the instance ENI and run the discovery one more time");
    return;
  }

  py::object routeObj = self.use("Route")(route, *nhop);
  py::object dest = routeObj.attr("getDest")();
  py::object network = parse_destination(dest);
  const std::string destText = kt::str(dest);
  const std::string where = " to " + *nhop + " in " + rtbId;

  // Every route reaches the model: the table's classification (public, with
  // RFC1918 routes, reaching the internal network) counts the routes that the
  // new table leaves out too, and the model keeps those out of the copy.
  hopSheet.attr("add")(routeObj);

  if (network.is_none()) {
    // A prefix-list destination: none of the network checks applies.
    if (starts_with(*nhop, "vpce-")) log().warning("  **Alert** unexpected route " + destText + where);
    return;
  }
  if (*nhop == "local") {
    ++localRouteCount;
    return;
  }
  if (network.attr("version").cast<int>() == 6) {
    log().warning("  **Alert** unexpected IPv6 route detected " + destText + where + " - NOT copied");
    return;
  }
  const std::string state = text_or_empty(route, "State");
  if (state != "active") {
    log().warning("  **Alert** Inactive route (" + state + ") " + destText + where + " - NOT copied");
    return;
  }

  if (starts_with(*nhop, "tgw-") && !w.hopSheets.attr("getTgwList")().contains(py::str(*nhop))) {
    log().warning("  **Alert** route " + destText + " to unexpected " + *nhop + " in " + rtbId);
    return;
  }
  if (truth(hopSheet.attr("isRfc1918ExactMatch")(dest))) return;
  if (w.egress && starts_with(kt::str(routeObj.attr("target")), "nat-")) {
    log().info("  EGRESS enabled - Skipped RFC routes to " + *nhop);
    return;
  }
  if (w.egress && truth(hopSheet.attr("isQuadZeroNonIgw")(routeObj.attr("dest"), routeObj.attr("target")))) {
    log().info("  EGRESS enabled - Skipped quad zero route to " + *nhop);
    return;
  }
  if (destText == "0.0.0.0/0" && starts_with(*nhop, "igw-")) return;
  if (truth(hopSheet.attr("isRfc1918")(network))) {
    log().warning("  **Alert** unexpected private IP " + destText + where);
    return;
  }
  if (!truth(hopSheet.attr("isInExpectedCidrRange")(dest)))
    log().warning("  **Alert** unexpected public IP " + destText + where);
}

// Discovers one table; returns its summary entry.
std::string walk_table(TableWalk w, py::handle rtb) {
  const std::string rtbId = kt::str(rtb.attr("id"));
  auto counts = three_values(
      w.cls.attr("discoverSubnetAssociations")(w.hopSheets, rtb, w.attachmentSubnets));
  const bool isMainRTB = truth(counts[0]);
  const long orgAssociationAccount = counts[1].cast<long>();
  const long subnetAssociationCount = counts[2].cast<long>();

  log().info("- Discover route(s) for " + rtbId);
  py::object hopSheet = self.use("HopSheet")(rtb.attr("id"), rtb.attr("tags"));
  hopSheet.attr("addAdditonalTags")(w.yamlObj["route_table_tags"]);
  hopSheet.attr("addFilters")(w.hopSheets.attr("getFilterCidrs")());
  hopSheet.attr("addExpectedCidrs")(w.hopSheets.attr("getExpectedCidrs")());
  hopSheet.attr("addKnownTgwId")(w.hopSheets.attr("getTgwId")());
  w.egress = truth(w.yamlObj["enable_spoke_egress"]);
  if (w.egress) hopSheet.attr("setEnableEgress")();
  hopSheet.attr("setMain")(py::bool_(isMainRTB));
  if (isMainRTB) w.hopSheets.attr("setMainHopSheet")(rtb.attr("id"));

  py::list ids;
  ids.append(rtb.attr("id"));
  py::object reply = w.ec2_client.attr("describe_route_tables")(py::arg("RouteTableIds") = ids);
  py::list routes(reply["RouteTables"][py::int_(0)]["Routes"]);

  const std::string rule = "  " + std::string(63, '.');
  log().info(rule);
  log().info("  " + field("Prefix", 25) + field("Next-hop", 30) + "Origin");
  log().info(rule);

  long localRouteCount = 0;
  for (auto route : routes) walk_route(w, hopSheet, rtbId, route, localRouteCount);

  // Table checks.
  if (static_cast<long>(py::len(routes)) == localRouteCount) log().warning("  **Alert** empty route table " + rtbId);
  const bool isPublic = truth(hopSheet.attr("isPublic")());
  if (isPublic && truth(hopSheet.attr("hasRfc1918Route")()))
    log().warning("  **Alert** " + rtbId + " is associated to an IGW and has RFC1918 routes");
  const std::string tableType = isPublic ? "Public" : "Private";
  py::object staticRoutes = hopSheet.attr("staticRouteCount");
  if (staticRoutes.cast<long>() > kMaxStaticRoutes)
    log().warning("  **Alert** " + rtbId + " (" + tableType + ") has " + kt::str(staticRoutes) + " (> 35) static routes");
  else
    log().info("  " + rtbId + " (" + tableType + ") has " + kt::str(staticRoutes) + " static routes");
  std::string summary = rtbId + " copied";

  // Take-over.
  auto internal = [&] { return truth(hopSheet.attr("isAccessInternalNetwork")()); };
  auto not_managed = [&] { py::setattr(hopSheet, "ctrl_managed", py::bool_(false)); };
  auto skip = [&](const std::string& reason) {
    summary = rtbId + reason;
    log().warning("  **Alert** " + rtbId + reason);
  };
  if (isMainRTB) {
    if (!internal()) not_managed();
    w.hopSheets.attr("add")(hopSheet);
  } else if (subnetAssociationCount == 0 && orgAssociationAccount == 0) {
    skip(" has no subnet associations (skipped)");
  } else if (subnetAssociationCount == 0) {
    skip(" associated ONLY to tgw VPC attachment subnet(s) (skipped)");
  } else if (isPublic && internal()) {
    w.hopSheets.attr("add")(hopSheet);
  } else if (isPublic) {
    not_managed();
    w.hopSheets.attr("add")(hopSheet);
  } else if (subnetAssociationCount > 0) {
    if (!internal()) not_managed();
    w.hopSheets.attr("add")(hopSheet);
  } else {
    skip(" unknown reason (skipped)");
  }
  return summary;
}

}  // namespace

void discoverHopSheets(py::object cls, py::object ec2_client, py::object vpc, py::object /*vpc_cidrs*/,
                       py::object hopSheets, py::object attachmentSubnets, py::object yamlObj) {
  const std::string vpcId = kt::str(vpc.attr("id"));
  log().info("- Check Route Tables for " + vpcId);
  py::list tables(vpc.attr("route_tables").attr("all")());

  for (auto rtb : tables) log().info("  " + kt::str(rtb.attr("id")));
  const size_t count = py::len(tables);
  if (count > kMaxRouteTables) {
    py::object alerts = cls.attr("vpcHopSheetALert");
    py::object region = cls.attr("region");
    if (alerts.contains(region)) {
      alerts[region].attr("append")(vpc.attr("id"));
    } else {
      py::list ids;
      ids.append(vpc.attr("id"));
      alerts[region] = ids;
    }
    log().warning("  **Alert** " + vpcId + " has " + std::to_string(count) + " route table(s)");
  } else {
    log().debug("  " + vpcId + " has " + std::to_string(count) + " route table(s)");
  }

  const TableWalk walk{cls, ec2_client, hopSheets, attachmentSubnets, yamlObj};
  std::vector<std::string> summary;
  for (auto rtb : tables) summary.push_back(walk_table(walk, rtb));

  log().info("- Route table copy summary for " + vpcId);
  for (const std::string& line : summary) log().info("  " + line);
}

}  // namespace kt_inventory
