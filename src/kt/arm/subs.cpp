// The route-table collections of VNets, grouped by subscription, and their
// map form: subscription id -> [{VNet name: the collection's map}, ...].
#include "ktpy.hpp"

namespace {

// Each add appends a one-key map to its subscription's list, so a VNet name added twice gives two
// entries instead of overwriting the first. The collections are stored as handed in and converted
// when toDict runs, so changes made to them in between show in its result.
void init(py::object self) { self.attr("subs") = py::dict(); }

void add(py::object self, py::object subId, py::object vnetName, py::object hopSheets) {
  py::dict subs = self.attr("subs");
  if (!subs.contains(subId)) subs[subId] = py::list();
  py::dict entry;
  entry[vnetName] = hopSheets;
  // py::list around an existing list refers to that same list, so the append reaches the stored
  // one.
  py::list(subs[subId]).append(entry);
}

py::dict toDict(py::object self) {
  py::dict result;
  for (auto sub : py::dict(self.attr("subs"))) {
    py::list vnets;
    // The list is shared with result, so the appends below fill it in place.
    result[sub.first] = vnets;
    for (py::handle entry : py::list(py::reinterpret_borrow<py::object>(sub.second))) {
      for (auto vnet : py::reinterpret_borrow<py::dict>(entry)) {
        py::dict converted;
        converted[vnet.first] = vnet.second.attr("toDict")();
        vnets.append(converted);
      }
    }
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(subs, m) {
  kt::Module::init(m);
  m.attr("HopSheets") = kt::import("kt.arm.hopsheets").attr("HopSheets");
  kt::ClassBuilder("Subscriptions", py::tuple(), "Route-table collections of VNets by subscription.")
      .method("__init__", &init)
      .method("add", &add, py::arg("subId"), py::arg("vnetName"), py::arg("hopSheets"))
      .method("toDict", &toDict)
      .build(m);
}
