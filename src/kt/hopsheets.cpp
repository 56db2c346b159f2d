// The route-table collection of one VPC: the tables taken over, the subnets'
// associations, the main table, and the settings every table of the VPC is
// configured from. Renders the tables as the VPC's route-table variable.
#include "ktpy.hpp"
#include "shellquote.hpp"

namespace {

// Holds the tables in a dict keyed by the id each one reports through getId, next to a second dict
// from subnet id to table id. A subnet is resolved in two steps: getRtbIdFromAssociation gives an
// id, falling back to the main table's, and get turns that id into the table. The state lives as
// attributes on the Python object, so the methods depend on init having run. toDict and toHcl walk
// the tables in the order they were added, skip the same spoke tables and use the same variable
// name, so both show one set of tables.
std::string variableName(py::object self) { return "route_tables_" + kt::str(self.attr("vpcId")); }

// Tables marked as spoke tables stay in the collection but are not rendered.
bool rendered(py::handle table) {
  // Compared by Python equality with True, not by truth value: 1 counts as a spoke mark, a
  // non-empty text does not.
  py::object spoke = table.attr("isSpokeRtb");
  return !spoke.equal(py::bool_(true));
}

void init(py::object self, py::object vpcId) {
  self.attr("rTables") = py::dict();
  self.attr("vpcId") = vpcId;
  // Holds explicit associations alone; a subnet missing here follows the main table.
  self.attr("association") = py::dict();
  self.attr("tgwId") = py::none();
  self.attr("filterCidrs") = py::list();
  self.attr("expectedCidrs") = py::list();
  self.attr("tgwList") = py::list();
  // Stays None until setMainHopSheet runs, and a lookup that falls back before then returns None.
  self.attr("mainHopSheetId") = py::none();
}

void setMainHopSheet(py::object self, py::object rtbId) { self.attr("mainHopSheetId") = rtbId; }
py::object getMainHopSheet(py::object self) { return self.attr("mainHopSheetId"); }
void setTgwId(py::object self, py::object tgwId) { self.attr("tgwId") = tgwId; }
py::object getTgwId(py::object self) { return self.attr("tgwId"); }
void setTgwList(py::object self, py::object tgwList) {
  // None becomes a new empty list so that readers can iterate; another value is kept as the same
  // object, not copied.
  self.attr("tgwList") = tgwList.is_none() ? py::list() : tgwList;
}
py::object getTgwList(py::object self) { return self.attr("tgwList"); }
// Unlike setTgwList, this keeps None as it is; HopSheet's addFilters treats None as nothing to
// add.
void setFilterCidrs(py::object self, py::object cidrs) { self.attr("filterCidrs") = cidrs; }
py::object getFilterCidrs(py::object self) { return self.attr("filterCidrs"); }
void setExpectedCidrs(py::object self, py::object cidrs) { self.attr("expectedCidrs") = cidrs; }
py::object getExpectedCidrs(py::object self) { return self.attr("expectedCidrs"); }

void addSubnetRtbAssociation(py::object self, py::object subnetId, py::object rtbId) {
  // Changes the dict the attribute refers to, so a second association for the same subnet replaces
  // the first.
  self.attr("association")[subnetId] = rtbId;
}

// Follows the AWS rule that a subnet with no explicit association uses the main route table. With
// {"subnet-a": "rtb-1"} and main "rtb-0", subnet-a gives rtb-1 and subnet-b gives rtb-0.
py::object getRtbIdFromAssociation(py::object self, py::object subnetId) {
  py::dict association = self.attr("association");
  if (association.contains(subnetId)) return association[subnetId];
  return self.attr("mainHopSheetId");
}

// A table with an id already present replaces the earlier one but keeps its place in the order.
// The object itself is stored, so routes added to it later are still rendered.
void add(py::object self, py::object rTable) { self.attr("rTables")[rTable.attr("getId")()] = rTable; }

// An unknown id gives None instead of a KeyError; discoverAz relies on that to skip such tables.
py::object get(py::object self, py::object rtbId) {
  py::dict tables = self.attr("rTables");
  if (tables.contains(rtbId)) return tables[rtbId];
  return py::none();
}

py::dict toDict(py::object self) {
  py::dict inner;
  py::dict result;
  // The inner dict is linked before it is filled; both names refer to one Python object, so the
  // entries added below appear in the result.
  result[py::str(variableName(self))] = inner;
  py::dict tables = self.attr("rTables");
  for (auto item : tables) {
    if (!rendered(item.second)) continue;
    inner[py::str("org_" + kt::str(item.first))] = item.second.attr("toDict")();
  }
  return result;
}

void toHcl(py::object self, py::object outfile, int ident) {
  // The variable name is written unquoted: anything but an identifier is
  // refused rather than written into the file.
  if (!kt::is_tf_identifier(variableName(self))) {
    kt::Logger(KT_MODULE_NAME)
        .error("  **Error** route-table variable " + kt::hcl_string(variableName(self)) +
               " is not a Terraform identifier - not written");
    return;
  }
  const std::string indent(ident > 0 ? ident : 0, ' ');
  // Rendered whole before it is written: a table that fails leaves nothing
  // half-written in the file.
  py::object buffer = kt::import("io").attr("StringIO")();
  buffer.attr("write")(indent + variableName(self) + " = {\n");
  py::dict tables = self.attr("rTables");
  for (auto item : tables) {
    if (!rendered(item.second)) continue;
    // With ident 0 the variable starts at column 0, each table at column 2, and HopSheet puts the
    // table's attributes at column 4 and asks for its routes at 6.
    item.second.attr("toHcl")(buffer, ident + 2);
  }
  buffer.attr("write")(indent + "}\n");
  outfile.attr("write")(buffer.attr("getvalue")());
}

}  // namespace

PYBIND11_MODULE(hopsheets, m) {
  kt::Module::init(m);
  kt::ClassBuilder("HopSheets", py::tuple(), "The route-table collection of one VPC.")
      .method("__init__", &init, py::arg("vpcId"))
      .method("setMainHopSheet", &setMainHopSheet, py::arg("rtbId"))
      .method("getMainHopSheet", &getMainHopSheet)
      .method("setTgwId", &setTgwId, py::arg("tgwId"))
      .method("getTgwId", &getTgwId)
      .method("setTgwList", &setTgwList, py::arg("tgwList"))
      .method("getTgwList", &getTgwList)
      .method("setFilterCidrs", &setFilterCidrs, py::arg("cidrs"))
      .method("getFilterCidrs", &getFilterCidrs)
      .method("setExpectedCidrs", &setExpectedCidrs, py::arg("cidrs"))
      .method("getExpectedCidrs", &getExpectedCidrs)
      .method("addSubnetRtbAssociation", &addSubnetRtbAssociation, py::arg("subnetId"), py::arg("rtbId"))
      .method("getRtbIdFromAssociation", &getRtbIdFromAssociation, py::arg("subnetId"))
      .method("add", &add, py::arg("rTable"))
      .method("get", &get, py::arg("rtbId"))
      .method("toDict", &toDict)
      .method("toHcl", &toHcl, py::arg("outfile"), py::arg("ident") = 0)
      .build(m);
}
