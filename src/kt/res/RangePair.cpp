// The two CIDR lists of one VPC: those the input allows the migration to use,
// and every associated block (for SNAT).
#include "ktpy.hpp"

namespace {

void init(py::object self) {
  self.attr("vpc_cidr") = py::list();
  self.attr("vpc_cidr_for_snat") = py::list();
}

py::object getVpcCidrsForSnat(py::object self) { return self.attr("vpc_cidr_for_snat"); }
void setVpcCidrsForSnat(py::object self, py::object cidrList) { self.attr("vpc_cidr_for_snat") = cidrList; }
py::object getVpcCidrs(py::object self) { return self.attr("vpc_cidr"); }
void setVpcCidrs(py::object self, py::object cidrList) { self.attr("vpc_cidr") = cidrList; }

}  // namespace

PYBIND11_MODULE(RangePair, m) {
  kt::Module::init(m);
  m.attr("CIDRList") = kt::import("kt.core.config").attr("CIDRList");
  kt::ClassBuilder("RangePair", py::tuple(), "The CIDR lists of one VPC.")
      .method("__init__", &init)
      .method("getVpcCidrsForSnat", &getVpcCidrsForSnat)
      .method("setVpcCidrsForSnat", &setVpcCidrsForSnat, py::arg("cidrList"))
      .method("getVpcCidrs", &getVpcCidrs)
      .method("setVpcCidrs", &setVpcCidrs, py::arg("cidrList"))
      .build(m);
}
