// The Azure Terraform writer: the class Terraform, class-level operations over
// the Terraform files of the current account folder (one "<vnet>.tf" per VNet)
// and the revert record "revert.json" in the account's tmp folder.
//
// Records and rewritten files are written whole (a temporary file beside the
// target, flushed to disk, then renamed over it), so a run that stops at any
// point leaves the old content or the new one. Names that become file names,
// Terraform labels or references are checked before anything is touched; a
// refused one is an ERROR line and nothing written. In a dry run every change
// is logged and skipped.
#include "atomicfile.hpp"
#include "ktpy.hpp"
#include "shellquote.hpp"

namespace {

kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

const char* const kSizeKey = "vnetid-tf-size";
const char* const kImportScript = "terraform-import-associations.sh";
const char* const kUndoScript = "terraform-undo-import-associations.sh";

bool dry_run(py::handle cls) { return py::bool_(cls.attr("DryRun")); }
std::string base(py::handle cls) { return kt::str(cls.attr("base")); }
std::string tmp(py::handle cls) { return kt::str(cls.attr("tmp")); }
std::string revert_record(py::handle cls) { return tmp(cls) + "/revert.json"; }
std::string quoted(py::handle value) { return py::repr(value).cast<std::string>(); }

bool exists(const std::string& path) { return py::bool_(self.use("path").attr("exists")(path)); }

void remove_if_present(const std::string& path) {
  if (exists(path)) self.use("os").attr("remove")(path);
}

bool single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A Terraform reference such as module.v.azurerm_route_table_quorvel_managed["rt-1"].id:
// identifiers joined by ".", with [index] or ["key"] traversals.
bool is_reference(const std::string& text) {
  // The host's re module keeps compiled patterns; nothing is held here past
  // the interpreter's life.
  py::object pattern = kt::import("re").attr("compile")(
      R"(\A[A-Za-z_][A-Za-z0-9_-]*(\.[A-Za-z_][A-Za-z0-9_-]*|\[[0-9]+\]|\["[A-Za-z0-9_.-]+"\])+\Z)");
  return !pattern.attr("match")(text).is_none();
}

// The account's VNet file for `name`, or nothing after an ERROR line.
std::optional<std::string> vnet_file(py::handle cls, const std::string& file) {
  if (single_component(file)) return base(cls) + "/" + file;
  log_.error("  **Error** " + quoted(py::str(file)) + " is not a single file name; nothing written");
  return std::nullopt;
}

void append_text(const std::string& path, const std::string& text) {
  std::string content = exists(path) ? kt::read_file_bytes(path) : std::string();
  kt::write_file_atomic(path, content + text);
}

// ------------------------------------------------------------ set-up

void setDryRun(py::object cls) { cls.attr("DryRun") = py::bool_(true); }

void setCutoverTargetFolder(py::object cls) {
  py::object globals = self.use("Globals");
  cls.attr("base") = globals.attr("getAccountPath")();
  cls.attr("tmp") = globals.attr("getTmpPath")();
}

// ------------------------------------------------------------ revert record

bool isRevertInfoExist(py::object cls) { return exists(revert_record(cls)); }

py::object readRevertInfo(py::object cls) {
  return self.use("json").attr("loads")(py::str(kt::read_file_bytes(revert_record(cls))));
}

void storeRevertInfo(py::object cls, py::object record) {
  const std::string path = revert_record(cls);
  const std::string text = kt::json_dumps(record, 2);  // before anything is touched
  log_.info("- Store revert info in " + path);
  if (dry_run(cls)) return;
  self.use("os").attr("makedirs")(tmp(cls), py::arg("exist_ok") = true);
  kt::write_file_atomic(path, text);
}

void deleteRevertInfo(py::object cls) {
  const std::string path = revert_record(cls);
  log_.info("- Remove " + path);
  if (dry_run(cls)) return;
  if (exists(path))
    self.use("os").attr("remove")(path);
  else
    log_.warning("  **Alert** " + path + " NOT found");
}

// ------------------------------------------------------------ cutover line

// Sets the value of the first line that begins with "cutover" (after blanks):
// "cutover = true" or "cutover = false", keeping its indentation and whatever
// follows the old value.
void updateCutover(py::object cls, py::object data) {
  const std::string vnet = kt::str(data["vnet_name"]);
  const bool cutover = py::bool_(data["cutover"]);
  auto path = vnet_file(cls, vnet + ".tf");
  if (!path) return;
  log_.info(std::string("- Set cutover to ") + (cutover ? "true" : "false") + " in " + *path);
  if (dry_run(cls)) return;
  if (!exists(*path)) {
    log_.error("  **Error** " + *path + " NOT found");
    return;
  }
  py::object re = kt::import("re");
  py::str content(kt::read_file_bytes(*path));
  py::object line = re.attr("compile")(R"(^([ \t]*cutover[ \t]*=[ \t]*)(true|false)\b)", re.attr("M"));
  py::object first = re.attr("search")(R"(^[ \t]*cutover)", content, re.attr("M"));
  py::object match = first.is_none() ? py::none() : line.attr("match")(content, first.attr("start")());
  if (match.is_none()) {
    log_.error("  **Error** cutover attribute is missing in " + *path);
    return;
  }
  // Spliced as text: the positions count characters, not bytes.
  py::object head = content[py::slice(py::int_(0), match.attr("start")(2), py::none())];
  py::object tail = content[py::slice(match.attr("end")(2), py::none(), py::none())];
  py::object text = head + py::str(cutover ? "true" : "false") + tail;
  kt::write_file_atomic(*path, text.cast<std::string>());
}

// ------------------------------------------------------------ file-size revert

// The size is kept under the file name as passed.
void storeFileSize(py::object cls, py::object filename, py::object record) {
  const std::string file = kt::str(filename);
  auto path = vnet_file(cls, file);
  if (!path) return;
  if (!exists(*path)) {
    log_.error("  **Error** " + *path + " NOT found; its size is not recorded");
    return;
  }
  py::object size = self.use("path").attr("getsize")(*path);
  py::object sizes = record.attr("setdefault")(kSizeKey, py::dict());
  sizes[py::str(file)] = size;
  log_.info("- Store " + *path + " size " + kt::str(size) + " in revert info");
}

// Cuts the file back to the recorded size. Without an entry for the file
// nothing is cut; a file shorter than recorded is left alone.
void revertFile(py::object cls, py::object filename, py::object record) {
  const std::string file = kt::str(filename);
  auto path = vnet_file(cls, file);
  if (!path) return;
  py::object sizes = record.attr("get")(kSizeKey);
  py::object recorded = sizes.is_none() ? py::none() : sizes.attr("get")(file);
  if (recorded.is_none()) {
    log_.warning("  **Alert** no recorded size of " + *path + " in revert info; file left as it is");
    return;
  }
  const long long size = py::int_(recorded).cast<long long>();
  log_.info("- Revert " + *path + " to " + std::to_string(size) + " bytes");
  if (dry_run(cls)) return;
  if (!exists(*path)) {
    log_.error("  **Error** " + *path + " NOT found; cannot cut it back to " + std::to_string(size) + " bytes");
    return;
  }
  const std::string content = kt::read_file_bytes(*path);
  if (size < 0 || static_cast<unsigned long long>(size) > content.size()) {
    log_.error("  **Error** " + *path + " holds " + std::to_string(content.size()) + " bytes, fewer than the recorded " +
               std::to_string(size) + "; left as it is");
    return;
  }
  kt::write_file_atomic(*path, content.substr(0, static_cast<size_t>(size)));
}

// ------------------------------------------------------------ associations

void deleteSubnetAssociationTf(py::object cls) {
  log_.info("- Remove " + base(cls) + "/" + kImportScript);
  if (dry_run(cls)) return;
  remove_if_present(base(cls) + "/" + kImportScript);
}

void deleteUndoSubnetAssociationTf(py::object cls) {
  log_.info("- Remove " + tmp(cls) + "/" + kUndoScript);
  if (dry_run(cls)) return;
  remove_if_present(tmp(cls) + "/" + kUndoScript);
}

// Appends the association of a subnet with its new route table to the VNet's
// file, its import line to the account's import script and the matching
// "state rm" line to the undo script in tmp.
void createSubnetAssociationTf(py::object cls, py::object data) {
  const std::string vnet = kt::str(data["vnet_name"]);
  const std::string rname = kt::str(data["rname"]);
  const std::string subnet_id = kt::str(data["subnet_id"]);
  const std::string subnet_ref = kt::str(data["subnet_ref"]);
  const std::string table_ref = kt::str(data["route_table_ref"]);
  py::object provider = data["provider"];
  auto path = vnet_file(cls, vnet + ".tf");
  if (!path) return;
  std::string why;
  if (!kt::is_tf_identifier(rname))
    why = "association label " + quoted(py::str(rname)) + " is not a Terraform identifier";
  else if (!is_reference(subnet_ref))
    why = "subnet_ref " + quoted(py::str(subnet_ref)) + " is not a Terraform reference";
  else if (!is_reference(table_ref))
    why = "route_table_ref " + quoted(py::str(table_ref)) + " is not a Terraform reference";
  else if (!provider.is_none() && !kt::str(provider).empty() && !kt::is_tf_identifier(kt::str(provider)))
    why = "provider alias " + quoted(provider) + " is not a Terraform identifier";
  if (!why.empty()) {
    log_.error("  **Error** " + why + "; " + *path + " not written");
    return;
  }
  if (dry_run(cls)) return;
  if (!exists(*path)) {
    log_.error("  **Error** " + *path + " NOT found; association " + rname + " not written");
    return;
  }
  const std::string address = "azurerm_subnet_route_table_association." + rname;
  std::string block = "\nresource \"azurerm_subnet_route_table_association\" \"" + rname + "\" {\n";
  if (!provider.is_none() && !kt::str(provider).empty()) block += "  provider       = azurerm." + kt::str(provider) + "\n";
  block += "  subnet_id      = " + subnet_ref + "\n";
  block += "  route_table_id = " + table_ref + "\n}\n";
  append_text(*path, block);
  append_text(base(cls) + "/" + kImportScript, kt::shell_line({"terraform", "import", address, subnet_id}) + "\n");
  self.use("os").attr("makedirs")(tmp(cls), py::arg("exist_ok") = true);
  append_text(tmp(cls) + "/" + kUndoScript, kt::shell_line({"terraform", "state", "rm", address}) + "\n");
}

}  // namespace

PYBIND11_MODULE(terraform, m) {
  self = kt::Module::init(m);
  m.attr("os") = kt::import("os");
  m.attr("path") = kt::import("os.path");
  m.attr("json") = kt::import("json");
  m.attr("Globals") = kt::import("kt.arm.res.Globals").attr("Globals");
  kt::ClassBuilder("Terraform")
      .attr("DryRun", py::bool_(false))
      .attr("base", py::str(""))
      .attr("tmp", py::str(""))
      .classmethod("setDryRun", &setDryRun)
      .classmethod("setCutoverTargetFolder", &setCutoverTargetFolder)
      .classmethod("isRevertInfoExist", &isRevertInfoExist)
      .classmethod("readRevertInfo", &readRevertInfo)
      .classmethod("storeRevertInfo", &storeRevertInfo, py::arg("revertInfo"))
      .classmethod("deleteRevertInfo", &deleteRevertInfo)
      .classmethod("updateCutover", &updateCutover, py::arg("data"))
      .classmethod("storeFileSize", &storeFileSize, py::arg("filename"), py::arg("revertInfo"))
      .classmethod("revertFile", &revertFile, py::arg("filename"), py::arg("revertInfo"))
      .classmethod("deleteSubnetAssociationTf", &deleteSubnetAssociationTf)
      .classmethod("deleteUndoSubnetAssociationTf", &deleteUndoSubnetAssociationTf)
      .classmethod("createSubnetAssociationTf", &createSubnetAssociationTf, py::arg("data"))
      .build(m);
}
