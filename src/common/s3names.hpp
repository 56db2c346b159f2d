// Where an account folder's files lie in the S3 store: under
// "kt/<the folder's own name>/", each at its path relative to the folder.
#pragma once

#include <string>

namespace kt::s3 {

// The folder's own name: the part after the last "/", trailing "/" ignored.
std::string folder_name(const std::string& path);

// The key of `file` (relative to the account folder `folder`):
// "kt/<folder name>/<file>".
std::string object_key(const std::string& folder, const std::string& file);

}  // namespace kt::s3
