// Azure helpers of the legacy utilities and the stage command.
#include "ktpy.hpp"

namespace {

py::object get_ad_cs_credential(py::args, py::kwargs) {
  throw py::value_error("Azure service-principal credentials are not available in this build");
}

}  // namespace

PYBIND11_MODULE(arm_utils, m) {
  kt::Module::init(m);
  m.def("get_ad_cs_credential", &get_ad_cs_credential);
}
