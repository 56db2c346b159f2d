// The subnets of one Azure VNet, in the order added. Writes their Terraform
// text, import lines and undo-import lines by handing the stream to each
// subnet in turn.
#include "ktpy.hpp"

namespace {

void init(py::object self, py::object vnetName) {
  self.attr("publicCount") = py::int_(0);
  self.attr("privateCount") = py::int_(0);
  self.attr("subnets") = py::list();
  self.attr("vnetName") = vnetName;
}

// Every subnet counts as public: the subnet offers no test of it.
void add(py::object self, py::object subnet) {
  py::list(self.attr("subnets")).append(subnet);
  self.attr("publicCount") = py::int_(py::int_(self.attr("publicCount")).cast<long long>() + 1);
}

void each(py::object self, const char* writer, py::object outfile, py::object ident) {
  for (py::handle subnet : py::list(self.attr("subnets"))) subnet.attr(writer)(outfile, ident);
}

void toHcl(py::object self, py::object outfile, py::object ident) { each(self, "toHcl", outfile, ident); }
void toTfImport(py::object self, py::object outfile, py::object ident) { each(self, "toTfImport", outfile, ident); }
void toUndoTfimport(py::object self, py::object outfile, py::object ident) {
  each(self, "toUndoTfimport", outfile, ident);
}

}  // namespace

PYBIND11_MODULE(subnets, m) {
  kt::Module::init(m);
  py::object zero = py::int_(0);
  kt::ClassBuilder("Subnets", py::tuple(), "The subnets of one Azure VNet.")
      .method("__init__", &init, py::arg("vnetName"))
      .method("add", &add, py::arg("subnet"))
      .method("toHcl", &toHcl, py::arg("outfile"), py::arg("ident") = zero)
      .method("toTfImport", &toTfImport, py::arg("outfile"), py::arg("ident") = zero)
      .method("toUndoTfimport", &toUndoTfimport, py::arg("outfile"), py::arg("ident") = zero)
      .build(m);
}
