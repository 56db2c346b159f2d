// Configuration value types shared by the AWS model.
#include "ktpy.hpp"

PYBIND11_MODULE(config, m) {
  kt::Module::init(m);
  kt::ClassBuilder("CIDRList", py::make_tuple(kt::import("builtins").attr("list")),
                   "A list of CIDR texts.")
      .build(m);
}
