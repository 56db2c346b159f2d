// The process exit status, held by one instance for the whole process.
#include "ktpy.hpp"

namespace {

py::object runmark_new(py::object cls) {
  if (!py::hasattr(cls, "instance")) {
    // Goes to object.__new__ directly, since calling cls here would re-enter this function.
    py::object inst = kt::import("builtins").attr("object").attr("__new__")(cls);
    cls.attr("instance") = inst;
    // This 0 sits on the class; getStatus falls back to it until setStatus stores a value on the
    // instance.
    cls.attr("status") = 0;
  }
  return cls.attr("instance");
}

py::object getStatus(py::object self) { return self.attr("status"); }

// The last call wins: 0 set after FaultLatch's 40 reads back as 0.
void setStatus(py::object self, py::object status) { self.attr("status") = status; }

}  // namespace

PYBIND11_MODULE(Runmark, m) {
  kt::Module::init(m);
  kt::ClassBuilder("Runmark", py::tuple(), "Singleton class for tracking the application exit code")
      .staticmethod("__new__", &runmark_new, py::arg("cls"))
      .method("getStatus", &getStatus)
      .method("setStatus", &setStatus, py::arg("status"))
      .build(m);
}
