// The Azure alert table: optional VNet warnings switched on by the input's
// `alert` section, and the two checks that write them.
#include "ktpy.hpp"

namespace {

const kt::Logger log_(KT_MODULE_NAME);

// Merges the `alert` section into the class's one AlertTable in place, so keys the input omits
// keep their current values and a later call builds on an earlier one. A missing section gets a
// warning; one with no value is passed over silently.
void setupAlerts(py::object cls, py::object yamlObj) {
  if (!yamlObj.attr("__contains__")("alert").cast<bool>()) {
    log_.warning("  **Alert** 'alert'");
    return;
  }
  py::object section = yamlObj["alert"];
  if (section.is_none()) return;
  py::object table = cls.attr("AlertTable");
  // Keys are lowercased to match the table's names, so `VNET_Peering` sets `vnet_peering`; values
  // are stored unconverted.
  for (auto item : py::dict(section)) table[py::str(item.first).attr("lower")()] = item.second;
}

void alertVnetNameLength(py::object cls, py::object vnetObj) {
  py::object limit = cls.attr("AlertTable")[cls.attr("VNET_NAME_LENGTH_ALERT")];
  // A limit of 0, the default, switches the check off.
  if (!py::bool_(limit > py::int_(0))) return;
  py::object name = vnetObj.attr("name");
  // The limit itself is allowed: with 24, a 24-character name passes and 25 warns.
  if (!py::bool_(py::int_(py::len(name)) > limit)) return;
  log_.warning("  **Alert** vnet name " + kt::str(name) + " has more than " + kt::str(limit) + " chars");
}

void alertVnetPeering(py::object cls, py::object vnetObj) {
  py::object on = cls.attr("AlertTable")[cls.attr("VNET_PEERING")];
  // Python equality: 1 also switches this on, the text "true" does not.
  if (!on.equal(py::bool_(true))) return;
  // The SDK leaves the list as None on a VNet without peerings.
  if (!py::bool_(vnetObj.attr("virtual_network_peerings"))) return;
  log_.warning("  **Alert** vnet peering found in " + kt::str(vnetObj.attr("name")));
}

// The checks look up their keys unguarded, so each needs its default here.
py::dict default_table() {
  py::dict table;
  table["vnet_name_length"] = py::int_(0);
  table["vnet_peering"] = py::bool_(false);
  table["vcpu_limit"] = py::bool_(false);
  return table;
}

}  // namespace

PYBIND11_MODULE(alert, m) {
  kt::Module::init(m);
  kt::ClassBuilder("Alert", py::tuple(), "The process-wide table of optional VNet warnings.")
      .attr("VNET_NAME_LENGTH_ALERT", py::str("vnet_name_length"))
      .attr("VNET_PEERING", py::str("vnet_peering"))
      .attr("VCPU_LIMIT", py::str("vcpu_limit"))
      .attr("AlertTable", default_table())
      .classmethod("setupAlerts", &setupAlerts, py::arg("yamlObj"))
      .classmethod("alertVnetNameLength", &alertVnetNameLength, py::arg("vnetObj"))
      .classmethod("alertVnetPeering", &alertVnetPeering, py::arg("vnetObj"))
      .build(m);
}
