/*
 * Runs a command's body and turns its outcome into the end of the process. A zero status returns
 * to the caller, while AWS failures and interrupts are logged and become a status to exit with.
 * Python errors of other kinds pass through unchanged.
 */
#include "cmdguard.hpp"

#include "outsidefail.hpp"

#include <cctype>

namespace kt {

bool is_aws_error(const py::error_already_set& e) {
  py::module_ errors = kt::import("botocore.exceptions");
  return e.matches(errors.attr("BotoCoreError")) || e.matches(errors.attr("ClientError")) ||
         e.matches(kt::import("botocore.parsers").attr("ResponseParserError")) ||
         e.matches(kt::import("boto3.exceptions").attr("Boto3Error"));
}

std::string aws_cause(py::error_already_set& e) {
  std::string cause = kt::error_line(e);
  // An error page where AWS's answer belongs (a proxy, an emulator without
  // the call): its first line says only that it is a page.
  std::string lower = cause;
  // Lower-casing byte by byte keeps the length, so a position found in lower also fits cause. For
  // example, "X: <HTML>..." becomes "X: an HTML page answered, not AWS".
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* page : {": <!doctype html", ": <html"}) {
    const size_t at = lower.find(page);
    if (at == std::string::npos) continue;
    cause = cause.substr(0, at) + ": an HTML page answered, not AWS";
    break;
  }
  if (e.matches(kt::import("botocore.exceptions").attr("NoRegionError"))) cause += " (set AWS_DEFAULT_REGION)";
  return cause;
}

void run_aws_command(const std::function<int()>& body, const std::function<std::string()>& region) {
  const kt::Logger log("kt");
  int status = 0;
  try {
    status = body();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {
      log.error("**Error** Interrupted");
      status = 130;
    } else if (is_aws_error(e)) {
      // region is asked only after the body has failed, because the body may be what sets it.
      const std::string where = region ? region() : std::string();
      log.error("**Error** " + (where.empty() ? std::string() : "region " + where + ": ") + aws_cause(e));
      status = 1;
    } else {
      throw;
    }
  }
  if (status != 0) kt::exit(status);
}

}  // namespace kt
