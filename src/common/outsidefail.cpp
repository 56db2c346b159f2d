#include "outsidefail.hpp"

namespace kt {

namespace {

// Cuts a cause to its first line, of readable length.
std::string short_line(std::string text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
  const size_t limit = 300;
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

}  // namespace

std::optional<std::string> outside_cause(py::error_already_set& e) {
  py::object errors = import("botocore.exceptions");
  if (e.matches(errors.attr("NoCredentialsError")))
    return std::string("no AWS credentials found (set AWS_PROFILE or the AWS_ACCESS_KEY_ID variables)");
  // ResponseParserError: an answer that is not the service's (an endpoint that is not AWS).
  // Boto3Error: a refused S3 transfer (S3UploadFailedError wraps the refusal).
  if (e.matches(errors.attr("BotoCoreError")) || e.matches(errors.attr("ClientError")) ||
      e.matches(import("botocore.parsers").attr("ResponseParserError")) ||
      e.matches(import("boto3.exceptions").attr("Boto3Error")))
    return short_line(str(e.value()));
  if (e.matches(PyExc_OSError)) {
    py::object err = e.value();
    py::object file = err.attr("filename");
    py::object why = err.attr("strerror");
    if (!file.is_none())
      return "cannot write " + short_line(str(file)) + ": " + (why.is_none() ? short_line(str(err)) : str(why));
    return short_line(str(err));
  }
  return std::nullopt;
}

}  // namespace kt
