// The controller actions of Quorvel: each builds its payload (first "action",
// then "CID", then its own fields in a fixed order), shows it, sends it through
// the transport and reads the reply as the action needs.
#include "ctrltext.hpp"
#include "quorvel__internal.hpp"

namespace kt::qrv {

namespace {

// Builds the prefix that echo puts before "Request payload": with indent "    " and keyword
// "step---" the line starts "    step---". Actions that take no indent pass the keyword alone.
std::string lead(py::handle indent, py::handle keyword) { return kt::str(indent) + kt::str(keyword); }

// The decoded reply printed on one line, as a map.
py::object print_reply(py::object reply) {
  // Decodes once and hands the result back, so spoke_step can look for a refusal without decoding
  // the reply a second time.
  py::object decoded = body(reply);
  kt::print(kt::str(decoded));
  return decoded;
}

// WARNING "  **Alert** <reason>" when the controller refused, else INFO "  Done".
void outcome_line(py::object decoded) {
  // The "return" key is indexed directly, so the body must be a map that holds it; a missing key
  // raises instead of logging either line.
  if (equals(decoded["return"], false))
    log().warning("  **Alert** " + kt::str(decoded["reason"]));
  else
    log().info("  Done");
}

// Nothing when the controller accepted; else the refusal at ERROR.
void report_refusal(py::object reply, const std::string& failed, py::handle gw_name) {
  py::object decoded = body(reply);
  // The test is for an explicit true, so a body without "return" falls through and is reported as
  // a refusal. This is stricter than spoke_step, which lets such a body pass.
  if (has(decoded, "return") && equals(decoded["return"], true)) return;
  log().error(failed + kt::str(gw_name) + ". " + kt::str(decoded["reason"]));
}

// Raises a plain Python Exception carrying the text, so the calling action ends here and its
// "Done" line is not logged. The advertised CIDR actions use it for both refusals and "not yet"
// states.
[[noreturn]] void fail_try(const std::string& text) { kt::raise(PyExc_Exception, text); }

}  // namespace

// ------------------------------------------------------------ transit attachments

py::object attach_vpc_to_aws_tgw(py::object cls, py::object api_endpoint_url, py::object CID,
                                 py::object vpc_access_account_name, py::object vpc_region_name, py::object vpc_id,
                                 py::object aws_tgw_name, py::object route_domain_name, py::object route_table_list,
                                 py::object customized_routes, py::object customized_route_advertisement,
                                 py::object keyword_for_log, py::object indent) {
  // The VPC id travels as "vpc_name", which is also the key the detach action uses, so both
  // requests name the same attachment.
  py::dict fields = payload({{"action", py::str("attach_vpc_to_tgw")},
                             {"CID", CID},
                             {"region", vpc_region_name},
                             {"vpc_account_name", vpc_access_account_name},
                             {"vpc_name", vpc_id},
                             {"tgw_name", aws_tgw_name},
                             {"route_domain_name", route_domain_name},
                             {"route_table_list", route_table_list},
                             {"customized_routes", customized_routes},
                             {"customized_route_advertisement", customized_route_advertisement}});
  // The payload is shown before the send, so it is on record even when the transport raises.
  kt::print(echo(lead(indent, keyword_for_log), fields));
  py::object reply = send(cls, api_endpoint_url, "POST", fields, keyword_for_log, kt::str(indent));
  print_reply(reply);
  // The caller gets the transport's reply, not the decoded body; a refusal is printed but does not
  // raise, so checking "return" is left to the caller.
  return reply;
}

// Unlike the attach action, this one returns the decoded body, so a caller can read "return" and
// "reason" from it directly.
py::object detach_vpc_to_aws_tgw(py::object cls, py::object api_endpoint_url, py::object CID, py::object vpc_id,
                                 py::object aws_tgw_name, py::object keyword_for_log, py::object indent) {
  py::dict fields = payload({{"action", py::str("detach_vpc_from_tgw")},
                             {"CID", CID},
                             {"vpc_name", vpc_id},
                             {"tgw_name", aws_tgw_name}});
  log().debug(echo(lead(indent, keyword_for_log), fields));
  py::object reply = send(cls, api_endpoint_url, "POST", fields, keyword_for_log, kt::str(indent));
  py::object decoded = body(reply);
  // Logs the refusal or "Done" and lets the function go on; a refused detach still reaches the
  // caller as a normal return value.
  outcome_line(decoded);
  return decoded;
}

py::object detach_spoke_from_transit_gw(py::object cls, py::object api_endpoint_url, py::object CID,
                                        py::object spoke_gw, py::object transit_gw, py::object keyword_for_log,
                                        py::object indent) {
  py::dict fields = payload({{"action", py::str("detach_spoke_from_transit_gw")},
                             {"CID", CID},
                             {"spoke_gw", spoke_gw},
                             {"transit_gw", transit_gw}});
  py::object reply = send(cls, api_endpoint_url, "POST", fields, keyword_for_log, kt::str(indent));
  // The body is decoded just for the log line; the caller receives the undecoded reply and has to
  // decode it again to learn whether the detach was accepted.
  outcome_line(body(reply));
  return reply;
}

py::object attach_spoke_to_transit_gw(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object spoke_gw, py::object transit_gw, py::object route_table_list,
                                      py::object no_max_performance, py::object keyword_for_log,
                                      py::object indent) {
  py::dict fields = payload({{"action", py::str("attach_spoke_to_transit_gw")},
                             {"CID", CID},
                             {"spoke_gw", spoke_gw},
                             {"transit_gw", transit_gw},
                             {"route_table_list", route_table_list}});
  // The test is for None and not for truth, so an explicit False or empty text is still sent. When
  // left out, the key is absent from the payload altogether; when present, it comes last.
  if (!no_max_performance.is_none()) fields["no_max_performance"] = no_max_performance;
  log().debug(echo(lead(indent, keyword_for_log), fields));
  py::object reply = send(cls, api_endpoint_url, "POST", fields, keyword_for_log, kt::str(indent));
  outcome_line(body(reply));
  return reply;
}

py::object attach_vpc_to_qrv_tgw(py::object cls, py::object api_endpoint_url, py::object CID,
                                 py::object qrv_tgw_name, py::object gw_name, py::object route_table_list,
                                 py::object keyword_for_log, py::object indent) {
  // Sends the same controller action as attach_spoke_to_transit_gw, with gw_name as the spoke and
  // qrv_tgw_name as the transit gateway. It differs in having no no_max_performance field and in
  // printing the payload and reply where the other logs.
  py::dict fields = payload({{"action", py::str("attach_spoke_to_transit_gw")},
                             {"CID", CID},
                             {"spoke_gw", gw_name},
                             {"transit_gw", qrv_tgw_name},
                             {"route_table_list", route_table_list}});
  kt::print(echo(lead(indent, keyword_for_log), fields));
  py::object reply = send(cls, api_endpoint_url, "POST", fields, keyword_for_log, kt::str(indent));
  print_reply(reply);
  return reply;
}

// ------------------------------------------------------------ spoke gateways

namespace {

// One step of a spoke gateway's making: the payload shown, sent, and its
// reply printed; a refusal is logged here, naming `subject`, since a caller
// of several steps sees only the last reply.
py::object spoke_step(py::object cls, py::object url, py::dict fields, py::handle keyword_for_log, py::handle indent,
                      py::handle subject, bool& refused) {
  kt::print(echo(lead(indent, keyword_for_log), fields));
  // The step holds the keyword as a borrowed handle while send wants an owning object, so
  // reinterpret_borrow takes a new reference. Stealing it instead would drop a reference that
  // belongs to the caller.
  py::object reply = send(cls, url, "POST", fields, py::reinterpret_borrow<py::object>(keyword_for_log),
                          kt::str(indent));
  py::object decoded = print_reply(reply);
  // Refusal needs a map whose "return" equals false. A body of another type, or one without the
  // key, counts as not refused, so create_spoke_gw carries on after it. The flag is overwritten on
  // each call, so it speaks for the latest step alone.
  refused = py::isinstance<py::dict>(decoded) && decoded.contains("return") && equals(decoded["return"], false);
  if (refused) {
    // Read with get, so a refusal that carries no "reason" gives None and is logged as "no reason
    // given" instead of raising a KeyError.
    py::object reason = decoded.attr("get")("reason");
    log().error("  **Error** " + kt::str(fields["action"]) + " refused for " + kt::str(subject) + ": " +
                (reason.is_none() ? std::string("no reason given") : kt::str(reason)));
  }
  return reply;
}

// Shared by create_spoke_gw and enable_spoke_ha, so both send the same payload. The subject
// affects the log text alone: the VPC id in the first case, the gateway name in the second.
py::object ha_step(py::object cls, py::object url, py::object CID, py::object gw_name, py::object public_subnet,
                   py::handle keyword_for_log, py::handle indent, py::handle subject, bool& refused) {
  return spoke_step(
      cls, url,
      payload({{"action", py::str("enable_spoke_ha")}, {"CID", CID}, {"gw_name", gw_name}, {"public_subnet", public_subnet}}),
      keyword_for_log, indent, subject, refused);
}

// The gateway is keyed "gateway_name" here but "gw_name" in the create and HA payloads; the keys
// are part of the request and cannot be unified on this side alone.
py::object routes_step(py::object cls, py::object url, py::object CID, py::object gw_name, py::object spoke_routes,
                       py::handle keyword_for_log, py::handle indent, py::handle subject, bool& refused) {
  return spoke_step(cls, url,
                    payload({{"action", py::str("edit_gateway_custom_routes")},
                             {"CID", CID},
                             {"gateway_name", gw_name},
                             {"cidr", spoke_routes}}),
                    keyword_for_log, indent, subject, refused);
}

}  // namespace

py::object create_spoke_gw(py::object cls, py::object api_endpoint_url, py::object CID,
                           py::object vpc_access_account_name, py::object vpc_region_name, py::object vpc_id,
                           py::object /*qrv_tgw_name*/, py::object gw_name, py::object gw_size,
                           py::object trevik_subnet_1, py::object trevik_subnet_2, py::object spoke_routes,
                           py::object trevik_mode, py::object /*route_table_list*/, py::object keyword_for_log,
                           py::object indent, py::object ec2_resource, py::object ha_and_routes) {
  // Python truth decides, so None, False, 0 and empty text select the tagged subnet path, while a
  // non-empty text selects high performance whatever it says.
  const bool high_performance = py::bool_(trevik_mode);
  py::str primary, standby;
  if (high_performance) {
    // A pair (CIDR, zone suffix) gives "<CIDR>~~<region><suffix>".
    auto zoned = [&](py::object pair) {
      return py::str(kt::str(pair[py::int_(0)]) + "~~" + kt::str(vpc_region_name) + kt::str(pair[py::int_(1)]));
    };
    primary = zoned(trevik_subnet_1);
    // The second pair is read only when the HA step will follow, so a caller that wants just the
    // gateway may leave trevik_subnet_2 unset. Without ha_and_routes the function returns before
    // standby is used.
    if (py::bool_(ha_and_routes)) standby = zoned(trevik_subnet_2);
  } else {
    // Looked up through cls, so a class that overrides the method supplies its own subnets. The
    // order of the list matters: the first subnet hosts the primary gateway and the second its HA
    // peer.
    py::object subnets = cls.attr("get_public_spoke_gw_cidr")(vpc_id, ec2_resource);
    // Two subnets are demanded even when ha_and_routes is false. The check stands before the first
    // request, so a wrong number of tags ends the run with nothing created, and it also guards the
    // two index reads below.
    if (py::len(subnets) != 2) {
      kt::print("qrv_spoke:true Tag is required on exactly two subnets");
      kt::exit(1);
    }
    primary = py::str(subnets[py::int_(0)].attr("cidr_block"));
    standby = py::str(subnets[py::int_(1)].attr("cidr_block"));
  }

  // A refused create ends the request: the HA and route steps name the
  // gateway only, and would land on whichever gateway already holds the name.
  // After a refused HA step the routes still go to the gateway just made.
  bool refused = false;
  // Refusals are logged under the VPC id. The mode is sent as "on" or "off", derived from the
  // truth value above, not as the caller's own value.
  py::object created = spoke_step(cls, api_endpoint_url,
                                  payload({{"action", py::str("create_spoke_gw")},
                                           {"CID", CID},
                                           {"account_name", vpc_access_account_name},
                                           {"cloud_type", py::str("1")},
                                           {"region", vpc_region_name},
                                           {"vpc_id", vpc_id},
                                           {"public_subnet", primary},
                                           {"gw_name", gw_name},
                                           {"gw_size", gw_size},
                                           {"trevik_mode", py::str(high_performance ? "on" : "off")}}),
                                  keyword_for_log, indent, vpc_id, refused);
  // Without ha_and_routes the create reply is the result; the HA and route steps can then be run
  // later through enable_spoke_ha and edit_gateway_custom_routes.
  if (refused || !py::bool_(ha_and_routes)) return created;
  py::object reply = ha_step(cls, api_endpoint_url, CID, gw_name, standby, keyword_for_log, indent, vpc_id, refused);
  // Empty or None routes skip this step, and the HA reply is then the one returned.
  if (py::bool_(spoke_routes))
    reply = routes_step(cls, api_endpoint_url, CID, gw_name, spoke_routes, keyword_for_log, indent, vpc_id, refused);
  // This is the reply of the last step that ran. If HA is refused and the routes are accepted, the
  // caller sees the accepted reply, and the HA refusal stands only in the printed and logged
  // lines.
  return reply;
}

// Runs the HA step of create_spoke_gw for a gateway that already exists. The refused flag is
// needed by the step but not passed on; the caller reads the outcome from the returned reply.
py::object enable_spoke_ha(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name,
                           py::object public_subnet, py::object keyword_for_log, py::object indent) {
  bool refused = false;
  return ha_step(cls, api_endpoint_url, CID, gw_name, public_subnet, keyword_for_log, indent, gw_name, refused);
}

// Runs the route step alone. Unlike create_spoke_gw it does not test spoke_routes first, so an
// empty value is sent as given.
py::object edit_gateway_custom_routes(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object gw_name, py::object spoke_routes, py::object keyword_for_log,
                                      py::object indent) {
  bool refused = false;
  return routes_step(cls, api_endpoint_url, CID, gw_name, spoke_routes, keyword_for_log, indent, gw_name, refused);
}

py::object get_public_spoke_gw_cidr(py::object /*cls*/, py::object vpcid, py::object ec2) {
  // Builds one filter in the shape the EC2 API expects, a name with a list of values, so a single
  // value still has to be wrapped: {"Name": "vpc-id", "Values": ["vpc-1"]}.
  auto filter = [](const char* name, py::object value) {
    py::dict f;
    f["Name"] = name;
    py::list values;
    values.append(value);
    f["Values"] = values;
    return f;
  };
  py::list filters;
  // EC2 joins separate filters with "and", so a subnet must both carry the tag qrv_spoke with the
  // value "true" and lie in the given VPC.
  filters.append(filter("tag:qrv_spoke", py::str("true")));
  filters.append(filter("vpc-id", vpcid));
  // The boto3 collection is lazy and has neither length nor index; turning it into a list runs the
  // query and lets create_spoke_gw count and index the subnets.
  return py::list(ec2.attr("subnets").attr("filter")(py::arg("Filters") = filters));
}

// ------------------------------------------------------------ security domains

namespace {

// Creation and deletion differ in the action name alone. Both use the fixed domain name "temp123",
// which is what makes the delete hit the domain that the create made; changing the name in one
// place only would leave the domain behind.
py::object temp_domain(const char* action, py::object cls, py::object url, py::object CID, py::object tgw_name,
                       py::object keyword_for_log) {
  py::dict fields = payload(
      {{"action", py::str(action)}, {"CID", CID}, {"tgw_name", tgw_name}, {"route_domain_name", py::str("temp123")}});
  kt::print(echo(kt::str(keyword_for_log), fields));
  py::object reply = send(cls, url, "POST", fields, keyword_for_log, "");
  print_reply(reply);
  return reply;
}

}  // namespace

// Adds the temporary domain. A refusal is printed with the reply but neither logged as an error
// nor raised.
py::object create_tgw_security_domain(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object tgw_name, py::object keyword_for_log) {
  return temp_domain("add_route_domain", cls, api_endpoint_url, CID, tgw_name, keyword_for_log);
}

// Counterpart of create_tgw_security_domain: it must be given the same tgw_name to remove the
// domain made there.
py::object delete_tgw_security_domain(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object tgw_name, py::object keyword_for_log) {
  return temp_domain("purge_hop_domain", cls, api_endpoint_url, CID, tgw_name, keyword_for_log);
}

// Fetches the details of the domain the caller names, not the temporary one. The reply is returned
// undecoded, so a refusal has to be detected by the caller.
py::object list_tgw_security_domain(py::object cls, py::object api_endpoint_url, py::object CID,
                                    py::object tgw_name, py::object domain, py::object keyword_for_log) {
  py::dict fields = payload({{"action", py::str("list_tgw_security_domain_details")},
                             {"CID", CID},
                             {"tgw_name", tgw_name},
                             {"route_domain_name", domain}});
  kt::print(echo(kt::str(keyword_for_log), fields));
  return send(cls, api_endpoint_url, "GET", fields, keyword_for_log, "");
}

// Moves the attachment named by vpc_name into the given domain. In contrast to the other domain
// actions, a refusal raises here, so a normal return means the controller did not answer false.
py::object switch_tgw_security_domain(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object tgw_name, py::object domain, py::object /*gw_name*/,
                                      py::object vpc_name, py::object /*vpc_cidr*/, py::object keyword_for_log) {
  py::dict fields = payload({{"action", py::str("switch_tgw_attachment_security_domain")},
                             {"CID", CID},
                             {"tgw_name", tgw_name},
                             {"attachment_name", vpc_name},
                             {"route_domain_name", domain}});
  kt::print(echo(kt::str(keyword_for_log), fields));
  py::object reply = send(cls, api_endpoint_url, "POST", fields, keyword_for_log, "");
  py::object decoded = body(reply);
  // Tested before the body is printed, so a refused attempt raises without printing the reply.
  if (equals(decoded["return"], false)) {
    // Refused: the retry wrapper tries again.
    PyErr_SetNone(PyExc_Exception);
    // error_already_set takes over the Python error that is pending, so PyErr_SetNone must come
    // first. The exception has no message, and the refusal's reason is not passed on.
    throw py::error_already_set();
  }
  kt::print(kt::str(decoded));
  return reply;
}

// ------------------------------------------------------------ listings

py::object list_gateway_info(py::object cls, py::object api_endpoint_url, py::object CID,
                             py::object vpc_access_account_name, py::object qox_gw_only, py::object gw_name,
                             py::object keyword_for_log) {
  py::dict fields = payload({{"action", py::str("list_vpcs_summary")},
                             {"CID", CID},
                             {"account_name", vpc_access_account_name},
                             {"qox_gw_only", qox_gw_only},
                             {"gateway_name", gw_name}});
  log().debug(echo(kt::str(keyword_for_log), fields));
  return send(cls, api_endpoint_url, "GET", fields, keyword_for_log, "");
}

// The role filter is passed on unchanged, and the echo is set two blanks in, since there is no
// indent parameter. The reply goes back undecoded.
py::object list_accounts(py::object cls, py::object api_endpoint_url, py::object CID, py::object iam_based,
                         py::object keyword_for_log) {
  py::dict fields =
      payload({{"action", py::str("list_accounts")}, {"CID", CID}, {"aws_iam_role_based", iam_based}});
  log().debug(echo("  " + kt::str(keyword_for_log), fields));
  return send(cls, api_endpoint_url, "GET", fields, keyword_for_log, "");
}

py::object list_tgw_name(py::object cls, py::object api_endpoint_url, py::object CID, py::object vpc_id,
                         py::object keyword_for_log) {
  // The request carries no VPC filter: the controller returns the attachments as a whole, and the
  // match is made in the loop below.
  py::dict fields = payload({{"action", py::str("list_all_tgw_attachments")}, {"CID", CID}});
  log().debug(echo(kt::str(keyword_for_log), fields));
  // The send stands outside the try block, so a transport error reaches the caller instead of
  // being turned into an empty name.
  py::object reply = send(cls, api_endpoint_url, "GET", fields, keyword_for_log, "");
  py::object found = py::str("");
  try {
    // The last attachment naming the VPC wins.
    py::object attachments = body(reply)["results"];
    for (auto entry : attachments) {
      // Compares by Python equality and does not stop at a match. With vpc-1 on tgw-a, vpc-2 on
      // tgw-b and vpc-1 on tgw-c, a search for vpc-1 gives tgw-c.
      if (py::object(entry["name"]).equal(vpc_id)) found = entry["tgw_name"];
    }
  } catch (py::error_already_set& e) {
    // Errors that kt::is_exception does not accept are passed on. The rest, such as a refused
    // reply without "results" or an entry lacking a key, become a warning.
    if (!kt::is_exception(e)) throw;
    log().warning("  **Alert** " + kt::str(e.value()));
    // A match found before the error is dropped too, so the caller gets an empty name both for
    // "not attached" and for "listing unreadable"; the warning is what tells them apart.
    return py::str("");
  }
  return found;
}

// The controller's reply to the spoke-gateway listing.
py::object spoke_listing(py::object cls, py::object api_endpoint_url, py::object CID, py::object keyword_for_log) {
  // Returns the raw reply so that its two users can treat a refusal differently:
  // list_spoke_gateways reduces it to None, while the strict path of get_spoke_gw_adv_cidr keeps
  // the reason.
  py::dict fields = payload({{"action", py::str("list_primary_and_ha_spoke_gateways")}, {"CID", CID}});
  log().debug(echo(kt::str(keyword_for_log), fields));
  return send(cls, api_endpoint_url, "GET", fields, keyword_for_log, "");
}

py::object list_spoke_gateways(py::object cls, py::object api_endpoint_url, py::object CID,
                               py::object keyword_for_log) {
  py::object decoded = body(spoke_listing(cls, api_endpoint_url, CID, keyword_for_log));
  // Needs an explicit true and gives the whole decoded body, with the gateways still under
  // "results". Otherwise the result is None and the controller's reason is not kept.
  if (equals(decoded["return"], true)) return decoded;
  return py::none();
}

// ------------------------------------------------------------ advertised CIDRs

// With `strict`, a listing the controller refuses gives the controller's
// reason (a text) instead of a map.
py::object get_spoke_gw_adv_cidr(py::object cls, py::object api_endpoint_url, py::object CID,
                                 py::object keyword_for_log, bool strict) {
  py::dict advertised;
  py::object listing;
  if (strict) {
    // Goes to the listing directly, because list_spoke_gateways would already have reduced a
    // refusal to None and lost the reason.
    py::object reply = spoke_listing(cls, api_endpoint_url, CID, keyword_for_log);
    std::string reason;
    if (!kt::ctrl::accepted(reply, reason)) return py::str(reason);
    listing = body(reply);
  } else {
    // Called through cls, so an override of list_spoke_gateways in the class takes effect; the
    // arguments go by name, and an override must keep those names.
    listing = cls.attr("list_spoke_gateways")(py::arg("api_endpoint_url") = api_endpoint_url, py::arg("CID") = CID,
                                              py::arg("keyword_for_log") = keyword_for_log);
    // A refused listing gives an empty map here, the same result as a controller with no spoke
    // gateways. Callers that must tell the two apart pass strict.
    if (listing.is_none()) return std::move(advertised);
  }
  // Maps gateway name to CIDR list as the controller sent it, without parsing. If a name occurs
  // twice, the later entry replaces the earlier one.
  for (auto entry : listing["results"]) advertised[entry["name"]] = entry["include_cidr_list"];
  return advertised;
}

// Sets the CIDRs a gateway advertises, under the key "cidr". A refusal raises instead of being
// logged, with a text that gives the gateway but not the controller's reason.
void edit_gw_adv_cidr(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name,
                      py::object cidrs, py::object keyword_for_log) {
  py::dict fields = payload({{"action", py::str("edit_gateway_advertised_cidr")},
                             {"CID", CID},
                             {"gateway_name", gw_name},
                             {"cidr", cidrs}});
  log().debug(echo(kt::str(keyword_for_log), fields));
  py::object decoded = body(send(cls, api_endpoint_url, "POST", fields, keyword_for_log, ""));
  // An explicit false is needed to fail; a body without "return" is taken as success and logs
  // "Done".
  if (has(decoded, "return") && equals(decoded["return"], false))
    fail_try("  " + kt::str(gw_name) + " connection to transit is not ready");
  log().info("  Done");
}

// Checks whether a gateway has learned a route, and raises while it has not, so a caller can
// repeat the call until it returns.
void check_transit_received_cidr(py::object cls, py::object api_endpoint_url, py::object CID,
                                 py::object gateway_name, py::object aCidr, py::object keyword_for_log) {
  // The CIDR goes along as a filter for the controller. The code below never compares routes
  // itself; it takes a non-empty route table as proof that the CIDR arrived.
  py::dict fields = payload({{"action", py::str("get_transit_or_spoke_gateway_details")},
                             {"CID", CID},
                             {"option", py::str("gw_route")},
                             {"gateway_name", gateway_name},
                             {"cidr_filter", aCidr}});
  log().debug(echo(kt::str(keyword_for_log), fields));
  py::object decoded = body(send(cls, api_endpoint_url, "GET", fields, keyword_for_log, ""));
  if (has(decoded, "return") && equals(decoded["return"], false))
    fail_try("  failed to connect to " + kt::str(gateway_name));
  // A reply without a route table section returns quietly, without "Done". The order of the tests
  // matters, since "results" must be known to exist before it is searched.
  if (!has(decoded, "results") || !has(decoded["results"], "gateway_route_table")) return;
  py::object tables = decoded["results"]["gateway_route_table"];
  // Must come before the index below, which would raise an IndexError on an empty list instead of
  // this message.
  if (py::len(tables) == 0) fail_try("  " + kt::str(gateway_name) + " returned no route table yet");
  // Looks at the first table alone. With tables [{"route_table": []}] the call raises "did not
  // receive"; with one route in that list it logs "Done".
  if (py::len(tables[py::int_(0)]["route_table"]) == 0)
    fail_try("  s2c " + kt::str(gateway_name) + " did not receive " + kt::str(aCidr) + " yet");
  log().info("  Done");
}

// ------------------------------------------------------------ SNAT and spoke CIDR refresh

void enable_snat(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name, py::object mode,
                 py::object policy_list, py::object sync_snat_to_ha, py::object keyword_for_log) {
  py::dict fields = payload({{"action", py::str("enable_snat")}, {"CID", CID}, {"gateway_name", gw_name}});
  // Without a mode the request holds the gateway alone, and policy_list and sync_snat_to_ha are
  // ignored even if given. With a mode all three are added, in this order, and a None among the
  // other two is sent as it is.
  if (!mode.is_none()) {
    fields["mode"] = mode;
    fields["policy_list"] = policy_list;
    fields["sync_snat_to_ha"] = sync_snat_to_ha;
  }
  log().debug(echo(kt::str(keyword_for_log), fields));
  py::object reply = send(cls, api_endpoint_url, "POST", fields, keyword_for_log, "");
  // A refusal is logged at ERROR and the function returns normally, so the caller is not told; a
  // sequence of SNAT changes goes on past a failed gateway.
  report_refusal(reply, "**Error** Failed to update SNAT on ", gw_name);
}

// Needs just the gateway name, whichever mode enable_snat was given. Success leaves no line beyond
// the payload echo, and a refusal is logged, not raised.
void disable_snat(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name,
                  py::object keyword_for_log) {
  py::dict fields = payload({{"action", py::str("disable_snat")}, {"CID", CID}, {"gateway_name", gw_name}});
  log().debug(echo(kt::str(keyword_for_log), fields));
  py::object reply = send(cls, api_endpoint_url, "POST", fields, keyword_for_log, "");
  report_refusal(reply, "**Error** Failed to disable SNAT on ", gw_name);
}

// Asks the controller to refresh the VPC CIDRs it holds for a spoke; no CIDRs are sent from here.
// As with the SNAT actions, a refusal shows in the log alone.
void updateSpoke(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name,
                 py::object keyword_for_log) {
  py::dict fields =
      payload({{"action", py::str("update_encrypted_spoke_vpc_cidrs")}, {"CID", CID}, {"gateway_name", gw_name}});
  log().debug(echo(kt::str(keyword_for_log), fields));
  py::object reply = send(cls, api_endpoint_url, "POST", fields, keyword_for_log, "");
  report_refusal(reply, "**Error** Failed to update spoke CIDR on ", gw_name);
}

}  // namespace kt::qrv
