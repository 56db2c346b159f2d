/*
 * Writes framed banners through a Logger and points two file handlers of a logging dictionary at a
 * folder. The dictionary is changed in place, so the new paths take effect only when it is
 * installed afterwards.
 */
#include "logbanner.hpp"

namespace kt {

void log_banner(const Logger& log, void (Logger::*level)(const std::string&) const, char rule_char,
                const std::vector<std::string>& lines) {
  const std::string rule(45, rule_char);
  for (const std::string& line : {std::string(), rule, std::string()}) (log.*level)(line);
  for (const std::string& line : lines) (log.*level)(line);
  for (const std::string& line : {std::string(), rule, std::string()}) (log.*level)(line);
}

py::object point_log_files(py::object tracesetup, const std::string& folder) {
  py::object os = import("os");
  if (!os.attr("path").attr("exists")(folder).cast<bool>()) os.attr("makedirs")(folder);
  py::object handlers = tracesetup.attr("logging_config")["handlers"];
  // Both handler entries must already exist; a missing one raises KeyError.
  handlers["logConsoleHandler"]["filename"] = py::str(folder + "/kt.log");
  handlers["alertHandler"]["filename"] = py::str(folder + "/kt.alert.log");
  return tracesetup;
}

}  // namespace kt
