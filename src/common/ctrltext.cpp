#include "ctrltext.hpp"

namespace kt::ctrl {

std::string login_failure(py::handle error, const std::string& where, const std::string& detail) {
  py::object cause = py::getattr(error, "cause", py::none());
  if (cause.is_none())
    return "the login at " + where + " failed: " + kt::str(py::type::of(error).attr("__name__")) + ": " + detail;
  if (py::bool_(py::getattr(error, "reached", py::bool_(false)))) return where + " answered the login with " + kt::str(cause);
  return "cannot reach " + where + ": " + kt::str(cause);
}

}  // namespace kt::ctrl
