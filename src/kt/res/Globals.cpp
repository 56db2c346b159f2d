// The AWS modules read the account folders from this module; it serves the
// very class that the account set-up fills.
#include "ktpy.hpp"

PYBIND11_MODULE(Globals, m) {
  kt::Module::init(m);
  m.attr("Globals") = kt::import("kt.arm.res.Globals").attr("Globals");
}
