#include "az-cutover_cmd.hpp"

#include "cmdguard.hpp"

namespace kt::armcmd {

namespace {

const char* const kS3Yaml = "/tmp/discovery.yaml";

// The errors of the outside world, by module and class name; a module that
// is not installed has none to catch.
const std::pair<const char*, const char*> kOutsideErrors[] = {
    {"azure.core.exceptions", "AzureError"},
    {"requests.exceptions", "RequestException"},
    {"kt.exceptions", "QuorvelException"},
};

bool is_outside_error(const py::error_already_set& e) {
  if (e.matches(PyExc_OSError)) return true;
  for (const auto& [module, name] : kOutsideErrors) {
    auto type = kt::attempt([&] { return kt::import(module).attr(name); });
    if (type && e.matches(*type)) return true;
  }
  return false;
}

// The first line of an error's text (Azure errors add the code and message on
// further lines), or its type name when it has no text.
std::string first_line(const py::error_already_set& e) {
  std::string text = kt::str(e.value());
  size_t start = text.find_first_not_of(" \r\n");
  if (start == std::string::npos) return kt::str(e.type().attr("__name__"));
  size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string find_input_file(py::handle aws, py::handle s3_value, py::handle yaml_file) {
  std::string path;
  if (!s3_value.is_none()) {
    if (!aws.attr("downloadS3Yaml")(s3_value).cast<bool>()) {
      kt::print("Failed to download YAML File from S3 using the yaml info: " + kt::str(s3_value));
      kt::exit(1);
    }
    path = kS3Yaml;
  } else if (!yaml_file.is_none() && py::bool_(py::reinterpret_borrow<py::object>(yaml_file))) {
    path = kt::str(yaml_file);
  } else {
    kt::print(
        "Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file to specify the local "
        "filename");
  }
  if (!kt::import("os.path").attr("isfile")(path).cast<bool>()) {
    kt::print("YAML File " + path + " does not exist");
    kt::exit(1);
  }
  return path;
}

void run_command(const std::function<int()>& body) {
  // Interrupts and AWS errors are the AWS commands' own end.
  kt::run_aws_command([&] {
    try {
      return body();
    } catch (py::error_already_set& e) {
      if (!is_outside_error(e)) throw;
      kt::Logger("kt").error("**Error** " + first_line(e));
      return 1;
    }
  });
  kt::exit(0);
}

}  // namespace kt::armcmd
