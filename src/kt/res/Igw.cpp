// The internet gateway of one VPC: its ids and tags, and its import and undo
// lines for the subnet scripts.
#include "ktpy.hpp"
#include "shellquote.hpp"

namespace {

// Terraform address of the gateway: labelled after the VPC, not the gateway.
std::string label(py::object self) { return "igw-" + kt::str(self.attr("vpcId")); }

// The label goes into the configuration and the scripts unquoted: anything
// but an identifier is refused.
bool checkLabel(const std::string& name) {
  if (kt::is_tf_identifier(name)) return true;
  kt::Logger(KT_MODULE_NAME)
      .error("  **Error** internet gateway label " + kt::hcl_string(name) +
             " is not a Terraform identifier - line not written");
  return false;
}

void init(py::object self, py::object igw, py::object vpc) {
  py::dict tags;
  self.attr("tags") = tags;
  self.attr("vpcId") = vpc.attr("id");
  self.attr("igwId") = igw[py::str("InternetGatewayId")];
  for (py::handle tag : igw[py::str("Tags")]) tags[tag[py::str("Key")]] = tag[py::str("Value")];
}

void toTfImport(py::object self, py::object outfile, py::object /*ident*/) {
  std::string name = label(self);
  if (!checkLabel(name)) return;
  std::string igwId = kt::str(self.attr("igwId"));
  outfile.attr("write")(kt::shell_line({"terraform", "import", "aws_internet_gateway." + name, igwId}) + "\n");
  kt::Logger("res").info("  imported igw: " + igwId);
}

void toUndoTfImport(py::object self, py::object outfile, py::object /*ident*/) {
  std::string name = label(self);
  if (!checkLabel(name)) return;
  outfile.attr("write")(kt::shell_line({"terraform", "state", "rm", "aws_internet_gateway." + name}) + "\n");
}

}  // namespace

PYBIND11_MODULE(Igw, m) {
  kt::Module::init(m);
  kt::ClassBuilder("Igw", py::tuple(), "The internet gateway attached to one VPC.")
      .method("__init__", &init, py::arg("igw"), py::arg("vpc"))
      .method("toTfImport", &toTfImport, py::arg("outfile"), py::arg("ident") = 0)
      .method("toUndoTfImport", &toUndoTfImport, py::arg("outfile"), py::arg("ident") = 0)
      .build(m);
}
