// The answer of a route table to a route: accepted, or rejected with the
// reason.
#include "ktpy.hpp"

namespace {

void init(py::object self, py::object status, py::object message) {
  self.attr("status") = status;
  self.attr("message") = message;
}

py::object getStatus(py::object self) { return self.attr("status"); }
py::object getMessage(py::object self) { return self.attr("message"); }

}  // namespace

PYBIND11_MODULE(HopSheetVerdict, m) {
  kt::Module::init(m);
  kt::ClassBuilder("HopSheetVerdict", py::tuple(), "Whether a route table takes a route, and why not.")
      .attr("REJECT", py::bool_(false))
      .attr("ACCEPT", py::bool_(true))
      .method("__init__", &init, py::arg("status"), py::arg("message") = py::str(""))
      .method("getStatus", &getStatus)
      .method("getMessage", &getMessage)
      .build(m);
}
