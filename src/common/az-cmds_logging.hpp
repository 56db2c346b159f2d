// The logging step of the Azure commands that read an input file: the
// logging dictionary that the input's log set-up returned, installed with the
// console showing INFO, and the command line framed at the head of the log.
#pragma once

#include "ktpy.hpp"

namespace kt::armcmd {

// Sets the console handler of `tracesetup.logging_config` to INFO, installs
// the dictionary with logging.config.dictConfig and logs the command line
// ("<command> <arguments>") through common.logCommandOptions.
void install_command_logging(py::object tracesetup, py::handle common, const char* command);

}  // namespace kt::armcmd
