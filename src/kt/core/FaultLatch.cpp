// Log handler that turns any record it receives (the dictionary gives it level
// ERROR) into the failing exit status 40.
#include "ktpy.hpp"

namespace {

kt::Module self;

void init(py::object obj, py::kwargs kwargs) {
  self.use("Handler").attr("__init__")(obj, **kwargs);
}

void emit(py::object, py::object /*record*/) {
  py::object runmark = self.use("Runmark")();
  runmark.attr("setStatus")(self.use("logging").attr("ERROR"));
}

}  // namespace

PYBIND11_MODULE(FaultLatch, m) {
  self = kt::Module::init(m);
  py::module_ logging = kt::import("logging");
  m.attr("logging") = logging;
  m.attr("Handler") = logging.attr("Handler");
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");

  kt::ClassBuilder("FaultLatch", py::make_tuple(logging.attr("Handler")),
                   "An handler for handling logging.ERROR or above.\n"
                   "When an Error (or above) is logged, set Runmark to return\n"
                   "a non-zero (FAIL) application exit code.")
      .method("__init__", &init)
      .method("emit", &emit, py::arg("record"))
      .build(m);
}
