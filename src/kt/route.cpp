// The model of one route of an AWS route table: destination and next hop,
// each with the aws_route argument that carries it, rendered as one entry of
// a table's routes in the route-table variable.
#include "ktpy.hpp"

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A field of the route record, none when absent or empty.
py::object field(py::object record, const char* key) {
  py::object value = record.attr("get")(key);
  if (value.is_none() || !kt::str(value).size()) return py::none();
  return value;
}

// The aws_route argument of a next hop found by its id alone.
const char* targetTypeByPrefix(const std::string& id) {
  if (startsWith(id, "tgw-")) return "transit_gateway_id";
  if (startsWith(id, "nat-")) return "nat_gateway_id";
  if (startsWith(id, "pcx-")) return "vpc_peering_connection_id";
  if (startsWith(id, "eni-")) return "network_interface_id";
  if (startsWith(id, "vpce-")) return "vpc_endpoint_id";
  return "gateway_id";
}

void init(py::object self, py::object route, py::object nhop) {
  // Destination: a prefix list, else an IPv6 block, else the IPv4 block.
  py::object dest = py::none();
  py::object destType = py::none();
  if (!field(route, "DestinationPrefixListId").is_none()) {
    dest = route[py::str("DestinationPrefixListId")];
    destType = py::str("destination_prefix_list_id");
  } else if (!field(route, "DestinationIpv6CidrBlock").is_none()) {
    dest = route[py::str("DestinationIpv6CidrBlock")];
    destType = py::str("destination_ipv6_cidr_block");
  } else if (!field(route, "DestinationCidrBlock").is_none()) {
    dest = route[py::str("DestinationCidrBlock")];
    destType = py::str("destination_cidr_block");
  }
  // Next hop: the record's field that holds it names the argument; a gateway
  // id that is an endpoint goes to vpc_endpoint_id.
  std::string target = nhop.is_none() ? "" : kt::str(nhop);
  std::string targetType;
  static const std::pair<const char*, const char*> fields[] = {
      {"GatewayId", "gateway_id"},
      {"TransitGatewayId", "transit_gateway_id"},
      {"VpcPeeringConnectionId", "vpc_peering_connection_id"},
      {"NatGatewayId", "nat_gateway_id"},
      {"NetworkInterfaceId", "network_interface_id"},
  };
  for (const auto& f : fields) {
    py::object value = field(route, f.first);
    if (!value.is_none() && kt::str(value) == target) {
      targetType = f.second;
      break;
    }
  }
  if (targetType.empty() || (targetType == "gateway_id" && startsWith(target, "vpce-")))
    targetType = targetTypeByPrefix(target);

  self.attr("dest") = dest;
  self.attr("destType") = destType;
  self.attr("target") = nhop;
  self.attr("targetType") = py::str(targetType);
  self.attr("origin") = route.attr("get")("Origin");
  self.attr("state") = route.attr("get")("State");
}

py::object getDest(py::object self) { return self.attr("dest"); }
py::object getTarget(py::object self) { return self.attr("target"); }

py::dict toDict(py::object self) {
  py::dict d;
  d["destination"] = self.attr("dest");
  d["destination_type"] = self.attr("destType");
  d["target"] = self.attr("target");
  d["target_type"] = self.attr("targetType");
  return d;
}

void toHcl(py::object self, py::object outfile, int ident) {
  const std::string s(ident > 0 ? ident : 0, ' ');
  std::string dest = kt::hcl_string(kt::str(self.attr("dest")));
  std::string out;
  out += s + dest + " = {\n";
  out += s + "  destination = " + dest + "\n";
  out += s + "  destination_type = " + kt::hcl_string(kt::str(self.attr("destType"))) + "\n";
  out += s + "  target = " + kt::hcl_string(kt::str(self.attr("target"))) + "\n";
  out += s + "  target_type = " + kt::hcl_string(kt::str(self.attr("targetType"))) + "\n";
  out += s + "}\n";
  outfile.attr("write")(out);
}

}  // namespace

PYBIND11_MODULE(route, m) {
  kt::Module::init(m);
  kt::ClassBuilder("Route", py::tuple(), "One route of an AWS route table.")
      .method("__init__", &init, py::arg("route"), py::arg("nhop"))
      .method("getDest", &getDest)
      .method("getTarget", &getTarget)
      .method("toDict", &toDict)
      .method("toHcl", &toHcl, py::arg("outfile"), py::arg("ident") = 0)
      .build(m);
}
