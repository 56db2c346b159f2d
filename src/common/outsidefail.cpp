#include "outsidefail.hpp"

namespace kt {

namespace {

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == ':' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string first_line(const std::string& text) { return trim_end(text.substr(0, text.find_first_of("\r\n"))); }

// The lines of `text` after the first, trimmed, empty ones left out, joined
// with "; ".
std::string later_lines(const std::string& text) {
  std::string joined;
  size_t pos = text.find('\n');
  while (pos != std::string::npos) {
    size_t end = text.find('\n', pos + 1);
    std::string line = trim_end(text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1));
    line.erase(0, std::min(line.size(), line.find_first_not_of(' ')));
    if (!line.empty()) joined += (joined.empty() ? "" : "; ") + line;
    pos = end;
  }
  return joined;
}

// A line of readable length.
std::string readable(std::string line) {
  const size_t limit = 300;
  if (line.size() > limit) line = line.substr(0, limit) + "...";
  return line;
}

std::string short_text(const std::string& text) { return readable(first_line(text)); }

}  // namespace

std::string error_line(py::error_already_set& e) {
  const std::string text = str(e.value());
  std::string line = first_line(text);
  // A value botocore refuses before any call: the first line only says
  // "Parameter validation failed", the next ones name each parameter and the
  // value refused.
  if (e.matches(import("botocore.exceptions").attr("ParamValidationError"))) {
    const std::string report = later_lines(text);
    if (!report.empty()) line += ": " + report;
  }
  return readable(line);
}

std::optional<std::string> outside_cause(py::error_already_set& e) {
  py::object errors = import("botocore.exceptions");
  if (e.matches(errors.attr("NoCredentialsError")))
    return std::string("no AWS credentials found (set AWS_PROFILE or the AWS_ACCESS_KEY_ID variables)");
  // ResponseParserError: an answer that is not the service's (an endpoint that is not AWS).
  // Boto3Error: a refused S3 transfer (S3UploadFailedError wraps the refusal).
  if (e.matches(errors.attr("BotoCoreError")) || e.matches(errors.attr("ClientError")) ||
      e.matches(import("botocore.parsers").attr("ResponseParserError")) ||
      e.matches(import("boto3.exceptions").attr("Boto3Error")))
    return error_line(e);
  if (e.matches(PyExc_OSError)) {
    py::object err = e.value();
    py::object file = err.attr("filename");
    py::object why = err.attr("strerror");
    if (!file.is_none())
      return "cannot write " + short_text(str(file)) + ": " + (why.is_none() ? short_text(str(err)) : str(why));
    return short_text(str(err));
  }
  return std::nullopt;
}

}  // namespace kt
