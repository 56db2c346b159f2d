// The Azure account writer ArmIO: copies the fixed account files out of the
// data folder's "vpc_template", renders the per-account and per-VNet files
// from its dollar-sign templates, writes a VNet's route tables as Terraform
// variables (text or JSON), appends the subnet and main route-table
// association blocks and the import lines, copies the input file, and keeps
// JSON records (the transit-gateway route record in the working folder, and
// any file a caller names).
//
// What reaches Terraform or the shell from outside is never pasted in raw. A
// template value that stands inside a quoted string of a Terraform template
// is escaped for that string; one that stands outside quotes must be a
// Terraform name, or, for a key ending in "_ref", a Terraform reference; a
// value of a script template is one shell word, quoted unless it is a plain
// id. A plain value comes out unchanged. Files written whole (records, tfvars,
// the VNet file) are replaced whole or not at all.
#include <cerrno>
#include <cstdio>
#include <vector>

#include "armids.hpp"
#include "atomicfile.hpp"
#include "armtext.hpp"
#include "ktpy.hpp"
#include "shellquote.hpp"

namespace {

kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

const char* const kTgwRecord = "aws-tgw-route-info.json";

bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool dry_run(py::handle cls) { return truthy(cls.attr("DryRun")); }

std::string quoted(const std::string& text) { return kt::str(py::repr(py::str(text))); }

// ------------------------------------------------------------ files

// A path as the C library takes it; one that holds a NUL byte would name
// another file there and is refused as Python's open() refuses it.
const std::string& c_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) kt::raise(PyExc_ValueError, "embedded null byte");
  return path;
}

// Opens `path` in the C library's `mode` ("a" appends, creating a missing
// file; "w" creates or empties it), writes `text` and closes it. A failure is
// the OSError that Python's open() or write() would have raised.
void put_text(const std::string& path, const char* mode, const std::string& text) {
  std::FILE* file = std::fopen(c_path(path).c_str(), mode);
  bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  int err = errno;
  if (file != nullptr && std::fclose(file) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
}

void append_text(const std::string& path, const std::string& text) { put_text(path, "a", text); }

std::string read_text(const std::string& path) { return kt::read_file_bytes(c_path(path)); }

// Written beside the file and renamed over it: the file is the old one or
// the new one, never a part.
void replace_text(const std::string& path, const std::string& text) { kt::write_file_atomic(c_path(path), text); }

bool exists(const std::string& path) { return self.use("path").attr("exists")(path).cast<bool>(); }

void remove_if_present(const std::string& path) {
  if (self.use("path").attr("isfile")(path).cast<bool>()) self.use("os").attr("remove")(path);
}

py::object read_json(const std::string& path) { return self.use("json").attr("loads")(py::str(read_text(path))); }

void store_json(const std::string& path, py::handle value) { replace_text(path, kt::json_dumps(value, 2)); }

// ------------------------------------------------------------ account folder

// A folder to write below: never empty, never the root of the file system.
std::string checked_base(const std::string& base, const std::string& outcome) {
  if (base.find_first_not_of('/') == std::string::npos)
    kt::raise(PyExc_ValueError, "account folder " + quoted(base) + " is not set (or is the file-system root); " +
                                    outcome);
  return base;
}

std::string account_file(py::handle cls, const std::string& name) {
  return checked_base(kt::str(cls.attr("base")), name + " not written") + "/" + name;
}

void set_base(py::handle cls, py::handle base) {
  cls.attr("base") = base;
  checked_base(kt::str(base), "nothing written");
}

void make_account_folder(py::handle cls, py::handle base) {
  set_base(cls, base);
  const std::string folder = kt::str(base);
  if (!exists(folder)) self.use("os").attr("makedirs")(folder);
}

// The region and the VNet id each make one part of a file name.
void check_component(const char* what, const std::string& name, const std::string& file) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    kt::raise(PyExc_ValueError, std::string(what) + " " + quoted(name) + " is not a single file name; " + file +
                                    " not written");
}

std::string vnet_file(py::handle region, py::handle vpcId, const char* ending) {
  const std::string r = kt::str(region), v = kt::str(vpcId);
  const std::string file = "aws-" + r + "-" + v + ending;
  check_component("region", r, file);
  check_component("VNet id", v, file);
  return file;
}

// ------------------------------------------------------------ templates

enum class Place { code, string, line_comment, block_comment };

// Where each character of a Terraform template stands (one entry per
// character, as Python counts them): in code, inside a quoted string, or in
// a comment. Quotes inside Terraform's own $${...} are not followed.
std::vector<Place> places_of(const std::string& text) {
  std::vector<Place> at;
  Place state = Place::code;
  bool after_backslash = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // inside a multi-byte character
    at.push_back(state);
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case Place::code:
        if (c == '"') state = Place::string;
        else if (c == '#' || (c == '/' && next == '/')) state = Place::line_comment;
        else if (c == '/' && next == '*') state = Place::block_comment;
        break;
      case Place::string:
        if (after_backslash) after_backslash = false;
        else if (c == '\\') after_backslash = true;
        else if (c == '"' || c == '\n') state = Place::code;
        break;
      case Place::line_comment:
        if (c == '\n') state = Place::code;
        break;
      case Place::block_comment:
        if (c == '*' && next == '/') {
          at.push_back(state);
          ++i;
          state = Place::code;
        }
        break;
    }
  }
  return at;
}

bool is_reference(const std::string& text) {
  return !self.use("_REFERENCE").attr("fullmatch")(py::str(text)).is_none();
}

// A value as it must stand at one place of a template.
std::string escaped(const std::string& name, const std::string& key, const std::string& value, bool shell,
                    Place place) {
  const bool reference = key.size() >= 4 && key.compare(key.size() - 4, 4, "_ref") == 0;
  if (reference && !is_reference(value))
    kt::raise(PyExc_ValueError, key + " " + quoted(value) + " is not a Terraform reference; " + name +
                                    " not rendered");
  if (shell) return kt::shell_word(value);
  if (place == Place::string || place == Place::line_comment) {
    std::string literal = kt::hcl_string(value);
    return literal.substr(1, literal.size() - 2);
  }
  if (reference || kt::is_tf_identifier(value)) return value;
  kt::raise(PyExc_ValueError, key + " " + quoted(value) + " is not a Terraform name; " + name + " not rendered");
}

// Renders the template `name` of vpc_template with the values of `data`:
// the whole text, before any file is opened.
std::string render(py::handle cls, const std::string& name, py::handle data) {
  const std::string content = read_text(kt::str(cls.attr("KtPath")) + "/vpc_template/" + name);
  const bool shell = name.size() >= 3 && name.compare(name.size() - 3, 3, ".sh") == 0;
  const std::vector<Place> at = places_of(content);
  py::object values = py::dict(py::reinterpret_borrow<py::object>(data));
  py::dict mapping;
  for (py::handle match : self.use("Template").attr("pattern").attr("finditer")(py::str(content))) {
    py::object key = match.attr("group")("named");
    if (key.is_none()) key = match.attr("group")("braced");
    if (key.is_none() || !values.contains(key)) continue;  // substitute() names what is wrong
    const std::string k = kt::str(key);
    const size_t start = match.attr("start")().cast<size_t>();
    const std::string form = escaped(name, k, kt::value_text(values[key]), shell, at[start]);
    if (mapping.contains(key) && kt::str(mapping[key]) != form)
      kt::raise(PyExc_ValueError, "${" + k + "} stands both inside and outside quotes in " + name +
                                      "; its value " + quoted(kt::value_text(values[key])) + " fits only one");
    mapping[key] = py::str(form);
  }
  return self.use("Template")(content).attr("substitute")(mapping).cast<std::string>();
}

// ------------------------------------------------------------ operations

void setDryRun(py::object cls) { cls.attr("DryRun") = true; }

void hopSheetsToHcl(py::object cls, py::object region, py::object vpcId, py::object hopSheets) {
  const std::string file = vnet_file(region, vpcId, ".auto.tfvars");
  const std::string path = account_file(cls, file);
  py::object buffer = self.use("StringIO")();
  hopSheets.attr("toHcl")(buffer);
  replace_text(path, buffer.attr("getvalue")().cast<std::string>());
  // Terraform would read both forms; the other one holds older tables.
  remove_if_present(path + ".json");
}

void hopSheetsToDict(py::object cls, py::object region, py::object vpcId, py::object hopSheets) {
  const std::string file = vnet_file(region, vpcId, ".auto.tfvars.json");
  const std::string path = account_file(cls, file);
  store_json(path, hopSheets.attr("toDict")());
  remove_if_present(path.substr(0, path.size() - 5));
}

void storeTgwRouteInfo(py::object cls, py::object tgwRtbInfo) {
  if (dry_run(cls)) return;
  store_json(kTgwRecord, tgwRtbInfo);
}

py::object readTgwRouteInfo(py::object /*cls*/) {
  if (exists(kTgwRecord)) return read_json(kTgwRecord);
  py::dict empty;
  empty["static"] = py::dict();
  empty["propagated"] = py::dict();
  return empty;
}

void checkTgwRouteInfo(py::object cls) {
  if (dry_run(cls)) return;
  if (!exists(kTgwRecord)) return;
  log_.info("Please remove or backup the last aws-tgw-route-info.json before re-running traffic_switch.");
  kt::exit(1);
}

void storeJsonInfo(py::object /*cls*/, py::object fname, py::object info) { store_json(kt::str(fname), info); }

py::object readJsonInfo(py::object /*cls*/, py::object fname) {
  const std::string path = kt::str(fname);
  return exists(path) ? read_json(path) : py::dict();
}

// The module labels of the VNet files written to each account folder since
// it was set up: absolute folder -> {label: (VNet name, region)}.
py::dict labels_of(py::handle cls) {
  py::dict all = cls.attr("_moduleLabels");
  py::object folder = self.use("path").attr("abspath")(cls.attr("base"));
  if (!all.contains(folder)) all[folder] = py::dict();
  return all[folder];
}

// Two VNets whose files carry one module label make a folder Terraform
// refuses whole: an ERROR names both and the label.
void note_label(py::handle cls, const std::string& label, py::handle name, py::handle region) {
  py::dict labels = labels_of(cls);
  py::tuple vnet = py::make_tuple(name, region);
  py::str key(label);
  if (labels.contains(key) && !kt::arm::eq(labels[key], vnet)) {
    py::tuple first = labels[key];
    log_.error("  **Error** vnet " + kt::str(name) + " (" + kt::str(region) + ") and vnet " + kt::str(first[0]) +
               " (" + kt::str(first[1]) + ") both give the Terraform module label " + label +
               ": Terraform refuses the folder " + kt::str(cls.attr("base")) + " until one is renamed");
    return;
  }
  labels[key] = vnet;
}

// The module block is labelled with the VNet name as a Terraform identifier
// (the name with a dot is no label Terraform takes); vnet_name keeps the name.
void generateVpcTf(py::object cls, py::object data) {
  py::dict values(data);
  std::string label;
  if (values.contains("vpc_id")) {
    label = kt::tf_label(kt::value_text(values["vpc_id"]));
    values["module_label"] = py::str(label);
  }
  const std::string text = render(cls, "vpc_id.tf", values);
  const std::string path = account_file(cls, vnet_file(data["region"], data["vpc_id"], ".tf"));
  replace_text(path, text);
  if (!label.empty()) note_label(cls, label, data["vpc_id"], data["region"]);
  cls.attr("updateVariablesTf")(data["route_tables"]);
}

void generateTfVars(py::object cls, py::object data) {
  const std::string text = render(cls, "terraform.tfvars", data);
  replace_text(account_file(cls, "terraform.tfvars"), text);
}

void updateVariablesTf(py::object cls, py::object name) {
  append_text(account_file(cls, "variables.tf"), "variable " + kt::hcl_string(kt::value_text(name)) + " {}\n");
}

void updateProvidersTf(py::object cls, py::object data) {
  const std::string text = render(cls, "provider.template", data);
  append_text(account_file(cls, "providers.tf"), "\n" + text);
}

void setupAccountFolder(py::object cls, py::object base) {
  make_account_folder(cls, base);
  labels_of(cls).clear();
  const std::string from = kt::str(cls.attr("KtPath")) + "/vpc_template/";
  for (const char* name : {"versions.tf", "main.tf", "variables.tf", "providers.tf"})
    self.use("shutil").attr("copyfile")(from + name, account_file(cls, name));
}

// An absolute path is copied as given; any other name is found below the
// working folder.
void copyYaml(py::object cls, py::object base, py::object yaml) {
  make_account_folder(cls, base);
  std::string source = kt::str(yaml);
  if (!self.use("path").attr("isabs")(source).cast<bool>()) source = "./" + source;
  self.use("shutil").attr("copyfile")(source, account_file(cls, "discovery.yaml"));
}

void initCutoverTf(py::object cls, py::object base) {
  if (dry_run(cls)) return;
  set_base(cls, base);
  for (const char* name : {"subnet-associations.tf", "main-rtb-associations.tf", "terraform_import.sh"})
    put_text(account_file(cls, name), "w", "");
}

// Both texts are rendered before either file is touched.
void createSubnetAssociationTf(py::object cls, py::object data) {
  if (dry_run(cls)) return;
  const std::string block = render(cls, "subnet-associations.tf", data);
  const std::string import_line = render(cls, "terraform_import.sh", data);
  const std::string blocks = account_file(cls, "subnet-associations.tf");
  const std::string script = account_file(cls, "terraform_import.sh");
  append_text(blocks, "\n\n" + block);
  append_text(script, "\n" + import_line);
}

void createMainRtbAssociationTf(py::object cls, py::object data) {
  if (dry_run(cls)) return;
  const std::string block = render(cls, "main-rtb-associations.tf", data);
  append_text(account_file(cls, "main-rtb-associations.tf"), "\n\n" + block);
}

void build_module(py::module_ m) {
  py::module_ os = kt::import("os");
  m.attr("json") = kt::import("json");
  m.attr("os") = os;
  m.attr("path") = os.attr("path");
  m.attr("shutil") = kt::import("shutil");
  m.attr("StringIO") = kt::import("io").attr("StringIO");
  m.attr("Template") = kt::import("string").attr("Template");
  // A Terraform reference: a name followed by attribute names and indexes
  // (a number, or a plain id between double quotes).
  m.attr("_REFERENCE") = kt::import("re").attr("compile")(
      R"([A-Za-z_][A-Za-z0-9_-]*(?:\.[A-Za-z_][A-Za-z0-9_-]*|\[(?:[0-9]+|"[A-Za-z0-9_.:/-]*")\])+)");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");

  kt::ClassBuilder("ArmIO", py::tuple(), "The Azure account writer.")
      .attr("DryRun", py::bool_(false))
      .attr("KtPath", m.attr("common").attr("get_data_path")())
      .attr("base", py::str(""))
      .attr("_moduleLabels", py::dict())
      .classmethod("setDryRun", &setDryRun)
      .classmethod("hopSheetsToHcl", &hopSheetsToHcl, py::arg("region"), py::arg("vpcId"), py::arg("hopSheets"))
      .classmethod("hopSheetsToDict", &hopSheetsToDict, py::arg("region"), py::arg("vpcId"), py::arg("hopSheets"))
      .classmethod("storeTgwRouteInfo", &storeTgwRouteInfo, py::arg("tgwRtbInfo"))
      .classmethod("readTgwRouteInfo", &readTgwRouteInfo)
      .classmethod("checkTgwRouteInfo", &checkTgwRouteInfo)
      .classmethod("storeJsonInfo", &storeJsonInfo, py::arg("fname"), py::arg("info"))
      .classmethod("readJsonInfo", &readJsonInfo, py::arg("fname"))
      .classmethod("generateVpcTf", &generateVpcTf, py::arg("data"))
      .classmethod("generateTfVars", &generateTfVars, py::arg("data"))
      .classmethod("updateVariablesTf", &updateVariablesTf, py::arg("name"))
      .classmethod("updateProvidersTf", &updateProvidersTf, py::arg("data"))
      .classmethod("setupAccountFolder", &setupAccountFolder, py::arg("base"))
      .classmethod("copyYaml", &copyYaml, py::arg("base"), py::arg("yaml"))
      .classmethod("initCutoverTf", &initCutoverTf, py::arg("base"))
      .classmethod("createSubnetAssociationTf", &createSubnetAssociationTf, py::arg("data"))
      .classmethod("createMainRtbAssociationTf", &createMainRtbAssociationTf, py::arg("data"))
      .build(m);
}

}  // namespace

PYBIND11_MODULE(io, m) {
  self = kt::Module::init(m);
  try {
    build_module(m);
  } catch (...) {
    // No half-made module stays behind for a later import to find.
    kt::import("sys").attr("modules").attr("pop")(m.attr("__name__"), py::none());
    throw;
  }
}
