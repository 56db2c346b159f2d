// The route deletion command: deletes, in every route table of one VPC, each
// route whose IPv4 destination is one of the CIDRs given. --dry_run logs the
// same lines, after one saying so, and deletes nothing. A CIDR that is not a
// network as written is named in a warning: it matches no route, and so is
// a matching route whose target is local (the VPC's own route, which AWS does
// not delete). A VPC the region does not have is an error (status 1).
#include "cmdguard.hpp"
#include "helptext.hpp"
#include "keycheck.hpp"
#include "ktpy.hpp"
#include "logconfig.hpp"

namespace {

kt::Module self;

// The region of the command line, once it is read: the AWS error line names it.
std::string region_;

const std::string kHelpEpilog = kt::help_epilog(
    "  AWS_PROFILE, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, ...\n"
    "                        the process's own AWS credentials, used only to\n"
    "                        assume the role in the account (in <region>)\n"
    "  AWS_ENDPOINT_URL      another address for every AWS call (an emulator)\n",
    "  0    done: each route written exactly as a CIDR given is deleted (a CIDR\n"
    "       that is not a network as written matches nothing, and a route to\n"
    "       local, the VPC's own, is kept: a warning each)\n"
    "  1    the VPC is not in the region, the role cannot be assumed, no AWS\n"
    "       credentials, AWS unreachable, a deletion refused (the routes\n"
    "       deleted before it stay deleted)\n");

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = "kt-purge-hop", py::arg("description") = "Delete route in VPC route table(s)",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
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

// Why `item` can never equal a route's IPv4 destination, which AWS keeps in
// the network's own form ("10.30.0.0/16"); nothing when it can.
std::optional<std::string> never_matches(py::handle item) {
  const std::string text = kt::str(item);
  if (text.empty()) return std::string("an empty entry");
  if (text.find_first_of(" \t\r\n") != std::string::npos) return std::string("it holds a blank");
  py::object network;
  try {
    network = self.use("ipaddress").attr("ip_network")(item);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return kt::str(e.value());
  }
  if (network.attr("version").cast<int>() != 4) return std::string("not an IPv4 network");
  const std::string canonical = kt::str(network);
  if (canonical != text) return "not written as the network " + canonical;
  return std::nullopt;
}

int run() {
  // --help and a wrong command line end here, before the log files are made.
  py::object args = parse_args();
  region_ = kt::str(args.attr("region"));
  kt::install_log_config(self.use("tracesetup").attr("logging_config"));
  py::object logger = self.use("logging").attr("getLogger")("kt");
  const bool dry_run = py::bool_(args.attr("dry_run"));
  if (dry_run) logger.attr("info")("Dry run: nothing is deleted; the lines below say what a run would delete");

  py::object common = self.use("common");
  std::string role_arn = "arn:aws:iam::" + kt::str(args.attr("accountId")) + ":role/" + kt::str(args.attr("role"));
  py::object creds = common.attr("get_temp_creds_for_account")(role_arn, py::arg("region") = args.attr("region"));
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
  // Exact text match: the items are neither trimmed nor mended. One that is
  // not a network as AWS writes it is named, since it deletes nothing.
  py::list wanted = py::str(cidrs).attr("split")(",");
  for (auto item : wanted)
    if (auto why = never_matches(item))
      logger.attr("warning")("  **Warning** \"" + kt::clipped(item) + "\" matches no route: " + *why);

  // The routes are read from the table's own list: the route objects of a
  // table that holds IPv6 routes pair a destination with another route's
  // fields, its target among them.
  for (auto table : ec2.attr("Vpc")(vpc_id).attr("route_tables").attr("all")()) {
    const std::string table_id = kt::str(table.attr("id"));
    for (auto route : table.attr("routes_attribute")) {
      py::object dest = py::reinterpret_borrow<py::dict>(route).attr("get")("DestinationCidrBlock");
      if (dest.is_none() || !wanted.contains(dest)) continue;
      if (kt::str(py::reinterpret_borrow<py::dict>(route).attr("get")("GatewayId", "")) == "local") {
        logger.attr("warning")("  **Warning** " + kt::str(dest) + " in " + table_id +
                               " goes to local, the VPC's own route: not deleted");
        continue;
      }
      logger.attr("info")("  delete " + kt::str(dest) + " in " + table_id);
      if (!dry_run) ec2.attr("Route")(table_id, dest).attr("delete")();
    }
  }
  kt::print("Done");
  return 0;
}

void main_() { kt::run_aws_command(&run, [] { return region_; }); }

}  // namespace

PYBIND11_MODULE(_purge_hop, m) {
  self = kt::Module::init(m);
  for (const char* name : {"argparse", "logging", "ipaddress"}) m.attr(name) = kt::import(name);
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("tracesetup") = kt::import("kt.tracesetup");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.def("main", &main_, "Runs the route deletion command on the process's command line.");
}
