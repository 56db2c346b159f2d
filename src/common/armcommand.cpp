#include "armcommand.hpp"

#include "armclient.hpp"
#include "armids.hpp"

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

// The fault of the KT_ARM_ENDPOINT setting, or empty text when it is sound.
std::string endpoint_fault() {
  try {
    kt::arm::endpoint();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return kt::str(e.value());
  }
  return std::string();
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
    if (path.empty()) kt::print("No input file given: name it with --yaml_file <file>");
    kt::exit(1);
  }
  return path;
}

void run_command(const std::function<int()>& body, const std::function<void()>& after_stop) {
  // Interrupts and AWS errors are the AWS commands' own end.
  kt::run_aws_command([&] {
    try {
      return body();
    } catch (py::error_already_set& e) {
      const bool interrupted = e.matches(PyExc_KeyboardInterrupt);
      // A wrong KT_ARM_ENDPOINT stops the first Azure client that is made.
      std::string setting = e.matches(PyExc_ValueError) ? endpoint_fault() : std::string();
      if (!setting.empty()) {
        kt::Logger("kt").error("**Error** " + setting);
        if (after_stop) after_stop();
        return 1;
      }
      if (!interrupted && !is_outside_error(e)) {
        if (after_stop) after_stop();  // before the AWS end's line or the traceback
        throw;
      }
      if (interrupted && !after_stop) throw;  // the AWS end's own line
      kt::Logger("kt").error(interrupted ? std::string("**Error** Interrupted") : "**Error** " + kt::arm::error_line(e));
      if (after_stop) after_stop();
      return interrupted ? 130 : 1;
    }
  });
  kt::exit(0);
}

std::unique_ptr<kt::RunLock> take_run_lock(const std::string& path, const std::string& command) {
  const kt::Logger log("kt");
  try {
    std::unique_ptr<kt::RunLock> lock = kt::RunLock::take(path, command);
    if (!lock->taken_over().empty()) log.warning("**Alert** " + lock->taken_over());
    return lock;
  } catch (const kt::RunLockHeld& held) {
    log.error(std::string("**Error** ") + held.what());
    kt::exit(1);
  } catch (py::error_already_set& e) {
    // A folder the lock cannot be made in is one the run cannot write its
    // record in either: the command's own check names it before any change.
    if (!e.matches(PyExc_OSError)) throw;
    log.warning("**Alert** the run lock " + path + " cannot be made (" + kt::str(e.value()) +
                "): this run takes no lock");
    return nullptr;
  }
}

std::unique_ptr<kt::RunLock> take_account_lock(const std::string& command) {
  py::object tmp = kt::import("kt.arm.res.Globals").attr("Globals").attr("getTmpPath")();
  return take_run_lock(kt::str(kt::import("os.path").attr("abspath")(tmp)) + "/.kt-run.lock", command);
}

}  // namespace kt::armcmd
