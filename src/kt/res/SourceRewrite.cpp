// One SNAT policy rule of a spoke gateway, handed over as a map.
#include "ktpy.hpp"

namespace {

void init(py::object self, py::object connection, py::object dst_ip, py::object dst_port, py::object exclude_rtb,
          py::object interface, py::object mark, py::object new_src_ip, py::object new_src_port,
          py::object protocol, py::object src_ip, py::object src_port, py::object apply_route_entry) {
  self.attr("connection") = connection;
  self.attr("dst_ip") = dst_ip;
  self.attr("dst_port") = dst_port;
  self.attr("exclude_rtb") = exclude_rtb;
  self.attr("interface") = interface;
  self.attr("mark") = mark;
  self.attr("new_src_ip") = new_src_ip;
  self.attr("new_src_port") = new_src_port;
  self.attr("protocol") = protocol;
  self.attr("src_ip") = src_ip;
  self.attr("src_port") = src_port;
  // Only the exact text "true" turns the rule's route entry on.
  self.attr("apply_route_entry") =
      py::bool_(py::isinstance<py::str>(apply_route_entry) && apply_route_entry.cast<std::string>() == "true");
}

// The record's own attribute map: changing it changes the record.
py::object getPolicyInDict(py::object self) { return self.attr("__dict__"); }

}  // namespace

PYBIND11_MODULE(SourceRewrite, m) {
  kt::Module::init(m);
  py::str e("");
  kt::ClassBuilder("SourceRewrite", py::tuple(), "One SNAT policy rule.")
      .method("__init__", &init, py::arg("connection") = e, py::arg("dst_ip") = e, py::arg("dst_port") = e,
              py::arg("exclude_rtb") = e, py::arg("interface") = e, py::arg("mark") = e,
              py::arg("new_src_ip") = e, py::arg("new_src_port") = e, py::arg("protocol") = e,
              py::arg("src_ip") = e, py::arg("src_port") = e, py::arg("apply_route_entry") = py::str("false"))
      .method("getPolicyInDict", &getPolicyInDict)
      .build(m);
}
