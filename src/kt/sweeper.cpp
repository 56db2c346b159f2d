// The AWS clean-up library: class-level operations of CleanUp that delete,
// one kind of resource at a time, what a finished migration left behind in a
// VPC. The caller makes the clients, sets the modes and opens the `res` report
// logger; each operation only reads the cloud, writes its lines and, in live
// mode, deletes.
//
// Modes: DryRun reads and writes step and detail lines but changes nothing and
// reports nothing; ReportOnly writes the report lines as if it deleted and
// deletes nothing. The dry-run flag is always tested first.
//
// A report line never claims a delete that failed: in live mode it follows
// the delete call's return.
#include "ktpy.hpp"

#include <memory>
#include <set>

namespace {

// The usual path is: look up the resources, write a detail line, stop there in a dry run, delete
// unless report-only is set, then write the report line. Operations that must wait for AWS hand an
// attempt function to with_retry, and an attempt asks for another round by letting an exception
// out. The mode flags and DEL_VIF are class attributes, shared by all callers in the process. A
// VPN gateway is taken down in the order detachVpnGateway, waitUntilVgwDetached, deleteVpnGateway.
kt::Module self;

// Also handed to the retry wrapper by the two polling operations, so that their progress texts,
// which travel as exceptions, land in this module's log.
const char* const kLogger = KT_MODULE_NAME;

// The module logger and the report logger, fetched anew on every line.
kt::Logger log_() { return kt::Logger(kLogger); }
// Report lines go to the logger named "res" and not to the module's own, which keeps the record of
// deletions apart from the step details.
void report(const std::string& line) { kt::Logger("res").info(line); }

// Read from the class at each use, so a mode set between two calls takes effect at once. py::bool_
// applies Python's truth test.
bool dry_run(py::handle cls) { return py::bool_(cls.attr("DryRun")); }
bool report_only(py::handle cls) { return py::bool_(cls.attr("ReportOnly")); }

py::object client_error() { return self.use("botocore").attr("exceptions").attr("ClientError"); }
bool is_client_error(const py::error_already_set& e) { return e.matches(client_error()); }

// The AWS error code of a client error, or nothing when its reply has none.
std::optional<std::string> error_code(const py::error_already_set& e) {
  // botocore keeps the parsed reply in the exception's response attribute. Each level is tested
  // before it is read, because this runs inside catch blocks, where a KeyError would hide the AWS
  // error being handled.
  py::object response = py::getattr(e.value(), "response", py::none());
  if (!py::isinstance<py::dict>(response)) return std::nullopt;
  py::dict reply = response;
  if (!reply.contains("Error") || !py::isinstance<py::dict>(reply["Error"])) return std::nullopt;
  py::dict record = reply["Error"];
  if (!record.contains("Code")) return std::nullopt;
  return kt::str(record["Code"]);
}

// Just the exception's message; e.what() would add the type and the traceback to the log line.
std::string text(const py::error_already_set& e) { return kt::str(e.value()); }

// Answers false for anything but a dict instead of raising, which suits keys that a reply may
// lack; listed is for those it must have.
bool has(py::handle map, const char* key) {
  return py::isinstance<py::dict>(map) && py::reinterpret_borrow<py::dict>(map).contains(key);
}

// The list under `key` of an SDK reply; a missing key is an error.
py::list listed(py::handle reply, const char* key) { return reply[py::str(key)]; }

// The kind is matched exactly, so in a list "VGW" counts and "vgw" does not. None has no
// __contains__, so an operation that accepts None has to test for it before calling this.
bool selected(py::handle cResources, const char* kind) { return cResources.attr("__contains__")(kind).cast<bool>(); }

// Runs `attempt` under the retry package's wrapper: at most `tries` calls,
// `delay` seconds apart, retrying only errors of `kinds`; the last error
// reaches the caller. `logger` is the logger handed to the wrapper, or none
// for the wrapper's own.
void with_retry(std::function<void()> attempt, py::object kinds, int tries, int delay, const char* logger) {
  py::dict options;
  options["exceptions"] = kinds;
  options["tries"] = tries;
  options["delay"] = delay;
  if (logger) options["logger"] = self.use("logging").attr("getLogger")(logger);
  // retry_call is Python code, so the attempt is wrapped as a Python function. A C++ exception
  // leaving it arrives there as a Python error, which is what the wrapper compares with the given
  // kinds.
  self.use("retry_call")(py::cpp_function(std::move(attempt)), **options);
}

// For the polling operations, whose "not finished yet" signal is a plain Exception. A real failure
// of an AWS call is retried under this policy as well.
py::object any_error() { return kt::import("builtins").attr("Exception"); }

py::str vpc_id(py::handle vpc) { return vpc.attr("id"); }

// ------------------------------------------------------------ frame

void setDryRun(py::object cls) { cls.attr("DryRun") = py::bool_(true); }
// Nothing here clears either flag, so a mode once set holds for later operations too, until the
// caller resets the class attribute.
void setReportOnly(py::object cls) { cls.attr("ReportOnly") = py::bool_(true); }

// ------------------------------------------------------------ subnets

// One attempt. `deleted` holds the subnets that earlier attempts of the same
// call removed: the cloud no longer knows them, and that is what was wanted.
void subnet_attempt(py::object cls, py::object ec2_client, py::object subnetIds, std::set<std::string>& deleted) {
  if (py::len(subnetIds) == 0) return;
  log_().info("- Delete subnets associated with TGW");
  for (auto id : subnetIds) {
    const std::string subnet = kt::str(id);
    log_().info("  Delete subnet " + subnet);
    // A dry run goes on to the next id, so it still lists each subnet that a live run would try to
    // delete.
    if (dry_run(cls)) continue;
    if (!report_only(cls)) {
      try {
        ec2_client.attr("delete_subnet")(py::arg("SubnetId") = id);
        deleted.insert(subnet);
      } catch (py::error_already_set& e) {
        if (!is_client_error(e)) throw;
        auto code = error_code(e);
        // Something still sits in the subnet, such as a network interface being released.
        // Rethrowing ends this attempt, so the subnets after this one wait for the next.
        if (code && *code == "DependencyViolation") {
          log_().info("  **Retrying** in next 30 sec..");
          throw;
        }
        // Suppose A is deleted and B then has a dependency: the next attempt starts again at A and
        // gets NotFound. That is passed over without a second report line. An id that this call
        // did not delete is logged as an error instead.
        if (code && *code == "InvalidSubnetID.NotFound" && deleted.count(subnet)) continue;
        // Other client errors are not retried: the subnet is logged and skipped, so one bad id
        // does not hold up the rest.
        log_().error("  **Error** " + text(e));
        continue;
      }
    }
    report("  deleted subnet: " + subnet);
  }
}

void deleteSubnet(py::object cls, py::object ec2_client, py::object subnetIds) {
  // Held through a shared pointer, so that each attempt sees the same set however often the
  // callable is copied on its way to the wrapper.
  auto deleted = std::make_shared<std::set<std::string>>();
  // Ten attempts have nine pauses of 30 seconds between them, so the call waits up to four and a
  // half minutes before the last error reaches the caller.
  with_retry([=]() { subnet_attempt(cls, ec2_client, subnetIds, *deleted); }, client_error(), 10, 30, nullptr);
}

// ------------------------------------------------------------ VPC CIDRs

void deleteVpcCidr(py::object cls, py::object ec2_client, py::object vpc, py::object vpc_cidrs,
                   py::object api_endpoint_url, py::object CID, py::object gw_name) {
  py::dict associated;  // CIDR block -> association id, in listed order
  if (vpc_cidrs.is_none()) return;
  py::object reply = ec2_client.attr("describe_vpcs")(
      py::arg("Filters") = kt::aws_filters({{"vpc-id", vpc_id(vpc)}}));
  // A VPC that is not found ends the operation quietly, with no refresh of the spoke.
  if (!has(reply, "Vpcs") || py::len(reply["Vpcs"]) == 0) return;
  for (auto record : listed(reply, "Vpcs")) {
    for (auto entry : listed(record, "CidrBlockAssociationSet")) {
      // Blocks in another state, such as one already being disassociated, are left out, so a
      // repeated run does not request the same change again.
      if (kt::str(kt::dig(entry, {"CidrBlockState", "State"})) == "associated")
        associated[entry["CidrBlock"]] = entry["AssociationId"];
    }
  }
  // Every request is parsed before the first line or change: a text that is
  // not an IPv4 network (or has host bits set) stops the operation here.
  py::object ipv4 = self.use("ipaddress").attr("IPv4Network");
  std::vector<py::object> requested;
  for (auto cidr : vpc_cidrs) requested.push_back(ipv4(cidr));

  bool refresh = false;
  for (auto& network : requested) {
    const std::string net = kt::str(network);
    for (auto item : associated) {
      py::object block = self.use("ipaddress").attr("ip_network")(item.first);
      if (!block.attr("subnet_of")(network).cast<bool>()) continue;
      log_().info("- Delete CIDR " + net + " associated with VPC");
      // Set on a match, before the modes and the outcome are known, so a dry run also announces
      // the refresh, and a failed disassociation does not prevent it.
      refresh = true;
      if (dry_run(cls)) continue;
      if (report_only(cls)) {
        report("  deleted VPC cidr: " + net);
        continue;
      }
      try {
        ec2_client.attr("disassociate_vpc_cidr_block")(py::arg("AssociationId") = item.second);
      } catch (py::error_already_set& e) {
        if (!kt::is_exception(e)) throw;
        log_().error("  **Error** " + text(e));
        // Goes on with the next block; the report line below is skipped because this one is still
        // associated.
        continue;
      }
      report("  deleted VPC cidr: " + net);
    }
  }
  // No associated block matched a request, so the spoke has no CIDR change to pick up.
  if (!refresh) return;
  log_().info("- Refresh spoke " + kt::str(gw_name) + " CIDRs");
  if (dry_run(cls)) return;
  self.use("qv").attr("updateSpoke")(py::arg("api_endpoint_url") = api_endpoint_url, py::arg("CID") = CID,
                                     py::arg("gw_name") = gw_name);
}

// ------------------------------------------------------------ VPN gateway and virtual interfaces

py::list vgw_filters(py::handle vpc, bool attached_only) {
  // EC2 joins different filters with AND, so the gateway must belong to this VPC and have a
  // completed attachment. One that is detaching no longer matches.
  if (attached_only)
    return kt::aws_filters({{"attachment.vpc-id", vpc_id(vpc)}, {"attachment.state", py::str("attached")}});
  return kt::aws_filters({{"attachment.vpc-id", vpc_id(vpc)}});
}

py::list vpn_gateways(py::handle ec2_client, py::handle vpc, bool attached_only = false) {
  return listed(ec2_client.attr("describe_vpn_gateways")(py::arg("Filters") = vgw_filters(vpc, attached_only)),
                "VpnGateways");
}

// The id of the last listed gateway that is available, or nothing.
std::optional<py::object> last_available(const py::list& gateways) {
  // The state tested is the gateway's own, not that of its VPC attachment. Gateways being deleted
  // or already deleted are passed over.
  std::optional<py::object> found;
  for (auto gw : gateways)
    if (kt::str(gw["State"]) == "available") found = gw["VpnGatewayId"];
  return found;
}

// One round of a poll: it finds the virtual interfaces on the VPC's gateway, requests their
// deletion and raises to be called again. Returning normally is what ends the retries, so each
// case with nothing left to do returns.
void vif_attempt(py::object cls, py::object dc_client, py::object ec2_client, py::object vpc,
                 py::object cResources) {
  if (cResources.is_none() || !selected(cResources, "VGW")) return;
  py::list gateways = vpn_gateways(ec2_client, vpc);
  if (gateways.empty()) return;
  auto found = last_available(gateways);
  if (!found) return;
  const std::string gw = kt::str(*found);
  // The attempts repeat up to 15 times; the class flag keeps this line from being written in every
  // round.
  if (cls.attr("DEL_VIF").equal(cls.attr("NOT_YET"))) {
    log_().info("- Discover VIF for " + gw + " in " + kt::str(vpc_id(vpc)));
    cls.attr("DEL_VIF") = cls.attr("DONE");
  }
  // The call is made without a filter, so interfaces of other gateways come back too and are
  // sorted out below by their gateway id.
  py::list all = listed(dc_client.attr("describe_virtual_interfaces")(), "virtualInterfaces");
  py::list kept;
  for (auto vif : all)
    if (kt::str(vif["virtualGatewayId"]) == gw) kept.append(vif);
  if (kept.empty()) {
    log_().info("  No VIF found for " + gw);
    return;
  }
  // `ids`: the interfaces still to delete. One already deleted is left out:
  // Direct Connect refuses its deletion, which would fail every attempt and
  // keep the live interfaces behind it.
  py::list all_ids, ids, deleting;
  // With three interfaces in the states available, deleting and deleted, all_ids gets three
  // entries, ids two and deleting one.
  for (auto vif : kept) {
    const std::string state = kt::str(vif["virtualInterfaceState"]);
    all_ids.append(vif["virtualInterfaceId"]);
    if (state != "deleted") ids.append(vif["virtualInterfaceId"]);
    if (state == "deleting") deleting.append(vif["virtualInterfaceId"]);
  }
  // Reached when every interface on the gateway is deleted, which is the normal end of the polling
  // after a live deletion.
  if (ids.empty()) {
    for (auto id : all_ids) log_().info("  " + kt::str(id) + " is deleted");
    return;
  }
  // While one interface is still being deleted no new request is sent. An available interface
  // beside it is deleted in a later round, once the other has finished.
  if (!deleting.empty()) {
    const std::string line = "  Deleting " + kt::str(deleting);
    // A dry or report-only run does not wait for a deletion it did not start.
    if (dry_run(cls) || report_only(cls)) {
      log_().info(line);
      return;
    }
    kt::raise(PyExc_Exception, line);
  }
  if (dry_run(cls)) {
    log_().info("  Delete " + kt::str(ids));
    return;
  }
  if (report_only(cls)) {
    for (auto id : ids) report("  deleted VIF: " + kt::str(id));
    return;
  }
  // A refused deletion is not caught here: it ends the round and the wrapper tries again.
  // Interfaces requested before it then show up as deleting or deleted, so they are not requested
  // twice.
  for (auto id : ids) {
    log_().info("  Delete " + kt::str(id));
    dc_client.attr("delete_virtual_interface")(py::arg("virtualInterfaceId") = id);
    report("  deleted VIF: " + kt::str(id));
  }
  // Poll: the next attempt finds them deleting or deleted.
  kt::raise(PyExc_Exception, "  Deleting " + kt::str(ids));
}

void deleteVif(py::object cls, py::object ec2_client, py::object dc_client, py::object vpc, py::object cResources) {
  // Fourteen pauses of 60 seconds allow 14 minutes for the interfaces to go. If some are still
  // being deleted after that, the last exception reaches the caller.
  with_retry([=]() { vif_attempt(cls, dc_client, ec2_client, vpc, cResources); }, any_error(), 15, 60, kLogger);
}

void detach_attempt(py::object cls, py::object ec2_client, py::object vpc, py::object cResources) {
  if (cResources.is_none()) return;
  for (auto kind : cResources) {
    // Compared in lower case, so both "vgw" and "VGW" select the gateway here, unlike the exact
    // match in selected.
    if (kt::str(kind.attr("lower")()) != "vgw") continue;
    py::list gateways = vpn_gateways(ec2_client, vpc, true);
    // This also ends a retry: once the gateway is no longer attached, the filtered listing comes
    // back empty.
    if (gateways.empty()) return;
    py::object gw = gateways[gateways.size() - 1]["VpnGatewayId"];
    log_().info("- Detach Virtual Private Gateway " + kt::str(gw));
    // Detaching cuts VPN and Direct Connect traffic: a report-only run, whose
    // report is read before deciding, leaves the gateway attached.
    if (dry_run(cls) || report_only(cls)) continue;
    try {
      ec2_client.attr("detach_vpn_gateway")(py::arg("VpcId") = vpc_id(vpc), py::arg("VpnGatewayId") = gw);
    } catch (py::error_already_set& e) {
      if (!is_client_error(e)) throw;
      auto code = error_code(e);
      // This code is treated as a passing condition and tried again after a pause. Any other
      // client error is logged and dropped, so the caller goes on to its next step.
      if (code && *code == "InvalidParameterValue") {
        log_().info("  **Retrying** to detach the vgw in next 60 sec..");
        throw;
      }
      log_().error("  **Error** " + text(e));
    }
  }
}

void detachVpnGateway(py::object cls, py::object ec2_client, py::object vpc, py::object cResources) {
  with_retry([=]() { detach_attempt(cls, ec2_client, vpc, cResources); }, client_error(), 15, 60, nullptr);
}

// Changes nothing, and only holds the caller until the detachment started by detachVpnGateway is
// over. Without this wait the deletion that follows could meet a gateway still in transition.
void wait_attempt(py::object cls, py::object ec2_client, py::object vpc, py::object cResources) {
  if (cResources.is_none() || !selected(cResources, "VGW")) return;
  // Listed without the attached filter, because a detaching gateway is the very one to be seen
  // here.
  py::list gateways = vpn_gateways(ec2_client, vpc);
  if (gateways.empty()) return;
  py::object gw = gateways[0];
  // Indexing without a test relies on the filter by attachment.vpc-id, which returns gateways that
  // have an attachment entry.
  py::object attachment = listed(gw, "VpcAttachments")[0];
  const std::string state = kt::str(attachment["State"]);
  // A dry or report-only run does not wait for a detachment under way.
  if (state != "detaching" || dry_run(cls) || report_only(cls)) return;
  // Raising is the signal to ask again in 60 seconds, not a failure, until the fifteenth attempt
  // lets it through to the caller.
  kt::raise(PyExc_Exception, "  " + kt::str(gw["VpnGatewayId"]) + " is still detaching");
}

void waitUntilVgwDetached(py::object cls, py::object ec2_client, py::object vpc, py::object cResources) {
  with_retry([=]() { wait_attempt(cls, ec2_client, vpc, cResources); }, any_error(), 15, 60, kLogger);
}

void delete_vgw_attempt(py::object cls, py::object ec2_client, py::object vpc, py::object cResources) {
  if (cResources.is_none() || !selected(cResources, "VGW")) return;
  py::list gateways = vpn_gateways(ec2_client, vpc);
  if (gateways.empty()) return;
  auto found = last_available(gateways);
  const std::string vpcId = kt::str(vpc_id(vpc));
  // Gateways are listed but none is available, for instance because the deletion has already been
  // made. That is logged and not treated as an error.
  if (!found) {
    log_().info("- VGW not found in " + vpcId);
    return;
  }
  const std::string gw = kt::str(*found);
  log_().info("- Delete " + gw + " in " + vpcId);
  if (dry_run(cls)) return;
  if (!report_only(cls)) {
    try {
      ec2_client.attr("delete_vpn_gateway")(py::arg("VpnGatewayId") = *found);
    } catch (py::error_already_set& e) {
      if (!is_client_error(e)) throw;
      auto code = error_code(e);
      // The gateway is not yet in a state that permits deletion, so the attempt is repeated after
      // the pause, for at most 15 attempts in all.
      if (code && *code == "IncorrectState") {
        log_().info("  **Retrying** to delete the vgw in next 60 sec..");
        throw;
      }
      log_().error("  **Error** " + text(e));
      // Leaves before the report line, since the gateway is still there.
      return;
    }
  }
  report("  deleted VGW: " + gw);
}

void deleteVpnGateway(py::object cls, py::object ec2_client, py::object vpc, py::object cResources) {
  with_retry([=]() { delete_vgw_attempt(cls, ec2_client, vpc, cResources); }, client_error(), 15, 60, nullptr);
}

// ------------------------------------------------------------ revert records

void deleteRevertFile(py::object cls, py::object accounts_data) {
  const char* const record = "tmp/revert.json";
  log_().info("- Delete tmp/revert.json in local");
  // Both modes only announce the two deletions; the local files and the bucket objects stay
  // untouched.
  if (dry_run(cls) || report_only(cls)) {
    log_().info("- Delete tmp/revert.json in s3");
    return;
  }
  const std::string output = kt::str(kt::dig(accounts_data, {"terraform", "terraform_output"}));
  py::object os = self.use("os");
  for (auto entry : listed(accounts_data, "account_info")) {
    // An output directory /out and an account 111 give the folder /out/111 and the local file
    // /out/111/tmp/revert.json.
    const std::string folder = output + "/" + kt::str(entry["account_id"]);
    const std::string path = folder + "/" + record;
    // An account without the file is normal, so its absence is tested first and does not produce
    // an error line.
    if (os.attr("path").attr("isfile")(path).cast<bool>()) {
      try {
        os.attr("remove")(path);
      } catch (py::error_already_set& e) {
        if (!kt::is_exception(e)) throw;
        log_().error("  Failed to delete the " + path + " file " + text(e));
      }
    }
    // Runs whether or not a local file was found or could be removed, so a leftover copy on disk
    // does not keep the bucket object alive.
    self.use("aws").attr("deleteBucketObj")(accounts_data, folder, record);
  }
}

// ------------------------------------------------------------ replaced route tables

void lookupOrgHopSheet(py::object cls, py::object vpc, py::object rtb_target_rtb_map) {
  // Deletes nothing: it fills the caller's map in place, from the id of each replaced table to the
  // id of the table that took over. The link is read from the Org_RT tag.
  for (auto table : vpc.attr("route_tables").attr("all")()) {
    py::object tags = table.attr("tags");
    // The SDK gives None, not an empty list, for a table without tags, and looping over None would
    // raise.
    if (tags.is_none()) continue;
    std::optional<std::string> value;
    for (auto tag : tags) {
      if (kt::str(tag["Key"]) == "Org_RT") {
        value = kt::str(tag["Value"]);
        break;
      }
    }
    // A table without the Org_RT tag is skipped silently; one that has the tag in another form
    // gets a warning below.
    if (!value) continue;
    if (value->rfind("org_", 0) == 0) {
      // Cuts off the four characters of "org_": a table rtb-2 tagged org_rtb-1 is entered as rtb-1
      // -> rtb-2. If two tables name the same original, the later one replaces the earlier.
      rtb_target_rtb_map[py::str(value->substr(4))] = table.attr("id");
    } else {
      log_().warning("  **Alert** cannot find org_<hopSheetId> in the Org_RT tag of new route table " +
                     kt::str(table.attr("id")));
    }
  }
}

// A failed deletion is logged and not raised or retried, so the caller has to read the log to
// learn that a table remains.
void deleteHopSheet(py::object cls, py::object ec2_client, py::object rtbId) {
  const std::string rtb = kt::str(rtbId);
  log_().info("  Delete route table " + rtb);
  if (dry_run(cls)) return;
  if (!report_only(cls)) {
    try {
      ec2_client.attr("delete_route_table")(py::arg("RouteTableId") = rtbId);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      log_().error("  **Error** " + text(e));
      return;
    }
  }
  report("  deleted rt: " + rtb);
}

// ------------------------------------------------------------ transit-gateway attachments and NAT gateways

void deleteVpcAttachement(py::object cls, py::object ec2_client, py::object vpc, py::object tgwId,
                          py::object cResources) {
  if (!selected(cResources, "TGW_ATTACHMENT")) return;
  log_().info("- Delete TGW attachment");
  // Restricting the state to available leaves out attachments already being deleted, so a second
  // run does not request them again.
  py::list filters = kt::aws_filters({{"vpc-id", vpc_id(vpc)}, {"state", py::str("available")}});
  // aws_filters builds a list, so its single entry is taken out and appended to the filters above.
  if (!tgwId.is_none()) filters.append(kt::aws_filters({{"transit-gateway-id", tgwId}})[0]);
  py::list attachments = listed(
      ec2_client.attr("describe_transit_gateway_vpc_attachments")(py::arg("Filters") = filters),
      "TransitGatewayVpcAttachments");
  if (attachments.empty()) {
    log_().info("  No TGW Attachment found");
    return;
  }
  for (auto att : attachments) {
    py::object id = att["TransitGatewayAttachmentId"];
    py::object tgw = att["TransitGatewayId"];
    // Without a known transit gateway the listing covers the attachments of the VPC to any of
    // them, and this test then skips each one: nothing is deleted on a guess.
    if (tgwId.is_none() || !tgwId.equal(tgw)) continue;
    const std::string attId = kt::str(id);
    log_().info("  Delete Transit Gateway Attachment " + attId);
    if (dry_run(cls)) continue;
    if (!report_only(cls)) {
      try {
        ec2_client.attr("delete_transit_gateway_vpc_attachment")(py::arg("TransitGatewayAttachmentId") = id);
      } catch (py::error_already_set& e) {
        if (!kt::is_exception(e)) throw;
        log_().error("  **Error** " + text(e));
        continue;
      }
    }
    report("  deleted TGW attachment: " + attId);
  }
}

void deleteNatGw(py::object cls, py::object ec2_client, py::object vpc, py::object cResources) {
  if (!selected(cResources, "NAT")) return;
  log_().info("- Delete NAT gateway");
  py::list gateways = listed(
      ec2_client.attr("describe_nat_gateways")(py::arg("Filters") = kt::aws_filters({{"vpc-id", vpc_id(vpc)}})),
      "NatGateways");
  if (gateways.empty()) {
    log_().info("  no NAT Gateway found");
    return;
  }
  for (auto nat : gateways) {
    const std::string where = kt::str(nat["VpcId"]) + "/" + kt::str(nat["SubnetId"]);
    const std::string state = kt::str(nat["State"]);
    py::object id = nat["NatGatewayId"];
    // AWS goes on listing a NAT gateway for a while after its deletion, so these are noted in the
    // log and not deleted again.
    if (state == "deleting" || state == "deleted") {
      log_().info("  Found " + kt::str(id) + " " + state + " in " + where);
      continue;
    }
    log_().info("  Delete " + kt::str(id) + " in " + where);
    if (dry_run(cls)) continue;
    // An error here is not caught: it reaches the caller at once, and the gateways later in the
    // list are not tried. The call only starts the deletion, which AWS finishes in the background.
    if (!report_only(cls)) ec2_client.attr("delete_nat_gateway")(py::arg("NatGatewayId") = id);
    report("  deleted NAT: " + kt::str(id));
  }
}

// ------------------------------------------------------------ internal load balancers

// The report-first shape without a catch: detail line, then in live mode the
// call and the report line, in report-only mode the report line alone.
template <typename Call>
void delete_reported(py::handle cls, const std::string& detail, const std::string& reportLine, Call&& call) {
  log_().info(detail);
  if (dry_run(cls)) return;
  // If the call throws, the function is left here and the report line is not written; the caller
  // sees the error.
  if (!report_only(cls)) call();
  report(reportLine);
}

void deleteElbListeners(py::object cls, py::object elbv2_client, py::object elbName, py::object elbArn) {
  const std::string name = kt::str(elbName);
  py::list listeners =
      listed(elbv2_client.attr("describe_listeners")(py::arg("LoadBalancerArn") = elbArn), "Listeners");
  if (listeners.empty()) {
    log_().info("  no Listeners found for LB " + name);
    return;
  }
  for (auto listener : listeners) {
    py::object arn = listener["ListenerArn"];
    // The lambda may capture by reference because delete_reported runs it before returning and
    // does not keep it.
    delete_reported(cls, "  Delete listener " + kt::str(arn) + " for LB " + name,
                    "  deleted listener: " + kt::str(arn),
                    [&] { elbv2_client.attr("delete_listener")(py::arg("ListenerArn") = arn); });
  }
}

void deleteTargetGroup(py::object cls, py::object elbv2_client, py::object elbName, py::object tgResponse) {
  const std::string name = kt::str(elbName);
  // Works on a reply fetched by the caller instead of asking AWS itself, since the groups have to
  // be looked up before the listeners are gone.
  py::list groups = listed(tgResponse, "TargetGroups");
  if (groups.empty()) {
    log_().info("  no Target Group found for LB " + name);
    return;
  }
  for (auto group : groups) {
    py::object arn = group["TargetGroupArn"];
    delete_reported(cls, "  Delete target group " + kt::str(group["TargetGroupName"]) + " for LB " + name,
                    "  deleted target group: " + kt::str(arn),
                    [&] { elbv2_client.attr("delete_target_group")(py::arg("TargetGroupArn") = arn); });
  }
}

void deleteInternalLb(py::object cls, py::object elbv2_client, py::object vpc) {
  log_().info("- Delete internal LB");
  py::list balancers = listed(elbv2_client.attr("describe_load_balancers")(), "LoadBalancers");
  if (balancers.empty()) {
    log_().info("  no ALB found");
    return;
  }
  const std::string vpcId = kt::str(vpc_id(vpc));
  for (auto lb : balancers) {
    const std::string lbVpc = kt::str(lb["VpcId"]);
    // The listing is not limited to a VPC, so balancers of other VPCs are dropped here without a
    // log line.
    if (lbVpc != vpcId) continue;
    const std::string scheme = kt::str(lb["Scheme"]);
    const std::string type = kt::str(lb["Type"]);
    // Balancers that face the internet are named in the log and kept, together with their
    // listeners and target groups.
    if (scheme != "internal") {
      log_().info("  Skipped " + scheme + " " + type + " LB " + kt::str(lb["LoadBalancerName"]) + " in " + lbVpc);
      continue;
    }
    py::object arn = lb["LoadBalancerArn"];
    py::object name = lb["LoadBalancerName"];
    // Fetched before the listeners are deleted: AWS ties target groups to a balancer through its
    // listeners, so a later lookup by the balancer's ARN would miss them.
    py::object groups = elbv2_client.attr("describe_target_groups")(py::arg("LoadBalancerArn") = arn);
    // Listeners go first, as AWS refuses to delete a target group that a listener still uses; the
    // balancer itself goes last. Both steps are called through the class, so a Python replacement
    // of either method takes effect.
    cls.attr("deleteElbListeners")(elbv2_client, name, arn);
    cls.attr("deleteTargetGroup")(elbv2_client, name, groups);
    delete_reported(cls, "  Delete " + type + " LB " + kt::str(name) + " in " + lbVpc,
                    "  deleted LB: " + kt::str(name),
                    [&] { elbv2_client.attr("delete_load_balancer")(py::arg("LoadBalancerArn") = arn); });
  }
}

}  // namespace

PYBIND11_MODULE(sweeper, m) {
  // Assigned before anything else, because the functions above reach the modules and classes set
  // below through this handle.
  self = kt::Module::init(m);
  m.attr("ipaddress") = kt::import("ipaddress");
  m.attr("logging") = kt::import("logging");
  m.attr("os") = kt::import("os");
  m.attr("botocore") = kt::import("botocore");
  // Importing botocore alone does not promise that its exceptions submodule is loaded, and
  // client_error needs it as an attribute.
  kt::import("botocore.exceptions");
  // The retry package's wrapper, called with each operation's policy.
  m.attr("retry_call") = kt::import("retry.api").attr("retry_call");
  m.attr("aws") = kt::import("kt.aws").attr("Aws");
  m.attr("qv") = kt::import("kt.quorvel").attr("Quorvel");

  // DEL_VIF starts equal to NOT_YET, both being False, so the first deleteVif round that finds an
  // available gateway writes the discovery line. Both modes start off, which makes live deletion
  // the default.
  kt::ClassBuilder("CleanUp", py::tuple(), "Deletes what a finished migration left behind in a VPC.")
      .attr("DryRun", py::bool_(false))
      .attr("ReportOnly", py::bool_(false))
      .attr("NOT_YET", py::bool_(false))
      .attr("DONE", py::bool_(true))
      .attr("DEL_VIF", py::bool_(false))
      .classmethod("setDryRun", &setDryRun)
      .classmethod("setReportOnly", &setReportOnly)
      .classmethod("deleteSubnet", &deleteSubnet, py::arg("ec2_client"), py::arg("subnetIds"))
      .classmethod("deleteVpcCidr", &deleteVpcCidr, py::arg("ec2_client"), py::arg("vpc"), py::arg("vpc_cidrs"),
                   py::arg("api_endpoint_url"), py::arg("CID"), py::arg("gw_name"))
      .classmethod("waitUntilVgwDetached", &waitUntilVgwDetached, py::arg("ec2_client"), py::arg("vpc"),
                   py::arg("cResources"))
      .classmethod("deleteVif", &deleteVif, py::arg("ec2_client"), py::arg("dc_client"), py::arg("vpc"),
                   py::arg("cResources"))
      .classmethod("detachVpnGateway", &detachVpnGateway, py::arg("ec2_client"), py::arg("vpc"),
                   py::arg("cResources"))
      .classmethod("deleteVpnGateway", &deleteVpnGateway, py::arg("ec2_client"), py::arg("vpc"),
                   py::arg("cResources"))
      .classmethod("deleteRevertFile", &deleteRevertFile, py::arg("accounts_data"))
      .classmethod("lookupOrgHopSheet", &lookupOrgHopSheet, py::arg("vpc"), py::arg("rtb_target_rtb_map"))
      .classmethod("deleteHopSheet", &deleteHopSheet, py::arg("ec2_client"), py::arg("rtbId"))
      .classmethod("deleteVpcAttachement", &deleteVpcAttachement, py::arg("ec2_client"), py::arg("vpc"),
                   py::arg("tgwId"), py::arg("cResources"))
      .classmethod("deleteNatGw", &deleteNatGw, py::arg("ec2_client"), py::arg("vpc"), py::arg("cResources"))
      .classmethod("deleteInternalLb", &deleteInternalLb, py::arg("elbv2_client"), py::arg("vpc"))
      .classmethod("deleteElbListeners", &deleteElbListeners, py::arg("elbv2_client"), py::arg("elbName"),
                   py::arg("elbArn"))
      .classmethod("deleteTargetGroup", &deleteTargetGroup, py::arg("elbv2_client"), py::arg("elbName"),
                   py::arg("tgResponse"))
      .build(m);
}
