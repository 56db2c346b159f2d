// The record of a region's transit gateway: discovered through Aws, compared
// with the one the input names for the region, and reported.
#include "ktpy.hpp"

namespace {

// Constructing the record does the whole job: it asks the Aws class for the transit gateway id,
// logs how that compares with the region's diy_tgw_id, and stores the result for getId. The
// comparison affects only the log, so the discovered id is kept even when the input names another.
// With nothing discovered, getId returns None.
kt::Module self;

void init(py::object self_, py::object ec2_client, py::object regionObj) {
  kt::Logger log(KT_MODULE_NAME);
  self_.attr("logger") = log.get();
  self_.attr("tgwId") = py::none();
  log.info("- Discover TGW");
  py::object discovered = self.use("aws").attr("getTgwId")(ec2_client);
  if (discovered.is_none()) {
    log.warning("  **Alert** no TGW found for VPCs in " + kt::str(regionObj["region"]));
  } else {
    // Read only after a successful discovery. None means the input names no gateway, which is
    // logged as plain information and not as a mismatch.
    py::object given = regionObj["diy_tgw_id"];
    if (given.is_none())
      log.info("  no given tgw, discovered " + kt::str(discovered));
    else if (given.equal(discovered))
      log.info("  given tgwId " + kt::str(given) + " matches the one discovered " + kt::str(discovered));
    else
      log.warning("  **Alert** given " + kt::str(given) + " does not match the one discovered " + kt::str(discovered));
  }
  self_.attr("tgwId") = discovered;
}

py::object getId(py::object self_) { return self_.attr("tgwId"); }

void tgwRouteCheck(py::object /*self*/) {}

}  // namespace

PYBIND11_MODULE(tgw, m) {
  self = kt::Module::init(m);
  m.attr("logging") = kt::import("logging");
  m.attr("aws") = kt::import("kt.aws").attr("Aws");
  kt::ClassBuilder("Tgw", py::tuple(), "A region's transit gateway.")
      .method("__init__", &init, py::arg("ec2_client"), py::arg("regionObj"))
      .method("getId", &getId)
      .method("tgwRouteCheck", &tgwRouteCheck)
      .build(m);
}
