// The subnet collection of one VPC: the subnet records in discovery order,
// each labelled with its subnet id, which is unique in any account folder and
// a Terraform identifier. Renders the subnets' blocks, import and undo lines.
#include "ktpy.hpp"

namespace {

void init(py::object self, py::object vpcId, py::object hopSheets) {
  self.attr("vpcId") = vpcId;
  self.attr("hopSheets") = hopSheets;
  self.attr("subnets") = py::list();
}

// Labels the record and marks it public when its route table (explicit, else
// the main table) is a public one the collection knows.
void add(py::object self, py::object subnet) {
  py::object id = subnet.attr("getId")();
  subnet.attr("setResourceName")(id);
  py::object hopSheets = self.attr("hopSheets");
  if (!hopSheets.is_none()) {
    py::object table = hopSheets.attr("get")(hopSheets.attr("getRtbIdFromAssociation")(id));
    if (!table.is_none() && PyObject_IsTrue(table.attr("isPublic")().ptr()) == 1) subnet.attr("setPublic")();
  }
  self.attr("subnets").attr("append")(subnet);
}

py::object getSubnets(py::object self) { return self.attr("subnets"); }

py::dict getResourceNames(py::object self) {
  py::dict names;
  for (py::handle subnet : self.attr("subnets")) names[subnet.attr("getId")()] = subnet.attr("getResourceName")();
  return names;
}

void each(py::object self, const char* renderer, py::object outfile, int ident) {
  for (py::handle subnet : self.attr("subnets")) subnet.attr(renderer)(outfile, ident);
}

void toHcl(py::object self, py::object outfile, int ident) { each(self, "toHcl", outfile, ident); }
void toTfImport(py::object self, py::object outfile, int ident) { each(self, "toTfImport", outfile, ident); }
void toUndoTfImport(py::object self, py::object outfile, int ident) { each(self, "toUndoTfImport", outfile, ident); }

}  // namespace

PYBIND11_MODULE(subnets, m) {
  kt::Module::init(m);
  kt::ClassBuilder("Subnets", py::tuple(), "The subnet records of one VPC.")
      .method("__init__", &init, py::arg("vpcId"), py::arg("hopSheets") = py::none())
      .method("add", &add, py::arg("subnet"))
      .method("getSubnets", &getSubnets)
      .method("getResourceNames", &getResourceNames)
      .method("toHcl", &toHcl, py::arg("outfile"), py::arg("ident") = 0)
      .method("toTfImport", &toTfImport, py::arg("outfile"), py::arg("ident") = 0)
      .method("toUndoTfImport", &toUndoTfImport, py::arg("outfile"), py::arg("ident") = 0)
      .build(m);
}
