/*
 * Turns the outcome of a controller request into text or a verdict, reading Python objects by
 * attribute and key. Errors lacking the looked-up attributes fall back to defaults.
 */
#include "ctrltext.hpp"

namespace kt::ctrl {

std::string login_failure(py::handle error, const std::string& where, const std::string& detail) {
  py::object cause = py::getattr(error, "cause", py::none());
  if (cause.is_none())
    return "the login at " + where + " failed: " + kt::str(py::type::of(error).attr("__name__")) + ": " + detail;
  if (py::bool_(py::getattr(error, "reached", py::bool_(false)))) return where + " answered the login with " + kt::str(cause);
  return "cannot reach " + where + ": " + kt::str(cause);
}

bool accepted(py::handle reply, std::string& reason) {
  py::object body;
  try {
    body = reply.attr("json")();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit are not Exceptions and must pass through, or Ctrl-C would
    // read as a bad reply.
    if (!kt::is_exception(e)) throw;
    reason = "the reply is not JSON";
    return false;
  }
  if (!py::isinstance<py::dict>(body)) {
    reason = "the reply is not a JSON object";
    return false;
  }
  py::dict map = py::reinterpret_borrow<py::dict>(body);
  // Judged by Python truth: 1 accepts, while null, 0 or an absent key refuses.
  if (map.contains("return") && py::bool_(map["return"])) return true;
  reason = map.contains("reason") ? kt::str(map["reason"]) : std::string("no reason given");
  return false;
}

}  // namespace kt::ctrl
