// Two logging steps that several common classes share: the framed banner of
// the log and pointing the run log and the alert log into a log folder.
#pragma once

#include <string>
#include <vector>

#include "ktpy.hpp"

namespace kt {

// Logs, each as its own record at `level` on `log`: an empty line, a rule of
// 45 `rule_char`, an empty line, `lines`, an empty line, the rule, an empty line.
void log_banner(const Logger& log, void (Logger::*level)(const std::string&) const, char rule_char,
                const std::vector<std::string>& lines);

// Makes `folder` (with its parents) when it does not exist and sets the file
// names of the run log ("kt.log") and the alert log ("kt.alert.log") in the
// logging dictionary of `tracesetup` to that folder. Returns `tracesetup`.
py::object point_log_files(py::object tracesetup, const std::string& folder);

}  // namespace kt
