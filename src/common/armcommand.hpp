// The opening and the end shared by the Azure commands that switch traffic
// and clean up after a switch: finding the input file (a local file or one
// fetched from the S3 store), and one line instead of a traceback when Azure,
// the controller, S3 or the file system fails in a way the command does not
// handle itself, or when the operator presses Ctrl-C.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ktpy.hpp"
#include "runlock.hpp"

namespace kt::armcmd {

// The local path of the input file. With `s3_value` (the --s3_yaml_download
// value, any text, the empty one too) the file is fetched through
// aws.downloadS3Yaml to /tmp/discovery.yaml; a failed download prints one line
// and ends the process with status 1. Otherwise a non-empty `yaml_file` is
// the path; without either a hint is printed and the path is empty. A path
// that is not an existing regular file prints one line (and for the empty
// path a second one naming --yaml_file) and ends the process with status 1.
// Runs before logging is installed: everything is printed.
std::string find_input_file(py::handle aws, py::handle s3_value, py::handle yaml_file);

// Runs body(), which returns the command's exit status, and ends the process
// with it. A failure of Azure, the controller transport, S3 or the file system
// that reaches here ends it with 1, Ctrl-C with 130, each after one ERROR line
// on the `kt` logger; `after_stop`, when given, runs after that line (a
// command's last word on what a stop left behind).
[[noreturn]] void run_command(const std::function<int()>& body, const std::function<void()>& after_stop = {});

// One changing run at a time: takes the run lock `path` for this run, naming
// it `command`. A lock left by a run that is gone is named in a WARNING and
// taken over; while a live run holds it, one ERROR line names that run and
// the process ends with status 1, before any change. Keep the result for the
// whole run.
std::unique_ptr<kt::RunLock> take_run_lock(const std::string& path, const std::string& command);

// The same for the account whose folder common.setupTargetFolder set last:
// its lock is `<account folder>/tmp/.kt-run.lock`, beside its revert.json.
std::unique_ptr<kt::RunLock> take_account_lock(const std::string& command);

}  // namespace kt::armcmd
