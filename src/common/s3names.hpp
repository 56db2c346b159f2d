// Where an account folder's files lie in the S3 store: under
// "kt/<the folder's own name>/", each at its path relative to the folder.
//
// A backup ends with its list, "kt/<folder name>/.kt-backup.json": each file
// it stored, by its path within the folder, with the SHA-256 of what it
// stored. The download gives exactly those files, each in the version (the
// bucket is versioned) that holds that content; a store without the list (one
// written by an earlier version) is read whole, every object under the prefix.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace kt::s3 {

// The folder's own name: the part after the last "/", trailing "/" ignored.
std::string folder_name(const std::string& path);

// The key of `file` (relative to the account folder `folder`):
// "kt/<folder name>/<file>".
std::string object_key(const std::string& folder, const std::string& file);

// The name of the backup's list within the folder's prefix.
extern const char* const kBackupList;

// The SHA-256 of the bytes, in hex.
std::string digest(const std::string& bytes);

// The last backup's list: each path with its digest.
struct BackupList {
  bool present = false;   // false: a store written before lists were kept
  bool readable = true;   // false: an object kt cannot read as a list
  std::map<std::string, std::string> files;
};

// Reads the folder's list (`folder` as object_key takes it) with the S3
// client; a refusal other than a missing key reaches the caller.
BackupList read_backup_list(pybind11::object s3, pybind11::object bucket, const std::string& folder);

void write_backup_list(pybind11::object s3, pybind11::object bucket, const std::string& folder,
                       const std::map<std::string, std::string>& files);

// Takes the paths out of the folder's list, where it names them.
void forget_in_backup_list(pybind11::object s3, pybind11::object bucket, const std::string& folder,
                           const std::vector<std::string>& paths);

}  // namespace kt::s3
