// The Elastic IP quota command: shows the region's Elastic IP address quota,
// optionally the state of an earlier increase request, and optionally files a
// new increase request. Everything goes to the console as log lines; the
// command ends with status 1 when the increase request, or without one the
// quota read or the request status look-up, failed, and with 2 on a resource
// it does not handle.
#include "cmdguard.hpp"
#include "helptext.hpp"
#include "ktpy.hpp"
#include "logconfig.hpp"
#include "outsidefail.hpp"

#include <utility>
#include <vector>

namespace {

kt::Module self;

// The region of the command line, once it is read: the AWS error line names it.
std::string region_;

const char* const kServiceCode = "ec2";
const char* const kQuotaCode = "L-0263D0A3";  // EC2 Elastic IP addresses of a region

// The quota resources the command handles, by the word the command line
// gives for each.
const char* const kResources[] = {"eip"};

const std::string kHelpEpilog = kt::help_epilog(
    "  AWS_PROFILE, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, ...\n"
    "                        the process's own AWS credentials, used only to\n"
    "                        assume the role in the account (in <region>)\n"
    "  AWS_ENDPOINT_URL      another address for every AWS call (an emulator)\n",
    "  0    done: the quota shown, the request filed\n"
    "  1    what the command was run for failed: the increase request with\n"
    "       --req_quota, else the quota read or the --req_id look-up; or the role\n"
    "       cannot be assumed, no AWS credentials, AWS unreachable\n");

// The parsed command line. A resource the command does not handle and a
// --req_quota that is not a number are usage errors, found before any AWS call.
py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::list resources;
  for (const char* name : kResources) resources.append(name);
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = "kt-limits-admin", py::arg("description") = "Request quota increase",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  parser.attr("add_argument")("accountId", py::arg("metavar") = "accountId");
  parser.attr("add_argument")("region", py::arg("metavar") = "region");
  parser.attr("add_argument")("role_arn", py::arg("metavar") = "role_arn",
                              py::arg("help") = "the name of the role to assume in the account (not an ARN)");
  parser.attr("add_argument")("resource", py::arg("metavar") = "resource", py::arg("choices") = resources,
                              py::arg("help") = "manage quota increase for resource, e.g. eip");
  parser.attr("add_argument")("--req_quota", py::arg("default") = py::none(), py::arg("help") = "new quota limit");
  parser.attr("add_argument")("--req_id", py::arg("default") = py::none(), py::arg("help") = "check request status");
  py::object args = parser.attr("parse_args")();
  py::object req_quota = args.attr("req_quota");
  // An empty value (an unset shell variable) is no number either.
  if (!req_quota.is_none()) {
    auto value = kt::attempt([&] { return kt::import("builtins").attr("float")(req_quota); });
    if (!value || !kt::import("math").attr("isfinite")(*value).cast<bool>())
      parser.attr("error")("argument --req_quota: not a number: " + kt::str(py::repr(req_quota)));
  }
  return args;
}

// Every record of `kt` at INFO and above goes to the console only.
void install_logging() {
  py::object config = self.use("tracesetup").attr("logging_config");
  kt::install_log_config(config);
  config["handlers"]["consoleHandler"]["level"] = self.use("logging").attr("INFO");
  py::list handlers;
  handlers.append("consoleHandler");
  config["loggers"]["kt"]["handlers"] = handlers;
  kt::install_log_config(config);
}

// A step that failed as one line naming the region: "**Error**" at ERROR
// (the step that decides the exit status), "**Alert**" at WARNING (a look-up
// beside a filed request).
void failed(py::object logger, const char* level, const std::string& cause) {
  const bool error = std::string(level) == "error";
  logger.attr(level)(std::string(error ? "**Error**" : "**Alert**") + " region " + region_ + ": " + cause);
}

// Runs one step; an error is logged as one line at `level` ("error" or
// "warning", see failed) and the next step goes on. False when the step
// failed.
template <typename F>
bool guarded(py::object logger, const char* level, F&& step) {
  try {
    return step();
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    if (e.matches(PyExc_KeyError))
      failed(logger, level, "the answer has no " + kt::str(py::repr(e.value().attr("args")[py::int_(0)])));
    else
      failed(logger, level, kt::is_aws_error(e) ? kt::aws_cause(e) : kt::error_line(e));
    return false;
  }
}

void log_fields(py::object logger, py::object record, const std::vector<std::pair<const char*, const char*>>& lines) {
  for (const auto& [label, field] : lines) logger.attr("info")(std::string(label) + kt::str(record[field]));
}

bool non_empty(py::object value) { return !value.is_none() && py::bool_(value); }

int run() {
  // --help and a wrong command line end here, before the log files are made.
  py::object args = parse_args();
  region_ = kt::str(args.attr("region"));
  install_logging();
  py::object logger = self.use("logging").attr("getLogger")("kt");

  py::object common = self.use("common");
  py::dict account;
  account["account_id"] = args.attr("accountId");
  account["role_name"] = args.attr("role_arn");
  py::object creds = common.attr("get_temp_creds_for_account")(common.attr("get_role_arn")(account),
                                                               py::arg("region") = args.attr("region"));
  py::object client = common.attr("get_sq_client_handler")(args.attr("region"), creds);

  // The exit status tells whether the request the command was run for went
  // through: the increase request when one is asked for, else the look-ups.
  // A failed look-up beside a filed request is a warning, so that a wrapper
  // that retries on failure does not file the request again.
  py::object req_quota = args.attr("req_quota");
  const bool requesting = non_empty(req_quota);
  const char* const read_level = requesting ? "warning" : "error";

  bool quota_read = guarded(logger, read_level, [&] {
    py::object quota = client.attr("get_service_quota")(py::arg("ServiceCode") = kServiceCode,
                                                        py::arg("QuotaCode") = kQuotaCode)["Quota"];
    if (py::reinterpret_borrow<py::dict>(quota).contains("ErrorReason")) {
      failed(logger, read_level, kt::str(kt::dig(quota, {"ErrorReason", "ErrorMessage"})));
      return false;
    }
    logger.attr("info")(kt::str(quota["QuotaName"]) + ": " + kt::str(quota["Value"]));
    return true;
  });

  py::object req_id = args.attr("req_id");
  bool status_read = true;
  if (non_empty(req_id)) {
    status_read = guarded(logger, read_level, [&] {
      py::object record = client.attr("get_requested_service_quota_change")(py::arg("RequestId") = req_id)["RequestedQuota"];
      log_fields(logger, record,
                 {{"ID:           ", "Id"},
                  {"Requester:    ", "Requester"},
                  {"Quota Name:   ", "QuotaName"},
                  {"Status:       ", "Status"},
                  {"Created:      ", "Created"},
                  {"Last Updated: ", "LastUpdated"}});
      return true;
    });
  }

  if (!requesting) return quota_read && status_read ? 0 : 1;
  bool filed = guarded(logger, "error", [&] {
    py::object desired = kt::import("builtins").attr("float")(req_quota);
    py::object record = client.attr("request_service_quota_increase")(
        py::arg("ServiceCode") = kServiceCode, py::arg("QuotaCode") = kQuotaCode,
        py::arg("DesiredValue") = desired)["RequestedQuota"];
    log_fields(logger, record, {{"Id:         ", "Id"}, {"Quota Name: ", "QuotaName"}, {"Status:     ", "Status"}});
    return true;
  });
  return filed ? 0 : 1;
}

void main_() { kt::run_aws_command(&run, [] { return region_; }); }

}  // namespace

PYBIND11_MODULE(_limits_admin, m) {
  self = kt::Module::init(m);
  for (const char* name : {"argparse", "logging"}) m.attr(name) = kt::import(name);
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("tracesetup") = kt::import("kt.tracesetup");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.def("main", &main_, "Runs the Elastic IP quota command on the process's command line.");
}
