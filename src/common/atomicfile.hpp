// Whole-file writes for the records the system keeps between runs.
//
// write_file_atomic writes the content to a new file in the target's own
// folder and renames it over the target: a reader sees the old record or the
// new one, never a part of either, and a failed write leaves the old record in
// place. A new file gets the default permissions (0666 less the umask), a
// replaced one keeps its own. The temporary file is removed when anything
// fails. Errors are raised as Python OSError (with errno and the file name),
// so callers see the same error a Python open() would have given.
#pragma once

#include <string>

namespace kt {

void write_file_atomic(const std::string& path, const std::string& content);

// The whole content of a file, byte for byte; OSError when it cannot be read.
std::string read_file_bytes(const std::string& path);

// Raises the Python OSError of `err` for `path`, as open() would.
[[noreturn]] void raise_os_error(int err, const std::string& path);

// The folder a path lies in ("." for a bare name, "/" at the root).
std::string folder_of(const std::string& path);

}  // namespace kt
