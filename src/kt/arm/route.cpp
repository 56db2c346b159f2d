// One route of an Azure route table, made from a route of the Azure network
// SDK: destination prefix, next hop and name. The route table that accepts it
// gives it its key ("route_1", ...); the route writes its own entry inside the
// table's entry of the route-table variables, as text or as a map.
#include "armtext.hpp"
#include "ktpy.hpp"
#include "shellquote.hpp"

namespace {

// The next-hop type as Azure names it: the SDK's enumeration member becomes
// its value ("VirtualAppliance"); anything else is kept as given.
py::object hop_type(py::handle value) {
  if (py::isinstance(value, kt::import("enum").attr("Enum"))) return kt::value_str(value);
  return py::reinterpret_borrow<py::object>(value);
}

void init(py::object self, py::object route) {
  if (route.is_none()) return;
  self.attr("target") = route.attr("next_hop_ip_address");
  self.attr("dest") = route.attr("address_prefix");
  self.attr("type") = hop_type(route.attr("next_hop_type"));
  self.attr("name") = route.attr("name");
}

py::object DefaultNoneRoute(py::object cls) {
  py::object route = cls();
  route.attr("target") = py::none();
  route.attr("dest") = py::str("0.0.0.0/0");
  route.attr("type") = py::str("None");
  route.attr("name") = py::str("Default");
  return route;
}

py::object getDest(py::object self) { return self.attr("dest"); }

py::dict toDict(py::object self) {
  py::dict d;
  d["destination"] = self.attr("dest");
  d["target"] = self.attr("target");
  d["type"] = hop_type(self.attr("type"));
  d["name"] = self.attr("name");
  return d;
}

// Values are HCL string literals (a missing next hop reads "None"); the key
// is bare while it is an identifier, as the table's keys "route_N" are.
void toHcl(py::object self, py::object outfile, int ident) {
  const std::string s = kt::blanks(ident);
  const std::string id = kt::value_text(self.attr("id"));
  auto value = [&](const char* label, const char* attr) {
    return s + "  " + label + " = " + kt::hcl_string(kt::value_text(self.attr(attr))) + "\n";
  };
  // Every line is made before the first is written: a route that lacks a
  // field leaves nothing of its entry in the stream.
  const std::string lines[] = {
      s + (kt::is_tf_identifier(id) ? id : kt::hcl_string(id)) + " = {\n",
      value("destination", "dest"),
      value("target", "target"),
      value("type", "type"),
      value("name", "name"),
      s + "}\n",
  };
  for (const std::string& line : lines) outfile.attr("write")(py::str(line));
}

}  // namespace

PYBIND11_MODULE(route, m) {
  kt::Module::init(m);
  kt::ClassBuilder("Route", py::tuple(), "One route of an Azure route table.")
      .method("__init__", &init, py::arg("route") = py::none())
      .classmethod("DefaultNoneRoute", &DefaultNoneRoute)
      .method("getDest", &getDest)
      .method("toDict", &toDict)
      .method("toHcl", &toHcl, py::arg("outfile"), py::arg("ident"))
      .build(m);
}
