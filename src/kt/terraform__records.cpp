// The writer's JSON records (revert, discovery, named records), the cutover
// line and the file-size revert, and the association and SNAT lines.
#include "atomicfile.hpp"
#include "shellquote.hpp"
#include "terraform.hpp"

namespace kt_tf {

namespace {

// ------------------------------------------------------------ JSON records

// Serialised before anything is touched, then written whole: a failure
// leaves the earlier record as it was.
void store_record(const std::string& path, py::handle value) {
  std::string text = kt::json_dumps(value, 2);
  kt::write_file_atomic(path, text);
}

// The three readers test that the file exists before calling this, so a missing record does not
// reach it. Malformed JSON raises from json.loads instead of passing for an empty record.
py::object read_record(const std::string& path) {
  return self.use("json").attr("loads")(py::str(read_text(path)));
}

std::string revert_record(py::handle cls) { return attr_text(cls, "tmp") + "/revert.json"; }

std::string discovery_record(py::handle cls) { return attr_text(cls, "tmp") + "/discovery.json"; }

}  // namespace

// The record goes straight to the tmp folder without out_path, so it is on disk at once even while
// an account is being staged.
void storeRevertInfo(py::object cls, py::object stInfo) {
  if (dry_run(cls)) return;
  make_folder(attr_text(cls, "tmp"));
  store_record(revert_record(cls), stInfo);
}

py::object readRevertInfo(py::object cls) {
  const std::string path = revert_record(cls);
  if (exists(path)) return read_record(path);
  // With no record yet the caller still gets the three maps, so storeFileSize can index
  // "vpcid-tf-size" straight away on a first run.
  py::dict empty;
  empty["vpcid-tf-size"] = py::dict();
  empty["static"] = py::dict();
  empty["propagated"] = py::dict();
  return empty;
}

void deleteRevertInfo(py::object cls) {
  const std::string path = revert_record(cls);
  // Logged ahead of the dry-run test, so a dry run still shows which file would go.
  log_.info("- Remove " + path);
  if (dry_run(cls)) return;
  if (exists(path))
    self.use("os").attr("remove")(path);
  else
    log_.warning("  " + path + " NOT found");
}

bool isRevertInfoExist(py::object cls) { return exists(revert_record(cls)); }

void storeJsonInfo(py::object cls, py::object fname, py::object info) {
  const std::string name = kt::str(fname);
  // The name is joined to the tmp path, so it has to be a single file name; otherwise
  // check_component logs the error and nothing is stored.
  if (!check_component("record name", name)) return;
  store_record(attr_text(cls, "tmp") + "/" + name, info);
}

// A refused name and a missing record both come back as an empty dict; the ERROR line is what
// tells them apart.
py::object readJsonInfo(py::object cls, py::object fname) {
  const std::string name = kt::str(fname);
  if (!single_component(name)) {
    log_.error("  **Error** record name " + quoted(py::str(name)) + " is not a single file name; nothing read");
    return py::dict();
  }
  const std::string path = attr_text(cls, "tmp") + "/" + name;
  return exists(path) ? read_record(path) : py::dict();
}

void storeDiscoveryInfo(py::object cls, py::object stInfo) {
  make_folder(attr_text(cls, "tmp"));
  // While an account is staged, out_path redirects a path inside the account folder to its staged
  // place. readDiscoveryInfo reads the final path, so it returns the earlier record until
  // placeAccount has run.
  store_record(out_path(discovery_record(cls)), stInfo);
}

py::object readDiscoveryInfo(py::object cls) {
  const std::string path = discovery_record(cls);
  return exists(path) ? read_record(path) : py::dict();
}

// ------------------------------------------------------------ cutover line

namespace {

// Strips blanks at both ends: for "  cutover = true\r\n" first is 2 and the last non-blank is 15,
// giving the 14 characters "cutover = true". The early return covers a line of blanks, where there
// is no first position to cut from.
std::string trimmed(const std::string& line) {
  const char* blanks = " \t\r\n\v\f";
  auto first = line.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement is not scanned again and the loop
  // ends even if `to` contains `from`.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

void updateCutover(py::object cls, py::object data) {
  const std::string vpcId = kt::str(data["vpc_id"]);
  const std::string region = kt::str(data["region"]);
  const bool cutover = truthy(data["cutover"]);
  const std::string file = vpc_stem(region, vpcId) + ".tf";
  const std::string path = attr_text(cls, "base") + "/" + file;
  log_.info(std::string("- Set cutover to ") + (cutover ? "true" : "false") + " in " + path);
  if (dry_run(cls)) return;
  if (!check_component("VPC file name", file)) return;
  if (!exists(path)) {
    log_.error("  **Error** " + path + " NOT found");
    return;
  }
  // The match is on this exact text, single spaces included. A line already at the wanted value
  // does not contain `from` and is copied unchanged.
  const std::string from = cutover ? "cutover = false" : "cutover = true";
  const std::string to = cutover ? "cutover = true" : "cutover = false";
  const std::string content = kt::read_file_bytes(path);
  std::string out;
  out.reserve(content.size() + 16);
  // Walks the raw bytes line by line, keeping each newline with its line so that line endings
  // survive: "a\nb" splits into [0,2) and [2,3). A last line without a newline ends at the
  // content's size.
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    std::string line = content.substr(start, end - start);
    // The line must begin with "cutover" once trimmed, so a commented-out setting or a mention
    // further along a line is left alone.
    if (trimmed(line).compare(0, 7, "cutover") == 0) replace_all(line, from, to);
    out += line;
    start = end;
  }
  // Written beside the file and renamed over it: the file is either the old
  // one or the new one, never a part.
  kt::write_file_atomic(path, out);
}

// ------------------------------------------------------------ file-size revert

void storeFileSize(py::object cls, py::object filename, py::object revertInfo) {
  const std::string path = attr_text(cls, "base") + "/" + kt::str(filename);
  // Append mode keeps the content and creates a missing file, which is then recorded with size 0.
  // Seeking to the end returns the offset used as the size.
  with_file(path, "a", [&](py::object f) {
    py::object size = f.attr("seek")(0, 2);
    revertInfo["vpcid-tf-size"][py::str(path)] = size;
    log_.info("- Store " + path + " size " + kt::str(size) + " in revert info");
  });
}

void revertFile(py::object cls, py::object filename, py::object revertInfo) {
  if (dry_run(cls)) return;
  const std::string path = attr_text(cls, "base") + "/" + kt::str(filename);
  // The key is the full path as storeFileSize built it, so the base folder must be the same in
  // both calls. A path with no entry in the dict raises here.
  py::object recorded = revertInfo["vpcid-tf-size"][py::str(path)];
  const long long size = py::int_(recorded).cast<long long>();
  log_.info("- Revert " + path);
  if (size == 0) {
    // Empty or missing when recorded: the file goes; already gone is the same end.
    remove_if_present(path);
    return;
  }
  if (!exists(path)) {
    log_.error("  **Error** " + path + " NOT found; cannot cut it back to " + std::to_string(size) + " bytes");
    return;
  }
  const long long current = self.use("path").attr("getsize")(path).cast<long long>();
  // Truncating to a larger size would pad the file with zero bytes, so a shorter file is refused.
  // With 1200 recorded, a file of 1500 bytes is cut to 1200, while one of 1000 is left alone.
  if (current < size) {
    log_.error("  **Error** " + path + " holds " + std::to_string(current) + " bytes, fewer than the recorded " +
               std::to_string(size) + "; left as it is");
    return;
  }
  self.use("os").attr("truncate")(path, size);
}

// ------------------------------------------------------------ associations and SNAT

namespace {

std::string import_script(py::handle cls) { return attr_text(cls, "base") + "/terraform-import-associations.sh"; }

std::string undo_script(py::handle cls) { return attr_text(cls, "tmp") + "/terraform-undo-import-associations.sh"; }

// The labels and references an association block is made of, checked before
// anything is written. Returns the VPC file's path, or nothing after an ERROR.
std::optional<std::string> association_target(py::handle cls, py::handle data, bool subnet) {
  const std::string vpcId = kt::str(data["vpc_id"]);
  const std::string file = vpc_stem(kt::str(data["region"]), vpcId) + ".tf";
  const std::string rname = kt::str(data["rname"]);
  if (!check_component("VPC file name", file)) return std::nullopt;
  if (!check_identifier("association label", rname, file)) return std::nullopt;
  // The subnet reference is required just for a subnet association that also imports resources;
  // the main route table caller passes subnet as false and skips it. One bad reference rejects the
  // whole block.
  std::vector<const char*> refs = {"route_table_id_ref", "provider"};
  if (subnet && truthy(data["import_resources"])) refs.push_back("subnet_id_ref");
  for (const char* key : refs) {
    const std::string ref = kt::str(data[key]);
    if (!is_reference(ref)) {
      log_.error("  **Error** " + std::string(key) + " " + quoted(py::str(ref)) + " of " + rname +
                 " is not a Terraform reference; " + file + " not written");
      return std::nullopt;
    }
  }
  return attr_text(cls, "base") + "/" + file;
}

}  // namespace

void deleteSubnetAssociationTf(py::object cls) {
  if (dry_run(cls)) return;
  remove_if_present(import_script(cls));
}

void deleteUndoSubnetAssociationTf(py::object cls) {
  if (dry_run(cls)) return;
  remove_if_present(undo_script(cls));
}

// Appends to the VPC file and both scripts, so a repeated call adds the same entries again. The
// two delete functions above clear the scripts but not the blocks in the VPC file.
void createSubnetAssociationTf(py::object cls, py::object data) {
  if (dry_run(cls)) return;
  auto vpc_file = association_target(cls, data, true);
  if (!vpc_file) return;
  // Rendered before the VPC file is opened, so a template failure here leaves that file untouched.
  std::string block = render(cls, "subnet-associations.tf", data);
  write_text(*vpc_file, block + "\n", "a");
  std::string import_text = substitute(cls, "terraform-import-associations.sh", data);
  write_text(import_script(cls), import_text + "\n", "a");
  // The whole script is copied after the append, so the tmp copy includes the entry just added.
  copy_content(import_script(cls), attr_text(cls, "tmp") + "/terraform-import-associations.sh");
  // Undoing an import means making Terraform forget the association; state rm does not delete the
  // real resource. The label was checked in association_target, so it can stand unquoted in the
  // command.
  write_text(undo_script(cls), "terraform state rm aws_route_table_association." + kt::str(data["rname"]) + "\n",
             "a");
}

void createMainRtbAssociationTf(py::object cls, py::object data) {
  if (dry_run(cls)) return;
  auto vpc_file = association_target(cls, data, false);
  if (!vpc_file) return;
  std::string block = render(cls, "main-rtb-associations.tf", data);
  write_text(*vpc_file, block + "\n", "a");
}

void updateImportTfWithSnat(py::object cls, py::object vpcId, py::object spoke, py::object index) {
  if (dry_run(cls)) return;
  const std::string vpc = kt::str(vpcId);
  const std::string gw = kt::str(spoke.attr("gw_name"));
  if (!check_identifier("VPC id", vpc, "the SNAT import line")) return;
  std::string idx;
  // Python's bool is a subclass of int, so it is excluded by name. A bool, None or float leaves
  // idx empty and is refused below.
  if (PyLong_Check(index.ptr()) && !PyBool_Check(index.ptr())) {
    idx = kt::str(index);
  } else if (py::isinstance<py::str>(index)) {
    idx = index.cast<std::string>();
  }
  // Digits alone pass: 2 and "2" are accepted, while -1 fails on its minus sign and an empty
  // string fails the first test.
  bool digits = !idx.empty() && idx.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    log_.error("  **Error** SNAT index " + quoted(index) + " of " + vpc +
               " is not a whole number; the SNAT import line not written");
    return;
  }
  // For vpc "vpc_1" and index 2 this gives module.vpc_1.quorvel_gateway_snat.internet[2]. The
  // double quotes in the commands below keep the shell from reading the brackets as a file
  // pattern.
  const std::string address = "module." + vpc + ".quorvel_gateway_snat.internet[" + idx + "]";
  // The gateway name has had no check of its own, so shell_word quotes it; the address is built
  // from parts checked above.
  write_text(import_script(cls), "terraform import \"" + address + "\" " + kt::shell_word(gw) + "\n", "a");
  write_text(undo_script(cls), "terraform state rm \"" + address + "\"\n", "a");
}

}  // namespace kt_tf
