// The region listings: every transit, VPN, internet and NAT gateway, VPC
// endpoint and peering connection of a region, one log line each, from one
// describe call without paging.
#include <functional>

#include "inventory__parts.hpp"

namespace kt_inventory {
namespace {

using ItemLine = std::function<std::string(py::handle)>;

// The describe method is fetched from the client by its Python name at run time and called without
// arguments, so no filter narrows the result. The callers supply the reply key and a function that
// turns one item into text. A Python error from the call or from a missing key passes through to
// the caller.
void list_region(py::object ec2_client, const char* call, const char* listKey, const std::string& heading,
                 const std::string& none, const ItemLine& line) {
  log().info(heading);
  py::object items = ec2_client.attr(call)()[listKey];
  if (py::len(items) == 0) {
    log().info(none);
    return;
  }
  // Each line is logged as soon as it is built, so an item that raises leaves the lines before it
  // in the log.
  for (auto item : items) log().info("  " + line(item));
}

// Strict lookup: a missing key raises KeyError instead of giving an empty text.
std::string s(py::handle map, const char* key) { return kt::str(map[key]); }

}  // namespace

void discoverTgw(py::object /*cls*/, py::object ec2_client) {
  list_region(ec2_client, "describe_transit_gateways", "TransitGateways", "- Discover TGW", "  no TGW found",
              [](py::handle i) { return s(i, "TransitGatewayId"); });
}

void discoverVgw(py::object /*cls*/, py::object ec2_client) {
  list_region(ec2_client, "describe_vpn_gateways", "VpnGateways", "- Discover VGW", "  no VGW found",
              [](py::handle i) { return s(i, "VpnGatewayId"); });
}

void discoverIgw(py::object /*cls*/, py::object ec2_client) {
  list_region(ec2_client, "describe_internet_gateways", "InternetGateways", "- Discover IGW", "  no IGW found",
              [](py::handle i) {
                // A detached gateway has an empty list here, so the length is tested before
                // element 0 is read. One entry is enough, since an internet gateway attaches to at
                // most one VPC.
                py::object attachments = i["Attachments"];
                if (py::len(attachments) > 0)
                  return s(i, "InternetGatewayId") + " in " + s(attachments[py::int_(0)], "VpcId");
                return s(i, "InternetGatewayId") + " not attached";
              });
}

void discoverNatGw(py::object /*cls*/, py::object ec2_client) {
  list_region(ec2_client, "describe_nat_gateways", "NatGateways", "- Discover NAT gateway", "  no NAT Gateway found",
              [](py::handle i) { return s(i, "NatGatewayId") + " in " + s(i, "VpcId") + "/" + s(i, "SubnetId"); });
}

void discoverEndpoint(py::object /*cls*/, py::object ec2_client) {
  list_region(ec2_client, "describe_vpc_endpoints", "VpcEndpoints", "- Discover Endpoint", "  no Endpoint found",
              [](py::handle i) {
                return s(i, "VpcEndpointId") + " (" + s(i, "VpcId") + "/" + s(i, "ServiceName") + ")";
              });
}

void discoverPeering(py::object /*cls*/, py::object ec2_client) {
  list_region(ec2_client, "describe_vpc_peering_connections", "VpcPeeringConnections", "- Discover Peering",
              "  no Peering found", [](py::handle i) {
                py::object req = i["RequesterVpcInfo"];
                py::object acc = i["AccepterVpcInfo"];
                // Requester first, then accepter, each as owner/region/VPC, then the status text,
                // for example 111/us-east-1/vpc-a 222/eu-west-1/vpc-b Active.
                return s(req, "OwnerId") + "/" + s(req, "Region") + "/" + s(req, "VpcId") + " " + s(acc, "OwnerId") +
                       "/" + s(acc, "Region") + "/" + s(acc, "VpcId") + " " + s(i["Status"], "Message");
              });
}

}  // namespace kt_inventory
