/*
 * Maps an account folder to its object keys and keeps the backup list as a JSON object under the
 * same prefix. Reading tells an absent list from an unreadable one, and removing paths relies on
 * that before it writes the list back whole.
 */
#include "s3names.hpp"

#include "ktpy.hpp"

namespace kt::s3 {

const char* const kBackupList = ".kt-backup.json";

std::string folder_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/out/acc1/" is first cut to "/out/acc1" and gives "acc1", so the file "a.tf" gets the key
  // "kt/acc1/a.tf".
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string object_key(const std::string& folder, const std::string& file) {
  return "kt/" + folder_name(folder) + "/" + file;
}

std::string digest(const std::string& bytes) {
  return kt::str(kt::import("hashlib").attr("sha256")(py::bytes(bytes)).attr("hexdigest")());
}

namespace {

// Matches on the error code in the response; a response without one compares as "" and counts as
// another failure.
bool missing_key(py::error_already_set& e) {
  if (!e.matches(kt::import("botocore.exceptions").attr("ClientError"))) return false;
  py::object error = e.value().attr("response").attr("get")("Error", py::dict());
  return kt::str(error.attr("get")("Code", py::str(""))) == "NoSuchKey";
}

}  // namespace

BackupList read_backup_list(py::object s3, py::object bucket, const std::string& folder) {
  BackupList list;
  py::object body;
  try {
    body = s3.attr("get_object")(py::arg("Bucket") = bucket, py::arg("Key") = object_key(folder, kBackupList))["Body"];
  } catch (py::error_already_set& e) {
    if (missing_key(e)) return list;
    throw;
  }
  // Set before parsing, so a damaged list is present but not readable, unlike a missing one.
  list.present = true;
  py::object data = py::none();
  try {
    data = kt::import("json").attr("loads")(body.attr("read")());
  } catch (py::error_already_set& e) {
    // Malformed JSON raises a ValueError subclass; `data` then stays None and the check below
    // marks the list unreadable.
    if (!e.matches(PyExc_ValueError)) throw;
  }
  py::object files = py::isinstance<py::dict>(data) ? data.attr("get")("files") : py::none();
  if (!py::isinstance<py::dict>(files)) {
    list.readable = false;
    return list;
  }
  for (auto item : py::reinterpret_borrow<py::dict>(files)) {
    if (!py::isinstance<py::str>(item.first) || !py::isinstance<py::str>(item.second)) {
      // One entry that is not text to text marks the whole list unreadable, though the good
      // entries are still collected.
      list.readable = false;
      continue;
    }
    list.files[kt::str(item.first)] = kt::str(item.second);
  }
  return list;
}

void write_backup_list(py::object s3, py::object bucket, const std::string& folder,
                       const std::map<std::string, std::string>& files) {
  py::dict listed;
  for (const auto& [path, sum] : files) listed[py::str(path)] = py::str(sum);
  py::dict data;
  data["files"] = listed;
  const std::string text =
      kt::str(kt::import("json").attr("dumps")(data, py::arg("indent") = 2, py::arg("sort_keys") = true)) + "\n";
  s3.attr("put_object")(py::arg("Bucket") = bucket, py::arg("Key") = object_key(folder, kBackupList),
                        py::arg("Body") = py::bytes(text));
}

void forget_in_backup_list(py::object s3, py::object bucket, const std::string& folder,
                           const std::vector<std::string>& paths) {
  BackupList list = read_backup_list(s3, bucket, folder);
  // An unreadable list is left alone, since writing it back would drop the entries that could not
  // be read.
  if (!list.present || !list.readable) return;
  size_t before = list.files.size();
  for (const std::string& path : paths) list.files.erase(path);
  // Erasing can only shrink the map, so an equal size means no path was listed and the upload is
  // skipped.
  if (list.files.size() != before) write_backup_list(s3, bucket, folder, list.files);
}

}  // namespace kt::s3
