// The AWS service layer: class-level operations over the EC2 clients and the
// S3 store that callers hand in, with one process-wide dry-run flag. This file
// holds the frame, the subnet deletion, the route-table association switch and
// the transit-gateway operations; aws__s3.cpp holds the S3 store.
#include "aws__shared.hpp"

namespace kt_aws {

// Filled in by PYBIND11_MODULE at import. The names passed to self.use, such as "tf" and
// "ClientError", are attributes set there, so renaming one means changing both places.
kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

// Matches subclasses of botocore's ClientError too. Callers rethrow whatever does not match, so a
// programming error or an interrupt is not logged as a refusal by AWS.
bool is_client_error(const py::error_already_set& e) { return e.matches(self.use("ClientError")); }

// Call this after is_client_error has said yes: the "response" attribute belongs to ClientError,
// and other exceptions need not have it. A response without "Error" or "Message" gives an empty
// string rather than a second exception.
std::string client_error_message(const py::error_already_set& e) {
  py::object response = e.value().attr("response");
  py::object record = response.attr("get")("Error", py::dict());
  return kt::str(record.attr("get")("Message", py::str("")));
}

}  // namespace kt_aws

namespace {

using namespace kt_aws;

// False for None and for anything else that is not a dict, so a lookup can be guarded without a
// type check first. A key whose value is None still counts as present, which is why callers test
// the value separately.
bool has(py::handle map, const char* key) {
  return py::isinstance<py::dict>(map) && py::reinterpret_borrow<py::dict>(map).contains(key);
}

// ------------------------------------------------------------ frame

void setDryRun(py::object cls) { cls.attr("DryRun") = py::bool_(true); }

// A failure of the EC2 call is not caught here and reaches the Python caller, unlike the
// association switch, which logs an error and goes on.
void deleteSubnet(py::object cls, py::object client, py::object subnetId) {
  log_.info("- Delete " + kt::str(subnetId));
  if (dry_run(cls)) return;
  client.attr("delete_subnet")(py::arg("SubnetId") = subnetId);
}

// ------------------------------------------------------------ association switch

std::string table_ref(const std::string& vpcId, const std::string& rtb) {
  // The key names the source table, not the target. With VPC "vpc-1" and source "rtb-2" the result
  // is module.vpc-1.aws_route_table_quorvel_managed["org_rtb-2"].id.
  return "module." + vpcId + ".aws_route_table_quorvel_managed[\"org_" + rtb + "\"].id";
}

// Builds the argument of createSubnetAssociationTf. The new table appears twice: route_table_id
// holds the real ID of the target, while route_table_id_ref is a Terraform expression keyed by the
// source table. Swapping rtb and target would still compile, since both are plain strings.
py::dict subnet_block(py::object region, const std::string& regionAlias, const std::string& vpcId,
                      const std::string& rtb, const std::string& target, const std::string& subnetId,
                      const std::string& subnetName, py::object importResources) {
  py::dict data;
  data["region"] = region;
  data["vpc_id"] = py::str(vpcId);
  // Subnet "subnet-1" moved to "rtb-9" gives the label "subnet-1_rtb-9", so labels differ between
  // subnets that share a target.
  data["rname"] = py::str(subnetId + "_" + target);
  data["subnet_id_ref"] = py::str("aws_subnet." + subnetName + ".id");
  data["route_table_id_ref"] = py::str(table_ref(vpcId, rtb));
  data["subnet_id"] = py::str(subnetId);
  data["route_table_id"] = py::str(target);
  data["provider"] = py::str("aws." + regionAlias);
  data["import_resources"] = importResources;
  return data;
}

// Counterpart of subnet_block for the main association, which has no subnet: the label is built
// from the VPC ID, as in "vpc-1_rtb-9", and the subnet keys are left out.
py::dict main_block(py::object region, const std::string& regionAlias, const std::string& vpcId,
                    const std::string& rtb, const std::string& target, py::object importResources) {
  py::dict data;
  data["region"] = region;
  data["rname"] = py::str(vpcId + "_" + target);
  data["vpc_id"] = py::str(vpcId);
  data["route_table_id"] = py::str(target);
  data["route_table_id_ref"] = py::str(table_ref(vpcId, rtb));
  data["provider"] = py::str("aws." + regionAlias);
  data["import_resources"] = importResources;
  return data;
}

// The VPC's subnet resource names from the discovery record, or nothing after
// an error line when the record lacks them.
std::optional<py::object> subnet_names(const std::string& vpcId) {
  py::object info = self.use("tf").attr("readDiscoveryInfo")();
  // A record that is not a dict, None included, takes the same path as one without the key and
  // ends in the error below.
  py::object all = has(info, "subnetResourceNames") ? info["subnetResourceNames"] : py::object(py::none());
  if (all.is_none() || !py::bool_(all)) {
    log_.error("  **Error** missing subnets info in discovery.json");
    return std::nullopt;
  }
  py::object names = has(all, vpcId.c_str()) ? all[vpcId.c_str()] : py::object(py::none());
  // An empty map counts as missing too, so a returned object holds at least one entry.
  if (names.is_none() || !py::bool_(names)) {
    log_.error("  **Error** missing " + vpcId + " subnets info in discovery.json");
    return std::nullopt;
  }
  return names;
}

// Moves the associations of each source table to its target table. Forward,
// for an imported VPC, each moved association is also handed to the Terraform
// writer. Only subnet associations and the main association move: a gateway's
// (edge) association is left where it is.
void updateSubnetAssociation(py::object cls, py::object revert, py::object ec2_client, py::object region,
                             py::object regionAlias, py::object vpcId, py::object rtb_target_rtb_map,
                             py::object rtb_assocs_map, py::object YAML) {
  const std::string vpc = kt::str(vpcId);
  const std::string alias = kt::str(regionAlias);
  // The value itself is passed on to the Terraform blocks unchanged; just its truth value decides
  // whether the VPC counts as imported.
  py::object importResources = YAML["import_resources"];
  const bool imported = py::bool_(importResources);
  // Goes by truth value, so None counts as forward here. The transit-gateway operations use
  // is_forward, which compares with False and treats None as a revert.
  const bool forward = !py::bool_(revert);
  // Does not return: the loop below simply has nothing to do for an empty map.
  if (py::len(rtb_target_rtb_map) == 0) {
    log_.info("- Switch subnet(s)");
    log_.warning("  **Alert** no subnet needs to be switched in " + vpc);
  }
  py::object names = py::none();
  // Looked up before the first association is touched, so missing discovery data stops the call
  // with nothing switched. This holds on revert as well, although the names are then not used.
  if (imported) {
    auto found = subnet_names(vpc);
    if (!found) return;
    names = *found;
  }
  py::object tf = self.use("tf");
  for (auto rtbId : rtb_target_rtb_map) {
    py::object targetId = rtb_target_rtb_map[rtbId];
    const std::string rtb = kt::str(rtbId);
    const std::string target = kt::str(targetId);
    log_.info("- Switch subnet(s) from " + rtb + " to " + target);
    // The lookup uses the original Python key, not its string form, so both maps must be keyed by
    // equal objects.
    if (!rtb_assocs_map.attr("__contains__")(rtbId).cast<bool>()) {
      log_.warning("  **Alert** " + rtb + " not found");
      continue;
    }
    py::object records = rtb_assocs_map[rtbId];
    if (py::len(records) == 0) log_.warning("  **Alert** no subnets associated with " + rtb);
    for (auto rec : records) {
      const std::string assocId = kt::str(rec["RouteTableAssociationId"]);
      // Subnet associations are tested first, then the main one. A record with no subnet that is
      // not main falls through to the gateway branch, whose continue skips the EC2 call.
      if (has(rec, "SubnetId") && !rec["SubnetId"].is_none()) {
        const std::string subnetId = kt::str(rec["SubnetId"]);
        if (imported) {
          log_.info("  " + assocId + " " + subnetId);
          if (forward) {
            py::object name = has(names, subnetId.c_str()) ? names[subnetId.c_str()] : py::object(py::none());
            // A missing name leaves out the Terraform block but does not end this pass: the
            // association is still switched in EC2 further down.
            if (name.is_none() || !py::bool_(name)) {
              // No aws_subnet block to refer to: no association block either.
              log_.error("   **Error** aws_subnet resource name not found for " + subnetId);
            } else {
              // Runs before the dry-run test below, so the writer is called in a dry run too; this
              // class's flag does not hold it back. It also runs before the EC2 call, so a refused
              // switch does not undo the block.
              tf.attr("createSubnetAssociationTf")(
                  subnet_block(region, alias, vpc, rtb, target, subnetId, kt::str(name), importResources));
            }
          }
        }
      } else if (has(rec, "Main") && py::bool_(rec["Main"])) {
        if (imported) {
          log_.info("  " + assocId + " Main");
          // The main association needs no name from the discovery record, so there is no lookup
          // that could fail here.
          if (forward) tf.attr("createMainRtbAssociationTf")(main_block(region, alias, vpc, rtb, target, importResources));
        }
      } else {
        log_.warning("  **Alert** " + assocId + " of " + rtb + " is a gateway association - not switched");
        continue;
      }
      if (dry_run(cls)) continue;
      try {
        // EC2 answers with a new association ID, which is not kept. The IDs in rtb_assocs_map are
        // therefore out of date after a switch, and a later revert needs freshly read
        // associations.
        ec2_client.attr("replace_route_table_association")(py::arg("RouteTableId") = py::str(target),
                                                           py::arg("AssociationId") = py::str(assocId));
      } catch (py::error_already_set& e) {
        // An error accepted by this test is logged and the loop goes on with the next association,
        // so one refusal does not strand the rest. Others end the call, with the earlier switches
        // left in place.
        if (!kt::is_exception(e)) throw;
        log_.error("  **Alert** " + kt::str(e.value()));
      }
    }
  }
}

// ------------------------------------------------------------ transit gateways

// The VPC's available attachments, to one transit gateway when `tgwId` is set.
py::list vpc_attachments(py::object ec2_client, py::object vpc, py::object tgwId) {
  // EC2 joins separate filters with AND, so attachments still pending or already deleted are left
  // out and callers work on usable ones.
  py::list f = kt::aws_filters({{"vpc-id", vpc.attr("id")}, {"state", py::str("available")}});
  // aws_filters returns a list, so the extra filter is built as a list of one and its single entry
  // is added to the others.
  if (!tgwId.is_none()) f.append(kt::aws_filters({{"transit-gateway-id", tgwId}})[0]);
  py::object reply = ec2_client.attr("describe_transit_gateway_vpc_attachments")(py::arg("Filters") = f);
  return reply["TransitGatewayVpcAttachments"];
}

// Also limited to the "available" state, so the route searches and changes are not aimed at a
// table that is being created or deleted.
py::list tgw_route_tables(py::object ec2_client, py::object tgw) {
  py::object reply = ec2_client.attr("describe_transit_gateway_route_tables")(
      py::arg("Filters") = kt::aws_filters({{"transit-gateway-id", tgw}, {"state", py::str("available")}}));
  return reply["TransitGatewayRouteTables"];
}

// With several gateways the first one in EC2's reply is taken. None means there is no gateway;
// passed on as tgwId, None would lift the gateway filter in vpc_attachments rather than match
// nothing.
py::object getTgwId(py::object /*cls*/, py::object ec2_client) {
  py::list gateways = ec2_client.attr("describe_transit_gateways")()["TransitGateways"];
  if (gateways.empty()) return py::none();
  return gateways[0]["TransitGatewayId"];
}

// Gives the subnets of the first matching attachment, not a union over several. No attachment
// gives an empty list, so callers can iterate without a None check.
py::object getTgwAttachementSubnets(py::object /*cls*/, py::object ec2_client, py::object vpc, py::object tgwId) {
  py::list attachments = vpc_attachments(ec2_client, vpc, tgwId);
  if (attachments.empty()) return py::list();
  return attachments[0]["SubnetIds"];
}

// Prefix "static", attachment "tgw-attach-1" and table "tgw-rtb-2" give
// "static-tgw-attach-1-tgw-rtb-2". Deletion stores under this key and restoration looks it up, so
// changing the format would cut off records already stored.
std::string route_key(py::handle initialKey, py::handle attachment, py::handle table) {
  return kt::str(initialKey) + "-" + kt::str(attachment) + "-" + kt::str(table);
}

// Deletes the routes from one route table and records each deleted CIDR under
// `key` (once). A route to a prefix list has no CIDR to record and is left:
// its traffic stays on the old attachment, which the clean-up deletes later,
// so it is an error the operator must mend by hand.
void storeAndDeleteTgwRoute(py::object /*cls*/, py::object tgwRtbInfo, py::object key, py::object ec2_client,
                            py::object tgwRtbId, py::object routes) {
  for (auto route : routes) {
    if (!has(route, "DestinationCidrBlock")) {
      py::object list = has(route, "PrefixListId") ? route["PrefixListId"] : py::object(py::str("?"));
      log_.error("  **Error** route to prefix list " + kt::str(list) + " kept in " + kt::str(tgwRtbId) +
                 ": its traffic stays on the old attachment; move it by hand before the clean-up");
      continue;
    }
    py::object cidr = route["DestinationCidrBlock"];
    log_.info("  delete route " + kt::str(cidr));
    // Deleted first and recorded afterwards: if the call raises, this CIDR is not listed as
    // deleted, while those handled before it already are.
    ec2_client.attr("delete_transit_gateway_route")(py::arg("TransitGatewayRouteTableId") = tgwRtbId,
                                                    py::arg("DestinationCidrBlock") = cidr);
    // The list is created at the first deletion, so a table with nothing but prefix-list routes
    // gets no entry. The caller's tgwRtbInfo is changed in place; saving it is up to the caller.
    py::object stored = tgwRtbInfo.attr("setdefault")(key, py::list());
    if (!stored.attr("__contains__")(cidr).cast<bool>()) stored.attr("append")(cidr);
  }
}

// Walks attachments, then the route tables of each attachment's gateway. Deletion of the routes
// found is left to storeAndDeleteTgwRoute, which fills tgwRtbInfo for
// restoreTgwAttachementStaticRoute.
void deleteTgwAttachementStaticRoute(py::object cls, py::object tgwRtbInfo, py::object initialKey,
                                     py::object ec2_client, py::object vpc, py::object tgwId) {
  for (auto att : vpc_attachments(ec2_client, vpc, tgwId)) {
    py::object a = att["TransitGatewayAttachmentId"];
    // Taken from the attachment rather than from tgwId, which may be None and then lets in
    // attachments to several gateways.
    py::object t = att["TransitGatewayId"];
    for (auto table : tgw_route_tables(ec2_client, t)) {
      py::object r = table["TransitGatewayRouteTableId"];
      // The two filters together keep the deletion to static routes that point at this attachment.
      // Propagated routes are handled by mgmtTgwAttachementPropagatedRoute, and routes to other
      // attachments stay.
      py::object reply = ec2_client.attr("search_transit_gateway_routes")(
          py::arg("TransitGatewayRouteTableId") = r,
          py::arg("Filters") = kt::aws_filters({{"attachment.transit-gateway-attachment-id", a}, {"type", py::str("static")}}));
      py::list routes = reply["Routes"];
      if (routes.empty()) continue;
      log_.info("- Delete static route(s) for " + kt::str(a) + " from " + kt::str(t) + "/" + kt::str(r));
      py::str key(route_key(initialKey, a, r));
      // A dry run logs the summary line above but not the single CIDRs, and tgwRtbInfo gets no
      // entry.
      if (dry_run(cls)) continue;
      // Called through the class, so an override in a Python subclass takes effect.
      cls.attr("storeAndDeleteTgwRoute")(tgwRtbInfo, key, ec2_client, r, routes);
    }
  }
}

// The keys are rebuilt from the attachments and tables that exist now, so a record for an
// attachment since replaced under a new ID finds no match. Records are not removed after use; a
// second run tries the same routes again.
void restoreTgwAttachementStaticRoute(py::object cls, py::object tgwRtbInfo, py::object initialKey,
                                      py::object ec2_client, py::object vpc, py::object tgwId) {
  for (auto att : vpc_attachments(ec2_client, vpc, tgwId)) {
    py::object a = att["TransitGatewayAttachmentId"];
    py::object t = att["TransitGatewayId"];
    for (auto table : tgw_route_tables(ec2_client, t)) {
      py::object r = table["TransitGatewayRouteTableId"];
      py::str key(route_key(initialKey, a, r));
      if (!tgwRtbInfo.attr("__contains__")(key).cast<bool>()) continue;
      log_.info("- Restore static route(s) for " + kt::str(a) + " into " + kt::str(t) + "/" + kt::str(r));
      for (auto cidr : tgwRtbInfo[key]) {
        log_.info("  add route " + kt::str(cidr));
        if (dry_run(cls)) continue;
        // A refusal, for instance because the route already exists, is logged and the next CIDR is
        // tried. This lets a partly finished restore be repeated.
        try {
          ec2_client.attr("create_transit_gateway_route")(py::arg("DestinationCidrBlock") = cidr,
                                                          py::arg("TransitGatewayRouteTableId") = r,
                                                          py::arg("TransitGatewayAttachmentId") = a);
        } catch (py::error_already_set& e) {
          if (!is_client_error(e)) throw;
          log_.error("  **Alert** " + client_error_message(e));
        }
      }
    }
  }
}

// Uses Python's ==, so 0 counts as forward along with False, while None or an empty string counts
// as a revert. Callers should pass a real bool.
bool is_forward(py::object revert) { return revert.equal(py::bool_(false)); }

void mgmtTgwAttachmentStaticRoute(py::object cls, py::object revert, py::object tgwRtbInfo, py::object initialKey,
                                  py::object ec2_client, py::object vpc, py::object tgwId) {
  // The method is picked by name and called through the class, so both strings must match the
  // names registered with ClassBuilder; a mismatch shows up at run time, not at compile time.
  const char* op = is_forward(revert) ? "deleteTgwAttachementStaticRoute" : "restoreTgwAttachementStaticRoute";
  cls.attr(op)(tgwRtbInfo, initialKey, ec2_client, vpc, tgwId);
}

// Disables (or, on revert, re-enables) one propagation; a refusal is reported.
void set_propagation(py::object cls, py::object ec2_client, const char* verb, const char* call, py::object table,
                     py::object attachment) {
  log_.info(std::string("- ") + verb + " route table propogation for " + kt::str(table));
  if (dry_run(cls)) return;
  try {
    // The disable and enable calls take the same two arguments, so one call site serves both and
    // the caller supplies the method name.
    ec2_client.attr(call)(py::arg("TransitGatewayRouteTableId") = table,
                          py::arg("TransitGatewayAttachmentId") = attachment);
  } catch (py::error_already_set& e) {
    if (!is_client_error(e)) throw;
    log_.error("  **Alert** " + client_error_message(e));
  }
}

// True when `stored` already holds a record of the same route table (and of
// the same attachment, when the stored record names one).
bool already_recorded(py::handle stored, py::handle rec) {
  // A stored record without a table ID can match nothing and is passed over.
  for (auto old : stored) {
    if (!has(old, "TransitGatewayRouteTableId") || !old["TransitGatewayRouteTableId"].equal(rec["TransitGatewayRouteTableId"]))
      continue;
    // A stored record that names no attachment matches on the table alone. One for table rt-1 and
    // attachment A does not match rt-1 with attachment B, so both are kept.
    if (!has(old, "TransitGatewayAttachmentId") || old["TransitGatewayAttachmentId"].equal(rec["TransitGatewayAttachmentId"]))
      return true;
  }
  return false;
}

// Forward: the propagations of every attachment of the VPC are recorded under
// `key` (each record also names its attachment), then disabled. A record
// already under `key` is kept as it was first seen: a second forward run (after
// a partly refused first one) sees only what is still propagating, and must not
// drop what the first run disabled. Revert: each enabled record is re-enabled
// on the attachment it names; a record whose attachment is gone (or that names
// none) is offered to every attachment.
void mgmtTgwAttachementPropagatedRoute(py::object cls, py::object revert, py::object tgwRtbInfo, py::object key,
                                       py::object ec2_client, py::object vpc, py::object tgwId) {
  py::list attachments = vpc_attachments(ec2_client, vpc, tgwId);
  if (is_forward(revert)) {
    py::list records;
    for (auto att : attachments) {
      py::object a = att["TransitGatewayAttachmentId"];
      py::object reply = ec2_client.attr("get_transit_gateway_attachment_propagations")(
          py::arg("TransitGatewayAttachmentId") = a);
      for (auto rec : reply["TransitGatewayAttachmentPropagations"]) {
        // Copied so that adding the attachment ID does not alter the reply. Revert relies on that
        // ID to find the right attachment.
        py::dict copy = rec.attr("copy")();
        if (!copy.contains("TransitGatewayAttachmentId")) copy["TransitGatewayAttachmentId"] = a;
        records.append(copy);
      }
    }
    // Returns without touching the key, so a run that finds nothing propagating keeps what an
    // earlier run stored.
    if (records.empty()) return;
    // Older records go in first. If the first run stored rt-1 and rt-2 but rt-2 was refused, the
    // second run sees just rt-2, and the merged list still holds both.
    py::list merged;
    if (tgwRtbInfo.attr("__contains__")(key).cast<bool>())
      for (auto old : tgwRtbInfo[key]) merged.append(old);
    // The check is against the growing list, so duplicates within this run's records collapse as
    // well.
    for (auto rec : records)
      if (!already_recorded(merged, rec)) merged.append(rec);
    // Stored before the first disable call, so an exception halfway through leaves the complete
    // list in tgwRtbInfo. A dry run reaches this line too: the flag is tested later, inside
    // set_propagation.
    tgwRtbInfo[key] = merged;
    // Loops over this run's records, not the merged list, so propagations that an earlier run
    // disabled are not disabled again.
    for (auto rec : records)
      set_propagation(cls, ec2_client, "Disable", "disable_transit_gateway_route_table_propagation",
                      rec["TransitGatewayRouteTableId"], rec["TransitGatewayAttachmentId"]);
    return;
  }
  if (!tgwRtbInfo.attr("__contains__")(key).cast<bool>()) return;
  // The IDs of the attachments that exist now, used below to tell whether a record's own
  // attachment is still there.
  py::list current;
  for (auto att : attachments) current.append(att["TransitGatewayAttachmentId"]);
  py::object stored = tgwRtbInfo[key];
  for (auto att : attachments) {
    py::object a = att["TransitGatewayAttachmentId"];
    for (auto rec : stored) {
      // The state is the one seen before disabling. A propagation that was in another state then,
      // such as "disabling", is not switched on by the revert.
      if (!has(rec, "State") || kt::str(rec["State"]) != "enabled") continue;
      if (has(rec, "TransitGatewayAttachmentId")) {
        py::object owner = rec["TransitGatewayAttachmentId"];
        // With attachments A and B present, a record naming A is skipped while the loop is at B
        // and used at A. A record naming a vanished C is used at both.
        if (current.contains(owner) && !owner.equal(a)) continue;
      }
      set_propagation(cls, ec2_client, "Enable", "enable_transit_gateway_route_table_propagation",
                      rec["TransitGatewayRouteTableId"], a);
    }
  }
}

}  // namespace

PYBIND11_MODULE(aws, m) {
  // Has to come first: the methods reach their imports through self, and the lines below put those
  // imports on the same module. A failing import makes the import of this module fail.
  self = kt::Module::init(m);
  m.attr("logging") = kt::import("logging");
  m.attr("os") = kt::import("os");
  m.attr("path") = m.attr("os").attr("path");
  m.attr("makedirs") = m.attr("os").attr("makedirs");
  m.attr("walk") = m.attr("os").attr("walk");
  m.attr("boto3") = kt::import("boto3");
  m.attr("botocore") = kt::import("botocore");
  m.attr("ClientError") = kt::import("botocore.exceptions").attr("ClientError");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.attr("tf") = kt::import("kt.terraform").attr("Terraform");
  // The local file that downloadS3Yaml fetches the stored input into.
  m.attr("S3_YAML_PATH") = py::str("/tmp/discovery.yaml");
  register_listing(m);

  // The py::arg names are the keywords Python callers use, so renaming one breaks them even though
  // the C++ still compiles. DryRun starts as false, and setDryRun can only turn it on.
  kt::ClassBuilder("Aws", py::tuple(), "The AWS service layer.")
      .attr("DryRun", py::bool_(false))
      .classmethod("setDryRun", &setDryRun)
      .classmethod("updateSubnetAssociation", &updateSubnetAssociation, py::arg("revert"), py::arg("ec2_client"),
                   py::arg("region"), py::arg("regionAlias"), py::arg("vpcId"), py::arg("rtb_target_rtb_map"),
                   py::arg("rtb_assocs_map"), py::arg("YAML"))
      .classmethod("storeAndDeleteTgwRoute", &storeAndDeleteTgwRoute, py::arg("tgwRtbInfo"), py::arg("key"),
                   py::arg("ec2_client"), py::arg("tgwRtbId"), py::arg("routes"))
      .classmethod("mgmtTgwAttachmentStaticRoute", &mgmtTgwAttachmentStaticRoute, py::arg("revert"),
                   py::arg("tgwRtbInfo"), py::arg("initialKey"), py::arg("ec2_client"), py::arg("vpc"),
                   py::arg("tgwId"))
      .classmethod("getTgwId", &getTgwId, py::arg("ec2_client"))
      .classmethod("getTgwAttachementSubnets", &getTgwAttachementSubnets, py::arg("ec2_client"), py::arg("vpc"),
                   py::arg("tgwId"))
      .classmethod("restoreTgwAttachementStaticRoute", &restoreTgwAttachementStaticRoute, py::arg("tgwRtbInfo"),
                   py::arg("initialKey"), py::arg("ec2_client"), py::arg("vpc"), py::arg("tgwId"))
      .classmethod("deleteTgwAttachementStaticRoute", &deleteTgwAttachementStaticRoute, py::arg("tgwRtbInfo"),
                   py::arg("initialKey"), py::arg("ec2_client"), py::arg("vpc"), py::arg("tgwId"))
      .classmethod("mgmtTgwAttachementPropagatedRoute", &mgmtTgwAttachementPropagatedRoute, py::arg("revert"),
                   py::arg("tgwRtbInfo"), py::arg("key"), py::arg("ec2_client"), py::arg("vpc"), py::arg("tgwId"))
      .classmethod("listAllFiles", &listAllFiles, py::arg("bucket"), py::arg("prefix") = "", py::arg("suffix") = "",
                   py::arg("contains") = "", py::arg("s3") = py::none())
      .classmethod("getS3Client", &getS3Client, py::arg("accountNo"), py::arg("s3RoleName"), py::arg("s3Region"))
      .classmethod("getS3Access", &getS3Access, py::arg("yamlObj"))
      .classmethod("uploadAllFiles", &uploadAllFiles, py::arg("stage"), py::arg("yamlObj"), py::arg("absolutePath"),
                   py::arg("view") = py::none(), py::arg("then") = py::none())
      .classmethod("createBucketIfneeded", &createBucketIfneeded, py::arg("yamlObj"))
      .classmethod("enableBucketVersioning", &enableBucketVersioning, py::arg("s3"), py::arg("bucket"),
                   py::arg("account"))
      .classmethod("blockPublicAccess", &blockPublicAccess, py::arg("s3"), py::arg("bucket"), py::arg("account"))
      .classmethod("isBucketExist", &isBucketExist, py::arg("s3"), py::arg("bucket"), py::arg("accountId"))
      .classmethod("downloadAllFiles", &downloadAllFiles, py::arg("yamlObj"), py::arg("target_location"))
      .classmethod("downloadAccountFolder", &downloadAccountFolder, py::arg("yamlObj"), py::arg("target_location"))
      .classmethod("downloadS3Yaml", &downloadS3Yaml, py::arg("bucketStr"))
      .classmethod("downloadBucketObj", &downloadBucketObj, py::arg("bucket"), py::arg("dest"), py::arg("prefix"),
                   py::arg("key"), py::arg("s3"))
      .classmethod("deleteBucketObj", &deleteBucketObj, py::arg("yamlObj"), py::arg("target_location"),
                   py::arg("filename"))
      .classmethod("deleteSubnet", &deleteSubnet, py::arg("client"), py::arg("subnetId"))
      .build(m);
}
