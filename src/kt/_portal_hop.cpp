// The endpoint route command: adds one route table to one VPC endpoint. When
// AWS refuses, the operator is told to add the entry by hand and the command
// ends with status 1.
#include "cmdguard.hpp"
#include "helptext.hpp"
#include "ktpy.hpp"
#include "logconfig.hpp"

namespace {

kt::Module self;

// The region of the command line, once it is read: the AWS error line names it.
std::string region_;

const std::string kHelpEpilog = kt::help_epilog(
    "  AWS_PROFILE, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, ...\n"
    "                        the process's own AWS credentials, used only to\n"
    "                        assume <role_arn> (in <region>)\n"
    "  AWS_ENDPOINT_URL      another address for every AWS call (an emulator)\n",
    "  0    done: the route table is added to the endpoint\n"
    "  1    AWS refused the change (add the entry by hand, see kt.alert.log), the\n"
    "       role cannot be assumed, no AWS credentials, AWS unreachable\n");

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = "kt-portal-hop", py::arg("description") = "Add a route table to a VPC endpoint",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  parser.attr("add_argument")("region", py::arg("metavar") = "region");
  parser.attr("add_argument")(
      "role_arn", py::arg("metavar") = "role_arn",
      py::arg("help") = "the full ARN of the role to assume (arn:aws:iam::<account>:role/<name>), not its name");
  parser.attr("add_argument")("vpceId", py::arg("metavar") = "vpc_endpoint_id");
  parser.attr("add_argument")("hopSheetId", py::arg("metavar") = "route_table_id");
  return parser.attr("parse_args")();
}

// Whether assuming the role failed on the value given as role_arn: botocore
// or STS refused it (a role name where an ARN belongs). Any other failure (a
// mistyped region, no credentials, AWS unreachable, a role that refuses the
// caller) is told with the region, as the other account commands tell it.
bool role_arn_refused(py::error_already_set& e) {
  py::object errors = self.use("botocore").attr("exceptions");
  if (e.matches(errors.attr("ParamValidationError"))) return true;
  if (!e.matches(errors.attr("ClientError"))) return false;
  py::object record = e.value().attr("response").attr("get")("Error", py::dict());
  return kt::str(record.attr("get")("Code", py::str(""))) == "ValidationError";
}

int run() {
  // --help and a wrong command line end here, before the log files are made.
  py::object args = parse_args();
  region_ = kt::str(args.attr("region"));
  kt::install_log_config(self.use("tracesetup").attr("logging_config"));
  py::object logger = self.use("logging").attr("getLogger")("kt");

  py::object common = self.use("common");
  py::object creds;
  try {
    creds = common.attr("get_temp_creds_for_account")(args.attr("role_arn"), py::arg("region") = args.attr("region"));
  } catch (py::error_already_set& e) {
    if (!role_arn_refused(e)) throw;
    logger.attr("error")("**Error** role_arn " + kt::str(args.attr("role_arn")) + ": " + kt::aws_cause(e));
    return 1;
  }
  py::object client = common.attr("get_ec2_resource_handler")(args.attr("region"), creds).attr("meta").attr("client");

  std::string vpce_id = kt::str(args.attr("vpceId"));
  std::string table_id = kt::str(args.attr("hopSheetId"));
  py::list tables;
  tables.append(args.attr("hopSheetId"));
  try {
    client.attr("modify_vpc_endpoint")(py::arg("VpcEndpointId") = args.attr("vpceId"),
                                       py::arg("AddRouteTableIds") = tables);
  } catch (py::error_already_set& e) {
    if (!e.matches(self.use("botocore").attr("exceptions").attr("ClientError"))) throw;
    logger.attr("error")("**Error** region " + region_ + ": adding route table " + table_id + " to endpoint " +
                         vpce_id + " failed: " + kt::aws_cause(e));
    logger.attr("error")("  **Alert** " + table_id + " - " + vpce_id + " --> Please add this entry manually");
    return 1;
  }
  logger.attr("info")("- Added " + vpce_id + " to " + table_id);
  return 0;
}

void main_() { kt::run_aws_command(&run, [] { return region_; }); }

}  // namespace

PYBIND11_MODULE(_portal_hop, m) {
  self = kt::Module::init(m);
  for (const char* name : {"argparse", "logging"}) m.attr(name) = kt::import(name);
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("botocore") = kt::import("botocore");
  kt::import("botocore.exceptions");
  m.attr("tracesetup") = kt::import("kt.tracesetup");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.def("main", &main_, "Runs the endpoint route command on the process's command line.");
}
