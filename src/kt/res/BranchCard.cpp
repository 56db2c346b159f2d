// The status of a VPC's spoke gateway: name, private address and the transit
// gateway it is attached to.
#include "ktpy.hpp"

namespace {

// Three text attributes start empty, and the two checks judge the gateway by the length of
// private_ip and transit_name alone. A None in either would raise a Python error instead of
// counting as empty. isDefined answers with a bool, while checkStatus only logs the first gap it
// meets.
void init(py::object self) {
  self.attr("transit_name") = py::str("");
  self.attr("private_ip") = py::str("");
  self.attr("gw_name") = py::str("");
  self.attr("logger") = kt::Logger(KT_MODULE_NAME).get();
}

// One field is enough: a spoke with a private address but no transit counts as defined, though
// checkStatus logs an error for it.
bool isDefined(py::object self) {
  return py::len(self.attr("private_ip")) != 0 || py::len(self.attr("transit_name")) != 0;
}

void checkStatus(py::object self) {
  py::object logger = self.attr("logger");
  std::string gw = kt::str(self.attr("gw_name"));
  if (py::len(self.attr("private_ip")) == 0) {
    logger.attr("error")(py::str("  **Error** spoke " + gw + " private_ip not found"));
  } else if (py::len(self.attr("transit_name")) == 0) {
    logger.attr("error")(py::str("  **Error** spoke " + gw + " is not attached to a transit"));
  } else {
    logger.attr("info")(py::str("  found " + kt::str(self.attr("transit_name"))));
  }
}

}  // namespace

PYBIND11_MODULE(BranchCard, m) {
  kt::Module::init(m);
  kt::ClassBuilder("Spoke", py::tuple(), "The status of a VPC's spoke gateway.")
      .method("__init__", &init)
      .method("isDefined", &isDefined)
      .method("checkStatus", &checkStatus)
      .build(m);
}
