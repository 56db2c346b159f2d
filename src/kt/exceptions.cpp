// The package's own error types.
//
// QuorvelException: the controller transport gave up. An ordinary Exception,
// built with the keyword `message`; its text form is that message.
#include "ktpy.hpp"

namespace {

kt::Module self;

void init(py::object obj, py::object message) {
  self.use("Exception").attr("__init__")(obj, message);
  obj.attr("message") = message;
}

py::str to_text(py::object obj) { return py::str(obj.attr("message")); }

}  // namespace

PYBIND11_MODULE(exceptions, m) {
  self = kt::Module::init(m);
  py::object base = kt::import("builtins").attr("Exception");
  m.attr("Exception") = base;
  kt::ClassBuilder("QuorvelException", py::make_tuple(base),
                   "The controller could not be reached or kept failing; `message` says how.")
      .method("__init__", &init, py::arg("message") = "")
      .method("__str__", &to_text)
      .build(m);
}
