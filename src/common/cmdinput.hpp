// Reading the input file of a command before logging is installed: the file
// is read through the common class, and every problem with it (unreadable,
// not YAML, not a map, a required key missing) ends the process with one
// printed line and status 1 instead of a traceback.
#pragma once

#include <string>
#include <vector>

#include "ktpy.hpp"

namespace kt {

// The command line as the banner shows it: the command's dotted name and the
// arguments after the program name.
std::string command_line(const char* command);

// common.initLogLocation(accounts_data): the logging-setup module, with both
// log files in the output's log folder. A folder that cannot be made ends the
// process with one printed line and status 1.
py::object init_log_location(py::handle common, py::handle accounts_data);

// Calls reader() (which reads and returns the input map of `path`); a file
// that cannot be read or parsed, or a document that is not a map, prints one
// line naming `path` and ends the process with status 1.
py::object read_input_map(const std::string& path, const std::function<py::object()>& reader);

// Collects the required keys that an input map lacks, as dotted paths
// ("account_info[0].regions[1].region"), and ends the process with the first
// one printed when any is missing.
class InputCheck {
 public:
  explicit InputCheck(std::string path) : path_(std::move(path)) {}

  // map[key] when `map` is a map holding `key` (with a value unless
  // `allow_null`); otherwise records the problem and returns None.
  py::object need(py::handle map, const char* key, const std::string& where, bool allow_null = false);
  // Like need(), and the value must be a list.
  py::object need_list(py::handle map, const char* key, const std::string& where);
  // Prints the first problem and ends the process with status 1, if any.
  void finish() const;
  bool ok() const { return problems_.empty(); }

  static std::string at(const std::string& where, const char* key);
  static std::string at(const std::string& where, size_t index);

 private:
  std::string path_;
  std::vector<std::string> problems_;
};

}  // namespace kt
