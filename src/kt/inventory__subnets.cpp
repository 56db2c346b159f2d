// The subnets of one VPC: a route table's subnet associations, the subnet
// collection with its Quorvel CIDR checks, foreign network interfaces in the
// transit-gateway attachment subnets, and the spoke-subnet route tables.
#include "inventory__parts.hpp"
#include "keycheck.hpp"

namespace kt_inventory {
namespace {

// Keeps a list free of duplicates while preserving the order of first insertion. The py::list
// parameter refers to the caller's Python list, so the append is visible there.
void append_once(py::list list, py::handle item) {
  if (!list.contains(item)) list.append(item);
}

}  // namespace

// Returns whether this is the main table, the number of associated subnets, and the number of
// those outside the attachment subnets. A main table with subnet-a and the attachment subnet
// subnet-b gives (True, 2, 1).
py::tuple discoverSubnetAssociations(py::object /*cls*/, py::object hopSheets, py::object rtb,
                                     py::object attachmentSubnets) {
  py::object rtbId = rtb.attr("id");
  log().info("- Discover Subnet Associations (" + kt::str(rtbId) + ")");
  bool isMainRTB = false;
  py::list subnets;
  py::list filterTgwSubnets;
  py::object associations = rtb.attr("associations_attribute");
  // None is treated like an empty list: the table is reported as having no associated subnet and
  // the result is (False, 0, 0).
  if (!associations.is_none()) {
    for (auto association : associations) {
      py::object subnetId = get(association, "SubnetId");
      if (!subnetId.is_none()) {
        // Recorded before the attachment test, so hopSheets learns the table of attachment subnets
        // too; only the third count leaves them out.
        hopSheets.attr("addSubnetRtbAssociation")(subnetId, rtbId);
        subnets.append(subnetId);
        if (!attachmentSubnets.contains(subnetId)) filterTgwSubnets.append(subnetId);
        continue;
      }
      // Without a subnet: the VPC's main-table association, unless EC2 says
      // outright that it is not the main one (a gateway's edge association).
      py::object main = get(association, "Main");
      if (!main.is_none() && !py::bool_(main)) continue;
      isMainRTB = true;
      log().info("  main table");
    }
  }
  if (py::len(subnets) == 0) {
    if (!isMainRTB) log().info("  " + kt::str(rtbId) + " has no associated subnet");
  } else {
    for (auto subnetId : subnets) {
      if (attachmentSubnets.contains(subnetId))
        log().info("  " + kt::str(subnetId) + " - tgw attachment subnet (skipped)");
      else
        log().info("  " + kt::str(subnetId));
    }
  }
  return py::make_tuple(py::bool_(isMainRTB), py::int_(py::len(subnets)), py::int_(py::len(filterTgwSubnets)));
}

// Builds the collection of the VPC's subnets without the attachment subnets. The CIDR findings are
// only logged: a subnet with an overlap is still added to the result.
py::object discoverSubnets(py::object /*cls*/, py::object /*ec2_client*/, py::object vpc, py::object hopSheets,
                           py::object regionInfo, py::object attachmentSubnets, py::object yamlObj,
                           py::object args) {
  log().info("- Subnet import summary for " + kt::str(vpc.attr("id")));
  py::list all(vpc.attr("subnets").attr("all")());
  py::object subnetsObj = self.use("Subnets")(vpc.attr("id"), hopSheets);

  // The Quorvel network, parsed once at the first subnet; a value that is no
  // network is reported once and leaves the overlap test out.
  bool qvlParsed = false;
  py::object qvlNetwork = py::none();

  for (auto subnet : all) {
    const std::string subnetId = kt::str(subnet.attr("id"));
    if (!py::bool_(args.attr("discovery_only"))) {
      if (!qvlParsed) {
        // Set before parsing, so a value that fails is neither parsed again nor reported again for
        // the next subnet.
        qvlParsed = true;
        py::object qvl = yamlObj["qvl_cidr"];
        try {
          qvlNetwork = ip_network(qvl);
        } catch (py::error_already_set& e) {
          // Only errors about the value itself are turned into a log line; any other Python error
          // goes on to the caller.
          if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
          log().error("  **Error** qvl_cidr " + kt::clipped(qvl) + " is not a valid network (" + kt::clipped(e.value()) +
                      "), subnet cidr overlap check skipped");
        }
      }
      // Python equality with False, so the text "false" does not count and leaves out both the
      // overlap test and the IPv6 alert.
      if (py::object(yamlObj["add_vpc_cidr"]).equal(py::bool_(false))) {
        py::object cidr = subnet.attr("cidr_block");
        if (!cidr.is_none()) {
          if (!qvlNetwork.is_none() && py::bool_(ip_network(cidr).attr("overlaps")(qvlNetwork)))
            log().error("  **Error** existing subnet cidr " + kt::str(cidr) + " overlaps qvl_cidr " +
                        kt::str(yamlObj["qvl_cidr"]));
        } else {
          // Reached only for a subnet without an IPv4 block. The alert names the first IPv6
          // association only.
          py::object ipv6 = subnet.attr("ipv6_cidr_block_association_set");
          if (!ipv6.is_none() && py::len(ipv6) > 0)
            log().warning("  **Alert** IPv6 subnet cidr " + kt::str(ipv6[py::int_(0)]["Ipv6CidrBlock"]) +
                          " detected");
        }
      }
    }

    // This comes after the CIDR checks, so attachment subnets are checked as well, but they are
    // neither tagged nor collected.
    if (attachmentSubnets.contains(subnet.attr("id"))) {
      log().info("  " + subnetId + " - tgw attachment subnet (skipped)");
      continue;
    }
    py::object rtbId = hopSheets.attr("getRtbIdFromAssociation")(subnet.attr("id"));
    py::object table = hopSheets.attr("get")(rtbId);
    py::object subObj = self.use("Subnet")(subnet, regionInfo);
    subObj.attr("addAdditonalTags")(yamlObj["subnet_tags"]);
    subnetsObj.attr("add")(subObj);
    // The subnet is already in the collection at this point, so an unknown route table changes the
    // log line and not the result. Testing for None first also keeps isPublic from being called on
    // None.
    if (table.is_none())
      log().warning("  **Alert** " + subnetId + " route table " + kt::str(rtbId) +
                    " is not among the discovered route tables (counted as Private)");
    else if (py::bool_(table.attr("isPublic")()))
      log().info("  " + subnetId + " (Public) " + kt::str(rtbId));
    else
      log().info("  " + subnetId + " (Private) " + kt::str(rtbId));
  }
  return subnetsObj;
}

void discoverEniInSubnets(py::object /*cls*/, py::object vpc, py::object attachmentSubnets) {
  // Returning here means the filter below gets at least one subnet id.
  if (py::len(attachmentSubnets) == 0) return;
  log().info("- Discover non-TGW ENI in TGW attachment subnet(s) " + list_text(attachmentSubnets) + " for " +
             kt::str(vpc.attr("id")));
  bool found = false;
  py::object subnets = vpc.attr("subnets").attr("filter")(py::arg("SubnetIds") = attachmentSubnets);
  for (auto subnet : subnets) {
    for (auto eni : subnet.attr("network_interfaces").attr("iterator")()) {
      // The transit gateway's own interfaces are expected in these subnets; an interface of any
      // other type raises an alert, and the scan goes on to list them all.
      if (kt::str(eni.attr("interface_type")) == "transit_gateway") continue;
      log().warning("  **Alert** non-TGW ENI found in " + kt::str(subnet.attr("id")) + ": " + kt::str(eni.attr("id")));
      found = true;
    }
  }
  if (!found) log().info("  No ENI found");
}

// Works in two passes: the first finds the spoke subnets by CIDR and collects their route tables,
// the second confirms that those tables serve no other subnet. Returns the spoke subnet ids and
// the confirmed table ids.
py::tuple discoverSpokeSubnetHopsheet(py::object /*cls*/, py::object ec2_client, py::object vpc,
                                      py::object yamlObj) {
  py::list spoke_subnet;
  py::list spoke_rtb;
  py::list skipRtb;
  const std::string vpcId = kt::str(vpc.attr("id"));

  py::list parts(yamlObj["qvl_cidr"].attr("split")(","));
  if (py::len(parts) == 2 && kt::str(get(yamlObj, "hpe")) == "false" &&
      py::isinstance<py::str>(get(yamlObj, "hpe"))) {
    log().info("- Spoke subnet -> hopsheet identified");
    for (auto part : parts) {
      py::object reply = ec2_client.attr("describe_subnets")(
          py::arg("Filters") = kt::aws_filters(
              {{"cidr-block", py::reinterpret_borrow<py::object>(part)}, {"vpc-id", vpc.attr("id")}}));
      py::object found = reply["Subnets"];
      if (py::len(found) == 0) {
        log().error("   **Error subnet not found with " + kt::str(part));
        // A CIDR without a subnet does not end the run; the other CIDR is still looked up.
        continue;
      }
      for (auto subnet : found) {
        py::object subnetId = subnet["SubnetId"];
        spoke_subnet.append(subnetId);
        // This EC2 filter matches explicit associations only. A subnet that merely falls back to
        // the main table gives an empty reply and ends the run below.
        py::object tables = ec2_client.attr("describe_route_tables")(
            py::arg("Filters") = kt::aws_filters({{"association.subnet-id", subnetId}, {"vpc-id", vpc.attr("id")}}))["RouteTables"];
        if (py::len(tables) == 0) {
          log().error("  **Error " + kt::str(subnetId) + " not associated with any " + vpcId + " HopSheet");
          kt::exit(1);
        }
        for (auto table : tables)
          for (auto association : table["Associations"]) {
            // A matching table lists all its associations, including those of other subnets, so
            // the ones for this subnet are picked out.
            if (!get(association, "SubnetId").equal(subnetId)) continue;
            py::object rtbId = association["RouteTableId"];
            log().info("  " + kt::str(subnetId) + " -> " + kt::str(rtbId) + " ");
            // Both spoke subnets may share one table, which must then appear once.
            append_once(spoke_rtb, rtbId);
          }
      }
    }
  }

  for (auto rtb : vpc.attr("route_tables").attr("all")()) {
    py::object rtbId = rtb.attr("id");
    if (!spoke_rtb.contains(rtbId)) continue;
    for (auto association : rtb.attr("associations_attribute")) {
      py::object subnetId = get(association, "SubnetId");
      if (subnetId.is_none()) {
        // The main association: every subnet without its own table would
        // share the spoke table. An edge association names no subnet at all.
        py::object main = get(association, "Main");
        if (main.is_none() || !py::bool_(main)) continue;
        log().error("  **Error spoke hopsheet " + kt::str(rtbId) + " is the main hopsheet of " + vpcId);
        kt::exit(1);
      }
      // If the spoke subnets are subnet-a and subnet-b, a table serving just these two is kept,
      // while one that also serves subnet-c ends the run. A table may be appended before a later
      // association fails, but the list is returned only when all associations have passed.
      if (spoke_subnet.contains(subnetId)) {
        append_once(skipRtb, rtbId);
      } else {
        log().error("  **Error non spoke gateway subnet " + kt::str(subnetId) + " is associated with spoke hopsheet " +
                    kt::str(rtbId));
        kt::exit(1);
      }
    }
  }
  return py::make_tuple(spoke_subnet, skipRtb);
}

}  // namespace kt_inventory
