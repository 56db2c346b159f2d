// The route-table collection of one Azure VNet: the route tables taken over,
// keyed by their identifiers, rendered as the VNet's route-table variable
// "route_tables_" + VNet name (every "." of the name written "_", as
// Terraform names allow none), the name under which the VNet's Terraform file
// declares it.
#include "armtext.hpp"
#include "ktpy.hpp"
#include "shellquote.hpp"

namespace {

std::string variable_name(py::handle self) {
  std::string name = "route_tables_" + kt::str(self.attr("vnetName"));
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

void init(py::object self, py::object vnetName) {
  self.attr("vnetName") = vnetName;
  self.attr("rTables") = py::dict();
}

py::str getVariableName(py::object self) { return py::str(variable_name(self)); }

void add(py::object self, py::object hopSheet) { self.attr("rTables")[hopSheet.attr("getId")()] = hopSheet; }

py::object get(py::object self, py::object id) {
  py::dict tables = self.attr("rTables");
  return tables.contains(id) ? py::object(tables[id]) : py::object(py::none());
}

py::dict toDict(py::object self) {
  py::dict tables;
  for (auto item : py::dict(self.attr("rTables")))
    tables[py::str("org_" + kt::str(item.first))] = item.second.attr("toDict")();
  py::dict result;
  result[getVariableName(self)] = tables;
  return result;
}

// Written whole once every table has rendered; the variable name stands
// bare, so a VNet name that makes no Terraform name is refused.
void toHcl(py::object self, py::object outfile, int ident) {
  const std::string name = variable_name(self);
  if (!kt::is_tf_identifier(name))
    kt::raise(PyExc_ValueError, "route-table variable " + kt::hcl_string(name) + " is not a Terraform name");
  const std::string s = kt::blanks(ident);
  py::object buffer = kt::import("io").attr("StringIO")();
  buffer.attr("write")(py::str(s + name + " = {\n"));
  for (auto item : py::dict(self.attr("rTables"))) item.second.attr("toHcl")(buffer, ident + 2);
  buffer.attr("write")(py::str(s + "}\n"));
  outfile.attr("write")(buffer.attr("getvalue")());
}

}  // namespace

PYBIND11_MODULE(hopsheets, m) {
  kt::Module::init(m);
  kt::ClassBuilder("HopSheets", py::tuple(), "The route-table collection of one Azure VNet.")
      .method("__init__", &init, py::arg("vnetName"))
      .method("getVariableName", &getVariableName)
      .method("add", &add, py::arg("hopSheet"))
      .method("get", &get, py::arg("id"))
      .method("toDict", &toDict)
      .method("toHcl", &toHcl, py::arg("outfile"), py::arg("ident") = 0)
      .build(m);
}
