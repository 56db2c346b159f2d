// Staging an account: while the discovery writes an account folder, every
// file it replaces is written into the folder's staging folder ".kt-staged"
// (at the same path within it), and every file it would delete is noted. When
// the account is complete, the staged files are renamed into place and the
// noted files deleted; a run that stops early drops the staging folder, so
// the account folder stays as the last complete run left it.
//
// The staging folder starts with a dot: Terraform does not read it and the S3
// backup leaves it out. Before the renames, the list of files to delete is
// written into it (".placing"): a run that finds that list finishes the
// placing of the earlier complete run before it stages its own files.
//
// The shared module folder beside the account folders is staged too: the
// discovery holds its files (stageSharedFiles) until the first account is
// complete, and they go in place with that account's files, from the staging
// folder's ".kt-shared" (at their path within the output folder). A run that
// stops before leaves the module as the last complete run left it.
//
// The undo script of the subnet imports is merged when it is placed: its
// lines come in one section per VPC ("# <vpc-id>", then that VPC's lines), and
// the sections of the VPCs this run did not import again are kept as long as
// the VPC's Terraform file stays in the account folder (as .tf, or as the
// .tf.destroy of a planned destroy), since what they imported is still in the
// Terraform state.
#include <cerrno>
#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.hpp"
#include "stagedfolder.hpp"
#include "terraform.hpp"

namespace kt_tf {

namespace {

const char* const kShared = kt::staged::kShared;
const char* const kJournal = kt::staged::kJournal;
const char* const kImportScript = "terraform-import-subnets.sh";
const char* const kUndoScript = "terraform-undo-import-subnets.sh";
const char* const kUndoMark = "# ";

struct Stage {
  bool on = false;
  std::string base;                    // the account folder
  std::vector<std::string> removals;   // paths within it
  bool ready = false;                  // readyAccount ran
};

Stage stage_;

// The files beside the account folders held until an account is placed.
struct Shared {
  bool held = false;
  std::vector<std::pair<std::string, std::string>> files;  // path, text
};

Shared shared_;

std::string staging_folder(const std::string& base) { return kt::staged::folder(base); }

// The path of `path` within the account folder, or nothing when it lies
// outside.
std::optional<std::string> within(const std::string& base, const std::string& path) {
  const std::string prefix = base + "/";
  if (base.empty() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return path.substr(prefix.size());
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void place_files(const std::string& base, const std::vector<std::string>& removals) {
  kt::staged::place(base, removals);
}

std::vector<std::string> read_journal(const std::string& base) { return kt::staged::journal(base); }

// ------------------------------------------------------------ the undo script

struct UndoSection {
  std::string vpc;  // empty for lines written before sections were
  std::vector<std::string> lines;
};

std::vector<UndoSection> undo_sections(const std::string& text) {
  std::vector<UndoSection> sections(1);
  for (const std::string& line : split_lines(text)) {
    if (line.compare(0, 2, kUndoMark) == 0 && line.size() > 2) {
      sections.push_back(UndoSection{line.substr(2), {}});
    } else if (!line.empty()) {
      sections.back().lines.push_back(line);
    }
  }
  return sections;
}

std::string undo_address(const std::string& line) {
  static const std::string command = "terraform state rm ";
  return line.compare(0, command.size(), command) == 0 ? line.substr(command.size()) : std::string();
}

// Whether the account folder (or what this run staged) holds the VPC's
// Terraform file, "aws-<region>-<vpc>.tf", in any form (.tf.destroy too).
bool vpc_has_files(const std::string& base, const std::string& vpc) {
  const std::string part = "-" + vpc + ".tf";
  for (const std::string& folder : {base, staging_folder(base)}) {
    if (!exists(folder)) continue;
    for (auto entry : self.use("os").attr("listdir")(folder)) {
      const std::string name = kt::str(entry);
      if (name.compare(0, 4, "aws-") == 0 && name.find(part) != std::string::npos) return true;
    }
  }
  return false;
}

// The undo script after this run: the lines of earlier runs that no section
// of this run replaces (those written before sections first, then this run's
// sections, then the kept sections of the VPCs whose files stay).
std::string merged_undo(const std::string& base, const std::string& earlier, const std::string& now,
                        bool& any_command) {
  std::vector<UndoSection> fresh = undo_sections(now);
  std::set<std::string> fresh_vpcs, fresh_addresses;
  for (const UndoSection& s : fresh) {
    if (!s.vpc.empty()) fresh_vpcs.insert(s.vpc);
    for (const std::string& line : s.lines) fresh_addresses.insert(undo_address(line));
  }
  std::string head, tail, body;
  any_command = false;
  auto lines_of = [&](const UndoSection& s, bool filter) {
    std::string text;
    for (const std::string& line : s.lines) {
      const std::string address = undo_address(line);
      if (filter && !address.empty() && fresh_addresses.count(address)) continue;
      if (!address.empty()) any_command = true;
      text += line + "\n";
    }
    return text;
  };
  for (const UndoSection& s : undo_sections(earlier)) {
    if (s.vpc.empty()) {
      head += lines_of(s, true);
      continue;
    }
    if (fresh_vpcs.count(s.vpc)) continue;
    if (!vpc_has_files(base, s.vpc)) continue;
    std::string kept = lines_of(s, true);
    if (kept.empty()) continue;
    log_.info("- Keep the undo lines of " + s.vpc + ": imported by an earlier run, its files stay in " + base);
    tail += kUndoMark + s.vpc + "\n" + kept;
  }
  for (const UndoSection& s : fresh) {
    if (s.vpc.empty() && s.lines.empty()) continue;
    if (!s.vpc.empty()) body += kUndoMark + s.vpc + "\n";
    body += lines_of(s, false);
  }
  return head + body + tail;
}

}  // namespace

bool staging() { return stage_.on; }

void write_shared(const std::string& path, const std::string& text) {
  if (!shared_.held) {
    make_folder(kt::str(self.use("path").attr("dirname")(path)));
    write_text(path, text, "w");
    return;
  }
  for (auto& [held, content] : shared_.files)
    if (held == path) {
      content = text;
      return;
    }
  shared_.files.emplace_back(path, text);
}

void stageSharedFiles(py::object /*cls*/) { shared_ = Shared{true, {}}; }

std::string out_path(const std::string& path) {
  if (!stage_.on) return path;
  auto rel = within(stage_.base, path);
  if (!rel) return path;
  const std::string staged = staging_folder(stage_.base) + "/" + *rel;
  make_folder(kt::str(self.use("path").attr("dirname")(staged)));
  return staged;
}

bool staged_exists(const std::string& path) {
  auto rel = stage_.on ? within(stage_.base, path) : std::nullopt;
  return rel && exists(staging_folder(stage_.base) + "/" + *rel);
}

void discard(const std::string& path) {
  auto rel = stage_.on ? within(stage_.base, path) : std::nullopt;
  if (rel)
    stage_.removals.push_back(*rel);
  else
    remove_if_present(path);
}

void stageAccount(py::object cls) {
  py::object globals = self.use("Globals");
  cls.attr("base") = globals.attr("getAccountPath")();
  cls.attr("tmp") = globals.attr("getTmpPath")();
  const std::string base = attr_text(cls, "base");
  const std::string folder = staging_folder(base);
  if (exists(folder + "/" + kJournal)) {
    // An earlier run completed the account and stopped while its files were
    // put in place: they go in place first.
    place_files(base, read_journal(base));
    log_.warning("  **Alert** " + base + ": the files of an earlier complete run were not all in place (it stopped "
                 "while they were put there); they are now");
  } else if (exists(folder)) {
    self.use("shutil").attr("rmtree")(folder);
  }
  stage_ = Stage{true, base, {}};
}

// Makes the staged files whole (the import script's copy, the merged undo
// script, the shared files held); nothing is put in place yet.
void readyAccount(py::object cls) {
  if (!stage_.on || stage_.ready) return;
  const std::string base = stage_.base;
  const std::string folder = staging_folder(base);
  const std::string tmp_rel = *within(base, attr_text(cls, "tmp"));

  // The import script, with its copy in the tmp folder; none when this run
  // imported nothing.
  if (exists(folder + "/" + kImportScript)) {
    make_folder(folder + "/" + tmp_rel);
    copy_content(folder + "/" + kImportScript, folder + "/" + tmp_rel + "/" + kImportScript);
  } else {
    stage_.removals.push_back(kImportScript);
    stage_.removals.push_back(tmp_rel + "/" + kImportScript);
  }

  const std::string undo_rel = tmp_rel + "/" + kUndoScript;
  const std::string earlier = exists(base + "/" + undo_rel) ? kt::read_file_bytes(base + "/" + undo_rel) : "";
  const std::string staged_undo = folder + "/" + undo_rel;
  const std::string now = exists(staged_undo) ? kt::read_file_bytes(staged_undo) : "";
  bool any_command = false;
  const std::string undo = merged_undo(base, earlier, now, any_command);
  if (any_command) {
    make_folder(folder + "/" + tmp_rel);
    kt::write_file_atomic(staged_undo, undo);
  } else {
    remove_if_present(staged_undo);
    stage_.removals.push_back(undo_rel);
  }

  // The shared files held go in place with the first account placed.
  if (!shared_.files.empty()) {
    py::object os_path = self.use("path");
    const std::string outside = kt::str(os_path.attr("dirname")(os_path.attr("abspath")(base)));
    for (const auto& [path, text] : shared_.files) {
      const std::string rel = kt::str(os_path.attr("relpath")(os_path.attr("abspath")(path), outside));
      if (rel == ".." || rel.compare(0, 3, "../") == 0) {
        write_text(path, text, "w");  // not beside the account folder: written as it stands
        continue;
      }
      const std::string staged = folder + "/" + kShared + "/" + rel;
      make_folder(kt::str(os_path.attr("dirname")(staged)));
      write_text(staged, text, "w");
    }
  }

  stage_.ready = true;
}

// The account folder as it will be once the staged files are in place: each
// file by its path within the folder, with the file that holds it now (the
// staged one, else the folder's own; a hidden folder or file left out);
// None when nothing is staged.
py::object accountView(py::object /*cls*/) {
  if (!stage_.on) return py::none();  // nothing staged: the folder as it is
  py::dict view;
  const std::string base = stage_.base;
  const std::set<std::string> removed(stage_.removals.begin(), stage_.removals.end());
  auto hidden = [](const std::string& rel) { return rel[0] == '.' || rel.find("/.") != std::string::npos; };
  for (auto step : self.use("os").attr("walk")(base)) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
    const std::string dir = kt::str(entry[0]);
    const std::string rel_dir = dir == base ? std::string() : dir.substr(base.size() + 1) + "/";
    for (auto name : entry[2]) {
      const std::string rel = rel_dir + kt::str(name);
      if (!hidden(rel) && !removed.count(rel)) view[py::str(rel)] = py::str(base + "/" + rel);
    }
  }
  const std::string folder = staging_folder(base);
  for (const std::string& rel : kt::staged::files(base))
    if (!hidden(rel)) view[py::str(rel)] = py::str(folder + "/" + rel);
  return view;
}

void placeAccount(py::object cls) {
  if (!stage_.on) return;
  readyAccount(cls);
  const std::string base = stage_.base;
  const std::string folder = staging_folder(base);
  std::string journal;
  for (const std::string& rel : stage_.removals) journal += rel + "\n";
  make_folder(folder);
  kt::write_file_atomic(folder + "/" + kJournal, journal);
  stage_.on = false;
  place_files(base, stage_.removals);
  shared_ = Shared{};  // in place: what comes after is written as it stands
}

void dropAccount(py::object /*cls*/) {
  shared_ = Shared{};  // the run stops: the shared files held go with it
  if (!stage_.on) return;
  stage_.on = false;
  const std::string folder = staging_folder(stage_.base);
  // Once the list of deletions is written, the placing is under way: it is
  // left for the next run to finish.
  if (exists(folder) && !exists(folder + "/" + kJournal)) self.use("shutil").attr("rmtree")(folder);
}

}  // namespace kt_tf
