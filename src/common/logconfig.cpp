#include "logconfig.hpp"

namespace kt {

void install_log_config(py::handle config) {
  try {
    import("logging.config").attr("dictConfig")(config);
  } catch (py::error_already_set& e) {
    // The handler's OSError reaches us as the cause of dictConfig's ValueError.
    if (!e.matches(PyExc_ValueError)) throw;
    py::object cause = e.value().attr("__cause__");
    if (!py::isinstance(cause, py::handle(PyExc_OSError))) throw;
    py::object file = cause.attr("filename");
    py::object why = cause.attr("strerror");
    print("Cannot write the log file " + (file.is_none() ? std::string("?") : str(file)) + ": " +
          (why.is_none() ? str(cause) : str(why)));
    exit(1);
  }
}

}  // namespace kt
