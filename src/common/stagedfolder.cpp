/*
 * Puts a folder's staged files in place in two phases, told apart by whether the journal file
 * exists. Until commit writes it, resume and drop throw the staged files away; afterwards drop
 * leaves them and resume runs place again with the deletions that journal reads back. All of this
 * state is on disk, so a later process can carry on. Call resume before staging anything, since it
 * can remove the whole staging folder.
 */
#include "stagedfolder.hpp"

#include <cerrno>
#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.hpp"
#include "ktpy.hpp"

namespace kt::staged {

const char* const kFolder = ".kt-staged";
const char* const kJournal = ".placing";
const char* const kShared = ".kt-shared";

namespace {

// Python builds the exception from errno, so the saved code is put back first; ENOENT, for
// example, becomes a FileNotFoundError.
[[noreturn]] void raise_errno(int err, const std::string& path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(path).ptr());
  throw py::error_already_set();
}

std::string fs_bytes(const std::string& path) { return kt::import("os").attr("fsencode")(path).cast<std::string>(); }

}  // namespace

std::string folder(const std::string& base) { return base + "/" + kFolder; }

std::vector<std::string> files(const std::string& base) {
  const std::string top = folder(base);
  std::vector<std::string> found;
  for (auto step : kt::import("os").attr("walk")(top)) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
    std::string dir = kt::str(entry[0]);
    // With top "/out/.kt-staged", the folder "/out/.kt-staged/a/b" gives "a/b/", and top itself
    // gives an empty prefix.
    std::string rel = dir == top ? std::string() : dir.substr(top.size() + 1) + "/";
    for (auto name : entry[2]) {
      std::string file = rel + kt::str(name);
      if (file != kJournal) found.push_back(file);
    }
  }
  return found;
}

void place(const std::string& base, const std::vector<std::string>& removals) {
  const std::string top = folder(base);
  std::vector<std::string> staged = files(base);
  std::set<std::string> written(staged.begin(), staged.end());
  std::vector<std::pair<std::string, std::string>> renames;
  py::object os = kt::import("os");
  py::object dirname = os.attr("path").attr("dirname");
  const std::string shared = std::string(kShared) + "/";
  for (const std::string& rel : staged) {
    // For base "/out/acct", ".kt-shared/mod/main.tf" goes to "/out/mod/main.tf", while "vpc.tf"
    // goes to "/out/acct/vpc.tf".
    const std::string target = rel.compare(0, shared.size(), shared) == 0
                                   ? kt::str(dirname(base)) + "/" + rel.substr(shared.size())
                                   : base + "/" + rel;
    os.attr("makedirs")(dirname(target), py::arg("exist_ok") = true);
    renames.emplace_back(fs_bytes(top + "/" + rel), fs_bytes(target));
  }
  std::vector<std::string> deletions;
  for (const std::string& rel : removals)
    if (!written.count(rel)) deletions.push_back(fs_bytes(base + "/" + rel));

  for (const auto& [from, to] : renames) {
    struct stat earlier {};
    // The mode is copied before the rename, so the file appears with its final permissions. A
    // target that does not exist yet leaves the staged file's own mode.
    if (::stat(to.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) ::chmod(from.c_str(), earlier.st_mode & 07777);
    if (::rename(from.c_str(), to.c_str()) != 0) raise_errno(errno, to);
  }
  // A file already gone is accepted, since an earlier, interrupted placing may have deleted it.
  for (const std::string& path : deletions)
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) raise_errno(errno, path);
  // Last, because the journal lies in this folder and is needed until the work is done.
  kt::import("shutil").attr("rmtree")(top);
}

void commit(const std::string& base, const std::vector<std::string>& removals) {
  std::string list;
  for (const std::string& rel : removals) list += rel + "\n";
  // A run that only deletes has staged nothing, so the folder may not exist yet.
  kt::import("os").attr("makedirs")(folder(base), py::arg("exist_ok") = true);
  kt::write_file_atomic(folder(base) + "/" + kJournal, list);
  place(base, removals);
}

std::vector<std::string> journal(const std::string& base) {
  std::vector<std::string> removals;
  const std::string text = kt::read_file_bytes(folder(base) + "/" + kJournal);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) removals.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return removals;
}

bool resume(const std::string& base) {
  py::object path = kt::import("os").attr("path");
  const std::string top = folder(base);
  // Existence counts, not content: an empty journal still means a placing without deletions is
  // under way.
  if (path.attr("lexists")(top + "/" + kJournal).cast<bool>()) {
    place(base, journal(base));
    return true;
  }
  if (path.attr("lexists")(top).cast<bool>()) kt::import("shutil").attr("rmtree")(top);
  return false;
}

void drop(const std::string& base) {
  py::object path = kt::import("os").attr("path");
  const std::string top = folder(base);
  if (path.attr("lexists")(top).cast<bool>() && !path.attr("lexists")(top + "/" + kJournal).cast<bool>())
    kt::import("shutil").attr("rmtree")(top);
}

}  // namespace kt::staged
