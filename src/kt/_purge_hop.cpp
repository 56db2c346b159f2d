// The route deletion command: deletes, in every route table of one VPC, each
// route whose IPv4 destination is one of the CIDRs given. --dry_run logs the
// same lines and deletes nothing. A VPC the region does not have is an error
// (status 1).
#include "cmdguard.hpp"
#include "ktpy.hpp"
#include "logconfig.hpp"

namespace {

kt::Module self;

py::object parse_args() {
  py::object parser =
      self.use("argparse").attr("ArgumentParser")(py::arg("description") = "Delete route in VPC route table(s)");
  parser.attr("add_argument")("--dry_run", py::arg("action") = "store_true", py::arg("default") = false,
                              py::arg("help") = "Dry run purge_hop logic and show what will be done");
  parser.attr("add_argument")("accountId", py::arg("metavar") = "accountId");
  parser.attr("add_argument")("role", py::arg("metavar") = "role");
  parser.attr("add_argument")("region", py::arg("metavar") = "region");
  parser.attr("add_argument")("vpcId", py::arg("metavar") = "vpc_id");
  parser.attr("add_argument")("cidrs", py::arg("metavar") = "cidrs",
                              py::arg("help") = "list of comma separated cidr, e.g., 10.1.1.0/24,10.1.2.0/24");
  return parser.attr("parse_args")();
}

int run() {
  kt::install_log_config(self.use("tracesetup").attr("logging_config"));
  py::object logger = self.use("logging").attr("getLogger")("kt");
  py::object args = parse_args();
  const bool dry_run = py::bool_(args.attr("dry_run"));

  py::object common = self.use("common");
  std::string role_arn = "arn:aws:iam::" + kt::str(args.attr("accountId")) + ":role/" + kt::str(args.attr("role"));
  py::object creds = common.attr("get_temp_creds_for_account")(role_arn);
  py::object ec2 = common.attr("get_ec2_resource_handler")(args.attr("region"), creds);

  std::string cidrs = kt::str(args.attr("cidrs"));
  std::string vpc_id = kt::str(args.attr("vpcId"));
  logger.attr("info")("Remove " + cidrs + " from all route tables in " + vpc_id + ":");
  // A VPC the region does not have has no route tables either: without this
  // a mistyped id would read as "nothing to delete".
  py::object found = ec2.attr("meta").attr("client").attr("describe_vpcs")(
      py::arg("Filters") = kt::aws_filters({{"vpc-id", args.attr("vpcId")}}))["Vpcs"];
  if (py::len(found) == 0) {
    logger.attr("error")("**Error** VPC " + vpc_id + " not found in " + kt::str(args.attr("region")));
    return 1;
  }
  // Exact text match: the items are neither trimmed nor checked.
  py::list wanted = py::str(cidrs).attr("split")(",");

  for (auto table : ec2.attr("Vpc")(vpc_id).attr("route_tables").attr("all")()) {
    for (auto route : table.attr("routes")) {
      py::object dest = route.attr("destination_cidr_block");
      if (dest.is_none() || !wanted.contains(dest)) continue;
      logger.attr("info")("  delete " + kt::str(dest) + " in " + kt::str(table.attr("id")));
      if (!dry_run) route.attr("delete")();
    }
  }
  kt::print("Done");
  return 0;
}

void main_() { kt::run_aws_command(&run); }

}  // namespace

PYBIND11_MODULE(_purge_hop, m) {
  self = kt::Module::init(m);
  for (const char* name : {"argparse", "logging"}) m.attr(name) = kt::import(name);
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("tracesetup") = kt::import("kt.tracesetup");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.def("main", &main_, "Runs the route deletion command on the process's command line.");
}
