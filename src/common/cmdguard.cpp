#include "cmdguard.hpp"

namespace kt {

namespace {

bool is_aws_error(const py::error_already_set& e) {
  py::module_ errors = kt::import("botocore.exceptions");
  return e.matches(errors.attr("BotoCoreError")) || e.matches(errors.attr("ClientError"));
}

}  // namespace

void run_aws_command(const std::function<int()>& body) {
  const kt::Logger log("kt");
  int status = 0;
  try {
    status = body();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {
      log.error("**Error** Interrupted");
      status = 130;
    } else if (is_aws_error(e)) {
      std::string cause = kt::str(e.value());
      if (e.matches(kt::import("botocore.exceptions").attr("NoRegionError")))
        cause += " (set AWS_DEFAULT_REGION)";
      log.error("**Error** " + cause);
      status = 1;
    } else {
      throw;
    }
  }
  if (status != 0) kt::exit(status);
}

}  // namespace kt
