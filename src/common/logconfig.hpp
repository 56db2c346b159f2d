// Installing the logging configuration of a command whose run log and alert
// log go to the output's log folder.
#pragma once

#include "ktpy.hpp"

namespace kt {

// logging.config.dictConfig(config). A log file that cannot be opened (a log
// folder of another user, a folder where the file goes) ends the process
// with one printed line naming the file and status 1.
void install_log_config(py::handle config);

}  // namespace kt
