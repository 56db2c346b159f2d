// The process's logging configuration: one dictionary, changed in place by the
// commands (log folder, console level) before they install it.
#include "ktpy.hpp"

// Builds nested Python dicts at import and publishes them as logging_config; nothing is opened or
// installed here. The dicts are stored by reference, so an edit to a handler entry through
// logging_config is what a later dictConfig call reads.
PYBIND11_MODULE(tracesetup, m) {
  kt::Module::init(m);
  py::module_ logging = kt::import("logging");
  m.attr("logging") = logging;

  auto fmt = [](const char* f) {
    py::dict d;
    d["format"] = f;
    return d;
  };
  py::dict formatters;
  formatters["extend"] = fmt("%(asctime)s - %(name)s - %(levelname)s - %(message)s");
  formatters["simpleTime"] = fmt("%(asctime)s %(message)s");
  formatters["simple"] = fmt("%(message)s");

  py::dict console, runLog, alertLog, latch;
  console["class"] = "logging.StreamHandler";
  console["formatter"] = "simple";
  console["level"] = logging.attr("WARNING");

  runLog["class"] = "logging.FileHandler";
  runLog["formatter"] = "simpleTime";
  runLog["level"] = logging.attr("INFO");
  // Relative, so it resolves against the working directory when dictConfig creates the handler,
  // which also opens the file; a new folder must be set before that.
  runLog["filename"] = "kt.log";
  runLog["mode"] = "a";

  alertLog["class"] = "logging.FileHandler";
  alertLog["formatter"] = "simpleTime";
  alertLog["level"] = logging.attr("WARNING");
  alertLog["filename"] = "kt.alert.log";
  alertLog["mode"] = "a";

  // A dotted path that dictConfig imports at install time, so this module needs no import of it.
  latch["class"] = "kt.core.FaultLatch.FaultLatch";
  latch["level"] = logging.attr("ERROR");

  py::dict handlers;
  handlers["consoleHandler"] = console;
  handlers["logConsoleHandler"] = runLog;
  handlers["alertHandler"] = alertLog;
  handlers["faultLatch"] = latch;

  py::dict root;
  root["handlers"] = py::list(py::make_tuple("consoleHandler"));
  root["level"] = logging.attr("CRITICAL");

  py::dict kt_logger;
  kt_logger["handlers"] = py::list(py::make_tuple("consoleHandler", "logConsoleHandler", "alertHandler", "faultLatch"));
  // Lets every level through to the handlers, whose own levels then filter: INFO reaches only
  // kt.log, ERROR all four.
  kt_logger["level"] = logging.attr("DEBUG");
  // Without this, records would also climb to root and print twice on consoleHandler.
  kt_logger["propagate"] = 0;
  py::dict loggers;
  loggers["kt"] = kt_logger;

  py::dict config;
  config["version"] = 1;
  config["formatters"] = formatters;
  config["handlers"] = handlers;
  config["root"] = root;
  config["loggers"] = loggers;
  m.attr("logging_config") = config;
}
