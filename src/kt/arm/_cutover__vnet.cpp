// The traffic switch of one VNet and its revert. The forward sequence writes
// the account's revert record each time a step adds to it, so a run that stops
// anywhere leaves what a revert needs; the revert takes out of the record what
// it has applied, so a second revert does only what is left.
#include "_cutover.hpp"

#include "armbusy.hpp"
#include "armids.hpp"

namespace kt::cutover {

namespace {

// An operation of the controller client.
py::object ctrl(const char* action) { return self.use("qv").attr(action); }

void propagation(const Run& run, const Account& account, const Vnet& v, bool disable) {
  if (v.vpn) return;
  self.use("cov").attr("setDisableAllHopSheetPropagationInVnet")(run.args, account.nc, v.vnet, v.staged, v.rtb_map,
                                                                 py::arg("disableFlag") = py::bool_(disable));
}

py::object transit_name(const Vnet& v) {
  if (truthy(v.yaml["configure_gw_name"])) return v.entry["transit_gw_name"];
  return self.use("cov").attr("deduceTransitNameWithRegion")(v.vnet.attr("location"));
}

}  // namespace

// False when a lock that is not the VNet's own (one it inherits from its
// resource group or subscription, say) covers the VNet or the transit
// gateway's VNet: it is not deleted, and a forward leaves the VNet alone.
// With `check_only` nothing is deleted: a forward checks both VNets' locks
// before it deletes either. With `needed` false (the revert) a look that
// fails, or a lock that is not the VNet's, is an Alert: the run goes on.
bool delete_locks(const Run& run, const Account& account, Vnet& v, bool check_only, bool needed) {
  if (!truthy(v.yaml["delete_vnet_lock"])) return true;
  py::object cov = self.use("cov");
  auto locks_of = [&](py::handle cred, py::handle vnet) {
    return truthy(cov.attr("deleteVnetLock")(cred, vnet, py::arg("checkOnly") = py::bool_(check_only),
                                                      py::arg("needed") = py::bool_(needed)));
  };
  if (!locks_of(account.cred, v.vnet)) return false;
  if (v.transit_vnet.is_none())
    v.transit_vnet = cov.attr("getTransitVnet")(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid,
                                                py::arg("gw_name") = v.transit_name, py::arg("needed") = py::bool_(needed));
  py::tuple transit = v.transit_vnet;
  return transit[1].is_none() || locks_of(transit[0], transit[1]);
}

namespace {

// The decoded body of a controller reply, or None when it cannot be read.
py::object reply_body(py::object reply) {
  try {
    return reply.attr("json")();
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    return py::none();
  }
}

// The controller's reason when `reply` refuses the request ("return" false);
// an empty text when it does not.
std::string refusal(py::object reply) {
  py::object body = reply_body(reply);
  if (body.is_none() || !py::isinstance<py::dict>(body)) return "";
  py::dict map = py::reinterpret_borrow<py::dict>(body);
  if (!map.contains("return") || truthy(map["return"])) return "";
  const std::string reason = kt::str(map.attr("get")("reason", ""));
  return reason.empty() ? std::string("no reason given") : reason;
}

// The controller client reports a refusal as an alert; for the switch it is
// an error: the gateway is not where the sequence needs it.
void report_refusal(const std::string& reason, const std::string& what) {
  log_.error("**Error** the controller refused to " + what + ": " + reason);
}

// A refusal that states the state the request asked for ("not attached" to a
// detach, "already attached" to an attach) means the request was carried
// out: when the answer to a first try is lost, the client's next try is
// refused so. The sequence goes on from that state.
bool says_not_attached(const std::string& reason) {
  return kt::arm::lower(reason).find("not attached") != std::string::npos;
}

bool says_already_attached(const std::string& reason) {
  return kt::arm::lower(reason).find("already attached") != std::string::npos;
}

// Sends the detach (outside a dry run); the controller's reason when it
// refuses, else an empty text.
std::string detach(const Run& run, const Vnet& v) {
  log_.info("- Detach " + kt::str(v.gw_name) + " from " + kt::str(v.transit_name));
  if (run.dry_run) return "";
  return refusal(ctrl("detach_spoke_from_transit_gw")(py::arg("api_endpoint_url") = run.api_url,
                                                      py::arg("CID") = run.cid, py::arg("spoke_gw") = v.gw_name,
                                                      py::arg("transit_gw") = v.transit_name));
}

// Attaches with `tables` ("name:resource group" joined with ","): the staged
// tables, or on revert the tables the gateway had before the switch. The
// controller's reason when it refuses, else an empty text.
std::string attach(const Run& run, const Vnet& v, py::object tables) {
  log_.info("- Attach " + kt::str(v.gw_name) + " to " + kt::str(v.transit_name));
  if (run.dry_run) return "";
  py::object max_hpe = v.yaml.attr("get")("max_hpe_performance");
  py::object call = ctrl("attach_spoke_to_transit_gw");
  py::object reply;
  if (!max_hpe.is_none() && kt::str(max_hpe) == "false") {
    log_.info("  with max_hpe_performance False");
    reply = call(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid, py::arg("spoke_gw") = v.gw_name,
                 py::arg("transit_gw") = v.transit_name, py::arg("route_table_list") = tables,
                 py::arg("no_max_performance") = "true");
  } else {
    reply = call(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid, py::arg("spoke_gw") = v.gw_name,
                 py::arg("transit_gw") = v.transit_name, py::arg("route_table_list") = tables);
  }
  return refusal(reply);
}

// The lines of a detach or an attach found already done.
void note_not_attached(const Vnet& v) {
  log_.info("- Detach " + kt::str(v.gw_name) + " from " + kt::str(v.transit_name) + " -- skipped, it is not attached");
}
void note_attach_done(const Vnet& v) {
  log_.info("  " + kt::str(v.gw_name) + " is already attached to " + kt::str(v.transit_name) + ": the attach is done");
}

std::string attach_what(const Vnet& v) { return "attach " + kt::str(v.gw_name) + " to " + kt::str(v.transit_name); }
std::string detach_what(const Vnet& v) { return "detach " + kt::str(v.gw_name) + " from " + kt::str(v.transit_name); }

py::object staged_tables(const Vnet& v) { return py::str(",").attr("join")(v.staged); }

// The gateway's attachment to `transit` as the listing entry reports it:
// {"transit_gw", "attached", "route_table_list"}. The controller documents
// no attachments in its listing: without them the gateway counts as attached
// and its route tables as unknown (None), and the revert attaches it with the
// staged tables. Once the switch's detach is confirmed the entry also holds
// "detached": true, until an attach is sent.
py::dict attachment_of(py::handle entry, py::handle transit) {
  py::dict attachment;
  attachment["transit_gw"] = transit;
  attachment["attached"] = py::bool_(true);
  attachment["route_table_list"] = py::none();
  py::object listed = entry.attr("get")("transit_attachments");
  if (listed.is_none()) return attachment;
  attachment["attached"] = py::bool_(false);
  for (py::handle item : listed) {
    if (kt::str(item.attr("get")("transit_gw")) != kt::str(transit)) continue;
    attachment["attached"] = py::bool_(true);
    attachment["route_table_list"] = item.attr("get")("route_table_list");
  }
  return attachment;
}

// Sends the gateway its advertised CIDRs as one list; a failure (after the
// client's last try) is logged, and the result is false then.
bool edit_advertised(const Run& run, const Vnet& v, const std::string& cidrs) {
  if (run.dry_run) return true;
  try {
    ctrl("edit_gw_adv_cidr")(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid,
                                  py::arg("gw_name") = v.gw_name, py::arg("cidrs") = cidrs);
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    log_.error("  **Error** Failed to configure " + kt::str(v.gw_name) + " with advertized cidrs -" +
               kt::str(e.value()));
    return false;
  }
  return true;
}

py::dict cutover_flag(const Vnet& v, bool value) {
  py::dict flag;
  flag["vnet_name"] = py::str(v.name);
  flag["cutover"] = py::bool_(value);
  return flag;
}

// ------------------------------------------------------------ forward

// The end of a VNet's switch after one of its steps failed: nothing that
// removes one of its remaining paths (the hub connection, the peerings'
// remote-gateway use) runs, and the record keeps what changed.
// `left`: what of the old path is still there.
void stop_vnet(const Run& run, const Vnet& v, const std::string& step,
               const std::string& left = "its hub connections and peerings are left as they are") {
  log_.error("**Error** The switch of " + v.name + " stopped at " + step + ": " + left +
             ", and revert.json holds what changed. Fix the cause named above and run " + run.revert_command +
             " to undo it before switching again.");
}

// The old path as Azure reports it once the switch has asked for its removal:
// a VNet counts as switched only when each part is confirmed gone. A part
// that cannot be read counts as left. In a dry run nothing was removed.

// The recorded peerings (`saved` records) that still use the remote gateway,
// as "peering <name>, ...", or an empty text; one that cannot be read is
// named "peering <name> (not readable)".
std::string peerings_left(const Run& run, const Account& account, py::handle saved) {
  if (run.dry_run) return "";
  py::object operations = account.nc.attr("virtual_network_peerings");
  std::string left;
  for (py::handle peering : saved) {
    py::object name = peering[py::str("localPeeringName")];
    bool gone = false;
    std::string unread;
    try {
      py::object cov = self.use("cov");
      kt::arm::ask_while_busy(log_, "read of peering " + kt::str(name), cov.attr("BusyTries").cast<int>(),
                              cov.attr("BusyPause"), [&] {
                                gone = !truthy(operations.attr("get")(peering[py::str("localRgName")],
                                                                      peering[py::str("localVnetName")], name)
                                                   .attr("use_remote_gateways"));
                              });
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      log_.error("  **Error** peering " + kt::str(name) + " cannot be read: " + kt::arm::error_line(e));
      unread = " (not readable)";
    }
    if (!gone) left += (left.empty() ? "peering " : ", peering ") + kt::str(name) + unread;
  }
  return left;
}

// The recorded hub connections (`kept` records) that are still there, as
// "hub connection <name>, ...", or an empty text.
std::string connections_left(const Run& run, py::handle kept) {
  if (run.dry_run) return "";
  py::object hfb = self.use("hfb");
  std::string left;
  for (py::handle connection : kept) {
    py::object id = connection[py::str("id")];
    py::object name = connection[py::str("name")];
    bool gone = false;
    try {
      py::object cred = self.use("scp")().attr("generateAzureCredential")(kt::arm::id_part(id, hfb.attr("SUB_I")));
      py::object nc = kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(),
                                              self.use("NetworkManagementClient"));
      py::object cov = self.use("cov");
      kt::arm::ask_while_busy(log_, "read of hub connection " + kt::str(name), cov.attr("BusyTries").cast<int>(),
                              cov.attr("BusyPause"), [&] {
                                nc.attr("hub_virtual_network_connections")
                                    .attr("get")(kt::arm::id_part(id, hfb.attr("RG_I")),
                                                 kt::arm::id_part(id, hfb.attr("VHUB_I")), name);
                              });
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      gone = e.matches(self.use("ResourceNotFoundError"));
      if (!gone) log_.error("  **Error** hub connection " + kt::str(name) + " cannot be read: " + kt::arm::error_line(e));
    }
    if (!gone) left += (left.empty() ? "hub connection " : ", hub connection ") + kt::str(name);
  }
  return left;
}

void forward(Run& run, Account& account, Vnet& v) {
  py::object cov = self.use("cov");
  py::object tf = self.use("tf");
  py::object record = account.revert_info;

  v.transit_name = transit_name(v);
  py::list cidrs;
  if (!ready_to_switch(run, account, v, cidrs)) return;

  v.vpn = truthy(cov.attr("isVnetWithVng")(account.cred, v.vnet, cov.attr("VPN")));
  // The VNet is in the record before its first change, so that a revert of a
  // run stopped before the flag step still re-attaches its gateway. Its file
  // still says cutover = false: the revert leaves such a file alone. The
  // account's first record is written before any change of it, locks and
  // scripts included: a record that cannot be written stops the run there.
  tf.attr("storeFileSize")(v.tf_file, record);
  record[py::str(kReplacedRtbIds)][v.key] = v.replaced_ids;
  store_record(account);
  begin_changes(run, account);
  delete_locks(run, account, v);
  propagation(run, account, v, false);
  // The attachment the gateway has enters the record before the detach: the
  // revert gives it back, and leaves alone a gateway without an entry. Of two
  // VNets with one gateway the first one's entry is the state before.
  py::object attachments = record.attr("setdefault")(kGwAttachment, py::dict());
  const bool first_entry = !holds(attachments, v.gw_name);
  if (first_entry) {
    attachments[v.gw_name] = attachment_of(run.gateways[v.gw_name], v.transit_name);
    store_record(account);
  }
  py::object attachment = attachments[v.gw_name];
  const std::string refused = detach(run, v);
  if (!refused.empty() && !says_not_attached(refused)) {
    // The controller did not detach it: the revert must leave it alone.
    report_refusal(refused, detach_what(v));
    if (first_entry) attachments.attr("pop")(v.gw_name);
    store_record(account);
    stop_vnet(run, v, "the detach of its spoke gateway");
    return;
  }
  if (!refused.empty())
    log_.info("  " + kt::str(v.gw_name) + " is not attached to " + kt::str(v.transit_name) + ": the detach is done");
  if (!run.dry_run) {
    attachment["detached"] = py::bool_(true);
    store_record(account);
  }

  // The gateway is attached with the staged tables before a subnet moves onto
  // them: each subnet goes from its old path straight onto the new one, and
  // a stop anywhere leaves every subnet on one of them. From here the gateway
  // may be attached again.
  attachment.attr("pop")("detached", py::none());
  store_record(account);
  const std::string refused_attach = attach(run, v, staged_tables(v));
  if (says_already_attached(refused_attach)) {
    note_attach_done(v);
  } else if (!refused_attach.empty()) {
    report_refusal(refused_attach, attach_what(v));
    attachment["detached"] = py::bool_(true);
    store_record(account);
    stop_vnet(run, v, "the attach of its spoke gateway");
    return;
  }

  // Setting the flag changes the file's length: the size the revert cuts
  // back to is the one taken after it.
  tf.attr("updateCutover")(cutover_flag(v, true));
  tf.attr("storeFileSize")(v.tf_file, record);
  store_record(account);

  // The table each subnet leaves enters the record before its move.
  auto before_move = py::cpp_function([&](py::object subnet, py::object table) {
    record.attr("setdefault")(kSubnetRtbIds, py::dict()).attr("setdefault")(v.key, py::dict())[subnet] = table;
    store_record(account);
  });
  if (!truthy(cov.attr("updateSubnetAssociation")(v.yaml, run.args.attr("revert"), account.nc, v.vnet, v.rtb_map,
                                                  py::arg("beforeMove") = before_move))) {
    stop_vnet(run, v, "the move of its subnets");
    return;
  }

  // Advertise the VNet's CIDRs with the Quorvel CIDR. The old path (the
  // peerings' remote-gateway use, the hub connections) is cut only once the
  // new one is confirmed: the CIDRs accepted and, where the input names a
  // peer transit, received there.
  if (!holds(run.spoke_gw_adv_cidr, v.gw_name)) {
    log_.warning("  **Alert** " + kt::str(v.gw_name) + " not found in controller");
  } else {
    // The list it replaces is recorded first, an empty one too (the
    // controller may list none at all), so that the revert can send it back.
    py::object previous = run.spoke_gw_adv_cidr[v.gw_name];
    record[py::str(kGwAdvCidr)][v.gw_name] =
        previous.is_none() ? py::object(py::list()) : self.use("copy").attr("deepcopy")(previous);
    store_record(account);
    std::string text = kt::str(py::str(",").attr("join")(cidrs));
    log_.info("- Configure " + kt::str(v.gw_name) + " with advertized cidrs " + text);
    if (!edit_advertised(run, v, text)) {
      stop_vnet(run, v, "the advertisement of " + kt::str(v.gw_name) + "'s CIDRs " + text);
      return;
    }
  }

  py::object peers = v.yaml["transitPeeringMap"];
  if (holds(peers, v.transit_name)) {
    py::object peer = peers[v.transit_name];
    std::string missing;
    for (py::handle cidr : cidrs) {
      log_.info("- Check " + kt::str(peer) + " for spoke adv. cidr " + kt::str(cidr));
      if (run.dry_run) continue;
      try {
        ctrl("check_transit_received_cidr")(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid,
                                                 py::arg("gateway_name") = peer, py::arg("aCidr") = cidr);
      } catch (py::error_already_set& e) {
        if (!kt::is_exception(e)) throw;
        log_.error("  **Error** " + kt::str(peer) + " did not receive spoke adv. cidr " + kt::str(cidr) + " -" +
                   kt::str(e.value()));
        missing += (missing.empty() ? "" : ",") + kt::str(cidr);
      }
    }
    if (!missing.empty()) {
      stop_vnet(run, v, "the check that " + kt::str(peer) + " received the CIDRs of " + kt::str(v.gw_name) + " (" +
                            missing + " missing)");
      return;
    }
  }

  if (!truthy(cov.attr("isVnetWithVng")(account.cred, v.vnet, cov.attr("ER")))) {
    // Each peering enters the record before its update is sent. One whose
    // update failed stays in it: restoring a setting that never changed is
    // harmless.
    py::list saved, unread;
    record[py::str(kPeeringProp)][v.key] = saved;
    store_record(account);
    cov.attr("disableUseRemoteGwInPeering")(account.sub_id, account.nc, v.vnet, py::arg("exclude") = "qv-peer-",
                                            py::arg("beforeChange") = py::cpp_function([&](py::object peering) {
                                              saved.append(peering);
                                              store_record(account);
                                            }),
                                            py::arg("unread") = unread);
    std::string left = peerings_left(run, account, saved);
    for (py::handle name : unread)
      left += (left.empty() ? "peering " : ", peering ") + kt::str(name) + " (not readable)";
    if (!left.empty()) {
      stop_vnet(run, v, "turning off use_remote_gateways in its peerings",
                left + " still uses the remote gateway, its hub connections are left as they are");
      return;
    }
  }

  propagation(run, account, v, true);

  // Each hub connection enters the record before its delete is sent: Azure
  // may take the delete long before the wait for it ends.
  py::object hfb = self.use("hfb");
  py::list kept;
  record[py::str(kVhcList)][v.key] = kept;
  store_record(account);
  // The hub is listed once per account; each connection found is read afresh.
  // A look-up or a deletion that logs an error leaves the VNet unswitched.
  ErrorWatch hub_errors;
  hfb.attr("deleteVHubConnection")(v.vnet, v.yaml, py::arg("beforeDelete") = py::cpp_function([&](py::object conn) {
                                     kept.append(conn);
                                     store_record(account);
                                   }),
                                   py::arg("listings") = account.hub_listings,
                                   py::arg("busyTries") = cov.attr("BusyTries"),
                                   py::arg("busyPause") = cov.attr("BusyPause"));
  const std::string left = connections_left(run, kept);
  if (!left.empty()) {
    stop_vnet(run, v, "the deletion of its hub connections", left + " is still there");
    return;
  }
  if (hub_errors.count() != 0) {
    stop_vnet(run, v, "the look-up of its hub connections", "what of them is left is not known (named above)");
    return;
  }

  // The VNet's forward ran to its end: its old path is confirmed gone.
  record.attr("setdefault")(kSwitchedVnets, py::dict())[v.key] = py::bool_(true);
  store_record(account);
}

// ------------------------------------------------------------ revert

// The revert's detach: true once the gateway is known detached (the detach
// accepted, or refused as not attached), which the record then says; false
// after an ERROR for another refusal.
bool detach_back(const Run& run, Account& account, const Vnet& v, py::object attachment) {
  const std::string refused = detach(run, v);
  if (says_not_attached(refused)) {
    note_not_attached(v);
  } else if (!refused.empty()) {
    report_refusal(refused, detach_what(v));
    return false;
  }
  if (!attachment.is_none() && !run.dry_run) {
    attachment["detached"] = py::bool_(true);
    store_record(account);
  }
  return true;
}

// The revert's attach with the gateway's recorded `tables`. `detached_here`:
// this run saw the gateway detached, so a refusal as already attached means
// this attach (or a try of it whose answer was lost) went through. Without
// that the record said it was detached (an earlier kt kept saying so after an
// attach whose answer was lost): the tables it is attached with are unknown,
// so it is detached and attached once more.
void attach_back(const Run& run, Account& account, const Vnet& v, py::object attachment, py::object tables,
                 bool detached_here) {
  while (true) {
    // The attach may go through even when its answer never comes.
    attachment.attr("pop")("detached", py::none());
    store_record(account);
    const std::string refused = attach(run, v, tables);
    if (refused.empty()) return;
    if (!says_already_attached(refused)) {
      report_refusal(refused, attach_what(v));
      attachment["detached"] = py::bool_(true);
      store_record(account);
      return;
    }
    if (detached_here) {
      note_attach_done(v);
      return;
    }
    log_.warning("  **Alert** " + kt::str(v.gw_name) + " is attached to " + kt::str(v.transit_name) +
                 " though revert.json says it is detached: it is detached and attached again with its recorded "
                 "tables");
    if (!detach_back(run, account, v, attachment)) return;
    detached_here = true;
  }
}

// The way on for a subnet that cannot go back to `table` (an id or a name).
void report_not_back(const Run& run, const Vnet& v, py::handle subnet, py::handle table) {
  log_.error("**Error** " + kt::str(subnet) + " of " + v.name + " is not back on " + kt::str(table) + ": " + v.name +
             " stays on its switched path (its gateway attached with the staged tables, their propagation and its "
             "advertised CIDRs as the switch left them) and revert.json keeps its entries. Make " +
             kt::str(kt::arm::id_part(table, -1)) + " readable (create it again where it was deleted) and run " +
             run.revert_command + " again.");
}

// Before the revert's first change of the VNet: each table the record says
// a subnet had before the switch can be read (a busy read is asked again).
// False after an ERROR for each that cannot: nothing of the VNet is changed.
bool tables_to_go_back_to(const Run& run, const Account& account, const Vnet& v, py::handle subnet_ids) {
  if (!py::isinstance<py::dict>(subnet_ids)) return true;
  py::object cov = self.use("cov");
  py::object tables = account.nc.attr("route_tables");
  py::dict read;  // lower-case id -> error line, or None once read
  bool all = true;
  for (auto item : py::reinterpret_borrow<py::dict>(subnet_ids)) {
    if (item.second.is_none()) continue;
    py::str key(kt::arm::lower(kt::str(item.second)));
    if (!read.contains(key)) {
      read[key] = py::none();
      try {
        kt::arm::ask_while_busy(log_, "read of route table " + kt::str(kt::arm::id_part(item.second, -1)),
                                cov.attr("BusyTries").cast<int>(), cov.attr("BusyPause"), [&] {
                                  tables.attr("get")(kt::arm::id_part(item.second, 4),
                                                     kt::arm::id_part(item.second, -1));
                                });
      } catch (py::error_already_set& e) {
        if (!kt::is_exception(e)) throw;
        read[key] = py::str(kt::arm::error_line(e));
      }
    }
    if (read[key].is_none()) continue;
    log_.error("  **Error** " + kt::str(item.first) + " of " + v.name + " cannot go back to " + kt::str(item.second) +
               ": " + kt::str(read[key]));
    report_not_back(run, v, item.first, item.second);
    all = false;
  }
  return all;
}

void revert(Run& run, Account& account, Vnet& v) {
  py::object cov = self.use("cov");
  py::object tf = self.use("tf");
  py::object record = account.revert_info;
  py::object sizes = record[py::str(kTfSize)];
  py::object advertised = record[py::str(kGwAdvCidr)];
  py::object peerings = record[py::str(kPeeringProp)];
  py::object connections = record[py::str(kVhcList)];
  // A record written before the replaced tables' ids were kept has none: the
  // tables are then read by name in the VNet's resource group.
  py::object replaced = record.attr("get")(kReplacedRtbIds, py::dict());
  py::object replaced_ids = replaced.attr("get")(v.key);
  py::object switched = record.attr("get")(kSwitchedVnets, py::dict());
  // A record written before the subnets' own tables were kept has none: the
  // subnets on main tables then go to the input's default table.
  py::object left_tables = record.attr("get")(kSubnetRtbIds, py::dict());
  py::object subnet_ids = left_tables.attr("get")(v.key);

  py::str tf_file(v.tf_file);
  if (!holds(sizes, tf_file) && !holds(peerings, v.key) && !holds(connections, v.key) &&
      !holds(advertised, v.gw_name) && replaced_ids.is_none() && !holds(switched, v.key) && subnet_ids.is_none()) {
    // A file that says it is switched while this record holds nothing of
    // it was switched under another record (one written over this one):
    // reverting nothing of it is no success.
    const std::string path = account.target + "/" + v.tf_file;
    if (self.use("os").attr("path").attr("isfile")(path).cast<bool>() &&
        !self.use("common").attr("isBeforeCutover")(path).cast<bool>()) {
      log_.error("**Error** " + v.tf_file + " says cutover = true, but revert.json holds nothing of " + v.name +
                 ": nothing of it is reverted. Revert it from the record that switched it, or, if it was cleaned "
                 "up, take it out of the input of this revert.");
      return;
    }
    log_.warning("**Alert** revert.json holds nothing of " + v.name + " -- skipped");
    return;
  }
  if (!tables_to_go_back_to(run, account, v, subnet_ids)) return;
  begin_changes(run, account);
  ErrorWatch errors;

  // The old path first, the hub side before the peerings. A VNet of which a
  // part of the old path is not confirmed back keeps its switched path whole
  // (subnets, gateway attachment, advertised CIDRs): it is never left with
  // neither path. What was restored stays in the record too: restoring it
  // again is harmless.
  auto not_restored = [&](py::handle missing, const std::string& what, const std::string& kept,
                          const std::string& once) {
    if (missing.is_none() || py::len(missing) == 0) return false;
    for (py::handle name : missing)
      log_.error("**Error** " + what + " " + kt::str(name) + " of " + v.name + " is not restored: " + v.name +
                 " is left on its switched path (its subnets, gateway attachment" + kept +
                 " as the switch left them) and revert.json keeps its entries. Run " + run.revert_command +
                 " again once " + once + ".");
    return true;
  };
  if (holds(connections, v.key) &&
      not_restored(self.use("hfb").attr("restoreVhcConnection")(v.vnet, v.yaml, connections[v.key],
                                                                py::arg("busyTries") = cov.attr("BusyTries"),
                                                                py::arg("busyPause") = cov.attr("BusyPause")),
                   "hub connection", ", advertised CIDRs and peerings", "the hub takes the connection back"))
    return;
  if (holds(peerings, v.key) &&
      not_restored(cov.attr("restoreUseRemoteGwInPeering")(account.nc, peerings[v.key]),
                   "use_remote_gateways of peering", " and advertised CIDRs", "Azure takes the peering's update"))
    return;

  v.vpn = truthy(cov.attr("isVnetWithVng")(account.cred, v.vnet, cov.attr("VPN")));
  propagation(run, account, v, false);
  v.transit_name = transit_name(v);
  // A lock the revert may not delete (one the VNet inherits) is an error of
  // its own, not a failure to restore: the revert restores nothing of locks,
  // and what such a lock blocks fails, and is kept, on its own account.
  // Nor does a look it makes there that fails (the lock listings, the
  // controller's listings of the transit gateway): those are Alerts, and the
  // ERROR lines the controller client writes of its own do not fail the run.
  const long before_locks = errors.count();
  py::object mark = self.use("Runmark")();
  py::object status_before = mark.attr("getStatus")();
  delete_locks(run, account, v, false, false);
  mark.attr("setStatus")(status_before);
  const long lock_errors = errors.count() - before_locks;

  // The file is cut back once: its size leaves the record as soon as it is.
  // Nothing is added to the file before its flag is set, so a file whose flag
  // is false (a forward stopped before its flag step, or a file brought back
  // from an older copy) holds nothing of the switch.
  bool had_size = holds(sizes, tf_file);
  std::string path = account.target + "/" + v.tf_file;
  if (had_size && self.use("os").attr("path").attr("isfile")(path).cast<bool>() &&
      self.use("common").attr("isBeforeCutover")(path).cast<bool>()) {
    log_.warning("  **Alert** " + v.tf_file + " is not switched (cutover = false); it is not cut back");
    sizes.attr("pop")(tf_file);
    store_record(account);
  } else {
    long before_cut = errors.count();
    tf.attr("revertFile")(tf_file, record);
    if (had_size && errors.count() == before_cut) {
      sizes.attr("pop")(tf_file);
      store_record(account);
    }
  }
  tf.attr("updateCutover")(cutover_flag(v, false));

  // Each subnet goes back to the table the record kept for it; one that
  // cannot is an ERROR, and the VNet's entries stay.
  py::list not_back;
  cov.attr("updateSubnetAssociation")(v.yaml, run.args.attr("revert"), account.nc, v.vnet, v.rtb_map,
                                      py::arg("replaced_ids") = replaced_ids, py::arg("original_ids") = subnet_ids,
                                      py::arg("notBack") = not_back);
  if (py::len(not_back) != 0) {
    // Until every subnet is back on its old path the gateway keeps the
    // staged tables (attachment, propagation, advertised CIDRs): a subnet
    // left on a staged table keeps its new path.
    for (py::handle item : not_back) report_not_back(run, v, item[py::int_(0)], item[py::int_(1)]);
    propagation(run, account, v, true);
    return;
  }

  // The gateway leaves the staged tables only once the subnets are back on
  // their old path. A record written before attachments were kept: detach,
  // and attach with the staged tables. Else a gateway without an entry was
  // never detached by the switch and is left alone; one with an entry gets
  // its tables back.
  py::object attachments = record.attr("get")(kGwAttachment);
  py::object attachment = attachments.is_none() ? py::none() : attachments.attr("get")(v.gw_name);
  const bool untouched = !attachments.is_none() && attachment.is_none();
  bool detached_here = false;
  bool detach_refused = false;
  if (untouched) {
    log_.info("- Detach " + kt::str(v.gw_name) + " from " + kt::str(v.transit_name) +
              " -- skipped, the switch did not detach it");
  } else {
    if (!attachment.is_none()) v.transit_name = attachment["transit_gw"];
    // The record says so when the last detach was confirmed and no attach
    // sent since (a switch stopped between the two).
    if (!attachment.is_none() && truthy(attachment.attr("get")("detached", py::bool_(false)))) {
      note_not_attached(v);
    } else {
      // Else the gateway may or may not be attached (a detach or an attach
      // whose answer never came): the controller's answer tells.
      detached_here = detach_back(run, account, v, attachment);
      detach_refused = !detached_here;
    }
  }

  if (holds(advertised, v.gw_name)) {
    std::string text = kt::str(py::str(",").attr("join")(advertised[v.gw_name]));
    log_.info("- Revert " + kt::str(v.gw_name) + " advertized cidrs to " + (text.empty() ? "NO advertized cidr" : text));
    edit_advertised(run, v, text);
  } else {
    log_.info("- Revert " + kt::str(v.gw_name) + " advertized cidrs -- skipped, the switch did not change them");
  }

  if (untouched) {
    log_.info("- Attach " + kt::str(v.gw_name) + " to " + kt::str(v.transit_name) +
              " -- skipped, the switch did not detach it");
  } else if (detach_refused) {
    // Still attached as the switch left it: the next revert detaches it first.
    log_.info("- Attach " + kt::str(v.gw_name) + " to " + kt::str(v.transit_name) +
              " -- skipped, its detach was refused");
  } else if (attachment.is_none()) {
    const std::string refused = attach(run, v, staged_tables(v));
    if (!refused.empty() && !says_already_attached(refused)) report_refusal(refused, attach_what(v));
  } else if (!truthy(attachment["attached"])) {
    log_.info("- Attach " + kt::str(v.gw_name) + " to " + kt::str(v.transit_name) +
              " -- skipped, it was not attached before the switch");
  } else {
    py::object tables = attachment["route_table_list"];
    attach_back(run, account, v, attachment, tables.is_none() ? staged_tables(v) : tables, detached_here);
  }
  propagation(run, account, v, true);

  if (errors.count() != lock_errors) {
    log_.warning("  **Alert** the revert of " + v.name + " logged errors: what it restored stays in revert.json");
    return;
  }
  peerings.attr("pop")(v.key, py::none());
  connections.attr("pop")(v.key, py::none());
  advertised.attr("pop")(v.gw_name, py::none());
  replaced.attr("pop")(v.key, py::none());
  switched.attr("pop")(v.key, py::none());
  left_tables.attr("pop")(v.key, py::none());
  if (!attachments.is_none()) attachments.attr("pop")(v.gw_name, py::none());
  store_record(account);
}

}  // namespace

void switch_vnet(Run& run, Account& account, py::object vnet) {
  py::object common = self.use("common");
  py::object cov = self.use("cov");
  Vnet v;
  v.vnet = vnet;
  v.entry = account.vnets_in_yaml[vnet.attr("name")];
  // Azure names ignore letter case: a VNet renamed in case (or spelt
  // otherwise in the input) is the same VNet, and its file and record
  // entries keep the spelling they were written under.
  v.name = vnet_spelling(account, vnet, v.entry);
  v.tf_file = v.name + ".tf";
  v.key = py::str(kt::str(account.sub_id) + ":" + v.name);

  v.yaml = self.use("copy").attr("deepcopy")(account.yaml);
  common.attr("readVnetOption")(account.vnets_in_yaml, vnet, v.yaml);

  if (!run.revert) {
    std::string path = account.target + "/" + v.tf_file;
    if (!self.use("os").attr("path").attr("isfile")(path).cast<bool>()) {
      log_.error("**Error** Cannot perform kt.arm.cutover for " + v.name + " because " + v.tf_file +
                 " is not found in " + account.target);
      return;
    }
    if (!common.attr("isBeforeCutover")(path).cast<bool>()) {
      log_.error("**Error** Cannot perform kt.arm.cutover for " + v.name +
                 " because the cutover attribute is already set to true in " + v.tf_file +
                 " and without a revert.json. Most likely this VNET has been migrated and kt.arm.cleanup has been "
                 "done.");
      return;
    }
    if (!qvl_cidr_is_a_network(v)) return;
  }

  if (truthy(v.yaml["configure_gw_name"]))
    v.gw_name = v.entry["spoke_gw_name"];
  else
    v.gw_name = cov.attr("deduceGwNameWithSubnetCidr")(vnet.attr("location"), v.entry["qvl_cidr"]);

  // The subscription's route tables are listed once per account: their names,
  // ids and tags do not change during the run; which of them serve a VNet's
  // subnets is read afresh for each VNet.
  if (account.tables.is_none()) account.tables = py::list(account.nc.attr("route_tables").attr("list_all")());
  v.staged = cov.attr("discoverHopSheet")(account.nc, run.args.attr("revert"), vnet, v.rtb_map,
                                          py::arg("tables") = account.tables, py::arg("replaced_ids") = v.replaced_ids);
  if (run.revert) {
    // A forward stopped before its subnets moved has turned on the propagation
    // of staged tables no subnet uses yet: the revert turns it off on those too.
    py::dict ahead;
    cov.attr("discoverHopSheet")(account.nc, py::bool_(false), vnet, ahead, py::arg("tables") = account.tables);
    for (auto item : ahead) {
      if (kt::arm::name_key(v.rtb_map, item.second).is_none()) v.rtb_map[item.second] = item.first;
    }
    // The record names the staged copies this VNet's subnets went to and the
    // tables they replaced, whatever the copies' tags say now.
    py::object recorded = account.revert_info.attr("get")(kReplacedRtbIds, py::dict()).attr("get")(v.key);
    if (py::isinstance<py::dict>(recorded)) {
      for (auto item : py::reinterpret_borrow<py::dict>(recorded)) {
        if (kt::arm::name_key(v.rtb_map, item.first).is_none())
          v.rtb_map[item.first] = kt::arm::id_part(item.second, -1);
      }
    }
  }

  if (run.revert)
    revert(run, account, v);
  else
    forward(run, account, v);
}

}  // namespace kt::cutover
