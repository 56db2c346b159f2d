#include "armbusy.hpp"

namespace kt::arm {

bool busy_refusal(const py::error_already_set& e) {
  if (!kt::is_exception(e)) return false;
  py::object status = py::getattr(e.value(), "status_code", py::none());
  if (status.is_none() || !status.equal(py::int_(409))) return false;
  return kt::str(e.value()).find("AnotherOperationInProgress") != std::string::npos;
}

void ask_while_busy(const kt::Logger& logger, const std::string& what, int tries, py::handle pause,
                    const std::function<void()>& request, const std::function<bool()>& settled) {
  for (int attempt = 1;; ++attempt) {
    try {
      request();
      return;
    } catch (py::error_already_set& e) {
      if (!busy_refusal(e)) throw;
      if (settled && settled()) return;
      if (attempt >= tries) throw;
      logger.warning("  " + what + " refused while Azure is busy with another operation (AnotherOperationInProgress); "
                     "asking again in " + kt::str(pause) + " s (try " + std::to_string(attempt + 1) + " of " +
                     std::to_string(tries) + ")");
    }
    kt::import("time").attr("sleep")(pause);
  }
}

}  // namespace kt::arm
