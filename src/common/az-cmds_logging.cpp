/*
 * Sets the console level in the logging dictionary before dictConfig reads it, and logs the
 * command line only once the handlers are in place.
 */
#include "az-cmds_logging.hpp"

#include "cmdinput.hpp"

namespace kt::armcmd {

void install_command_logging(py::object tracesetup, py::handle common, const char* command) {
  py::object config = tracesetup.attr("logging_config");
  config["handlers"]["consoleHandler"]["level"] = kt::import("logging").attr("INFO");
  kt::import("logging.config").attr("dictConfig")(config);
  common.attr("logCommandOptions")(kt::command_line(command));
}

}  // namespace kt::armcmd
