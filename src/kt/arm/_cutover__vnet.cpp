// The traffic switch of one VNet and its revert. The forward sequence writes
// the account's revert record each time a step adds to it, so a run that stops
// anywhere leaves what a revert needs; the revert takes out of the record what
// it has applied, so a second revert does only what is left.
#include "_cutover.hpp"

namespace kt::cutover {

namespace {

bool holds(py::handle map, py::handle key) { return map.attr("__contains__")(key).cast<bool>(); }

// An operation of the controller client.
py::object ctrl(const char* action) { return self.use("qv").attr(action); }

// What one VNet's steps share.
struct Vnet {
  py::object vnet;
  std::string name;
  std::string tf_file;     // the VNet name + ".tf"
  py::object entry;        // the VNet entry of the input
  py::dict yaml;           // the VNet option map
  py::object gw_name;
  py::object transit_name;
  py::dict rtb_map;        // replaced table <-> staged table
  py::object staged;       // staged tables, "name:resource group"
  py::str key;             // "<subscription id>:<VNet name>"
  bool vpn = false;        // the VNet holds a VPN gateway
};

void propagation(const Run& run, const Account& account, const Vnet& v, bool disable) {
  if (v.vpn) return;
  self.use("cov").attr("setDisableAllHopSheetPropagationInVnet")(run.args, account.nc, v.vnet, v.staged, v.rtb_map,
                                                                 py::arg("disableFlag") = py::bool_(disable));
}

py::object transit_name(const Vnet& v) {
  if (truthy(v.yaml["configure_gw_name"])) return v.entry["transit_gw_name"];
  return self.use("cov").attr("deduceTransitNameWithRegion")(v.vnet.attr("location"));
}

void delete_locks(const Run& run, const Account& account, const Vnet& v) {
  if (!truthy(v.yaml["delete_vnet_lock"])) return;
  py::object cov = self.use("cov");
  cov.attr("deleteVnetLock")(account.cred, v.vnet);
  py::tuple transit = cov.attr("getTransitVnet")(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid,
                                                 py::arg("gw_name") = v.transit_name);
  if (!transit[1].is_none()) cov.attr("deleteVnetLock")(transit[0], transit[1]);
}

void detach(const Run& run, const Vnet& v) {
  log_.info("- Detach " + kt::str(v.gw_name) + " from " + kt::str(v.transit_name));
  if (run.dry_run) return;
  ctrl("detach_spoke_from_transit_gw")(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid,
                                            py::arg("spoke_gw") = v.gw_name, py::arg("transit_gw") = v.transit_name);
}

void attach(const Run& run, const Vnet& v) {
  log_.info("- Attach " + kt::str(v.gw_name) + " to " + kt::str(v.transit_name));
  if (run.dry_run) return;
  py::object tables = py::str(",").attr("join")(v.staged);
  py::object max_hpe = v.yaml.attr("get")("max_hpe_performance");
  py::object call = ctrl("attach_spoke_to_transit_gw");
  if (!max_hpe.is_none() && kt::str(max_hpe) == "false") {
    log_.info("  with max_hpe_performance False");
    call(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid, py::arg("spoke_gw") = v.gw_name,
         py::arg("transit_gw") = v.transit_name, py::arg("route_table_list") = tables,
         py::arg("no_max_performance") = "true");
  } else {
    call(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid, py::arg("spoke_gw") = v.gw_name,
         py::arg("transit_gw") = v.transit_name, py::arg("route_table_list") = tables);
  }
}

// Sends the gateway its advertised CIDRs as one list; a failure is logged and
// the sequence goes on.
void edit_advertised(const Run& run, const Vnet& v, const std::string& cidrs) {
  if (run.dry_run) return;
  try {
    ctrl("edit_gw_adv_cidr")(py::arg("api_endpoint_url") = run.api_url, py::arg("CID") = run.cid,
                                  py::arg("gw_name") = v.gw_name, py::arg("cidrs") = cidrs);
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    log_.error("  **Error** Failed to configure " + kt::str(v.gw_name) + " with advertized cidrs -" +
               kt::str(e.value()));
  }
}

py::dict cutover_flag(const Vnet& v, bool value) {
  py::dict flag;
  flag["vnet_name"] = py::str(v.name);
  flag["cutover"] = py::bool_(value);
  return flag;
}

// ------------------------------------------------------------ forward

void forward(Run& run, Account& account, Vnet& v) {
  py::object cov = self.use("cov");
  py::object tf = self.use("tf");
  py::object record = account.revert_info;

  v.vpn = truthy(cov.attr("isVnetWithVng")(account.cred, v.vnet, cov.attr("VPN")));
  // The VNet is in the record before its first change, so that a revert of a
  // run stopped before the flag step still re-attaches its gateway. Its file
  // still says cutover = false: the revert leaves such a file alone.
  tf.attr("storeFileSize")(v.tf_file, record);
  store_record(account);
  propagation(run, account, v, false);
  v.transit_name = transit_name(v);
  delete_locks(run, account, v);
  detach(run, v);

  // Setting the flag changes the file's length: the size the revert cuts
  // back to is the one taken after it.
  tf.attr("updateCutover")(cutover_flag(v, true));
  tf.attr("storeFileSize")(v.tf_file, record);
  store_record(account);

  cov.attr("updateSubnetAssociation")(v.yaml, run.args.attr("revert"), account.nc, v.vnet, v.rtb_map);
  attach(run, v);

  // Advertise the VNet's CIDRs with the Quorvel CIDR.
  py::list cidrs = py::list(cov.attr("discoverVpcCidr")(v.vnet, v.yaml));
  py::object qvl_cidr = v.entry.attr("get")("qvl_cidr");
  if (!qvl_cidr.is_none() && !kt::str(qvl_cidr).empty() && !cidrs.contains(qvl_cidr)) cidrs.append(qvl_cidr);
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
    edit_advertised(run, v, text);
  }

  py::object peers = v.yaml["transitPeeringMap"];
  if (holds(peers, v.transit_name)) {
    py::object peer = peers[v.transit_name];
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
      }
    }
  }

  if (!truthy(cov.attr("isVnetWithVng")(account.cred, v.vnet, cov.attr("ER")))) {
    // Each peering enters the record before its update is sent. One whose
    // update failed stays in it: restoring a setting that never changed is
    // harmless.
    py::list saved;
    record[py::str(kPeeringProp)][v.key] = saved;
    store_record(account);
    cov.attr("disableUseRemoteGwInPeering")(account.sub_id, account.nc, v.vnet, py::arg("exclude") = "qv-peer-",
                                            py::arg("beforeChange") = py::cpp_function([&](py::object peering) {
                                              saved.append(peering);
                                              store_record(account);
                                            }));
  }

  propagation(run, account, v, true);

  // Each hub connection enters the record before its delete is sent: Azure
  // may take the delete long before the wait for it ends.
  py::object hfb = self.use("hfb");
  py::list kept;
  record[py::str(kVhcList)][v.key] = kept;
  store_record(account);
  hfb.attr("deleteVHubConnection")(v.vnet, v.yaml, py::arg("beforeDelete") = py::cpp_function([&](py::object conn) {
                                     kept.append(conn);
                                     store_record(account);
                                   }));
}

// ------------------------------------------------------------ revert

void revert(Run& run, Account& account, Vnet& v) {
  py::object cov = self.use("cov");
  py::object tf = self.use("tf");
  py::object record = account.revert_info;
  py::object sizes = record[py::str(kTfSize)];
  py::object advertised = record[py::str(kGwAdvCidr)];
  py::object peerings = record[py::str(kPeeringProp)];
  py::object connections = record[py::str(kVhcList)];

  py::str tf_file(v.tf_file);
  if (!holds(sizes, tf_file) && !holds(peerings, v.key) && !holds(connections, v.key) &&
      !holds(advertised, v.gw_name)) {
    log_.warning("**Alert** revert.json holds nothing of " + v.name + " -- skipped");
    return;
  }
  ErrorWatch errors;

  if (holds(connections, v.key)) self.use("hfb").attr("restoreVhcConnection")(v.vnet, v.yaml, connections[v.key]);
  // A peering that cannot be written back is an error of the restore: its
  // saved setting stays in the record.
  if (holds(peerings, v.key)) cov.attr("restoreUseRemoteGwInPeering")(account.nc, peerings[v.key]);

  v.vpn = truthy(cov.attr("isVnetWithVng")(account.cred, v.vnet, cov.attr("VPN")));
  propagation(run, account, v, false);
  v.transit_name = transit_name(v);
  delete_locks(run, account, v);
  detach(run, v);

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

  cov.attr("updateSubnetAssociation")(v.yaml, run.args.attr("revert"), account.nc, v.vnet, v.rtb_map);

  if (holds(advertised, v.gw_name)) {
    std::string text = kt::str(py::str(",").attr("join")(advertised[v.gw_name]));
    log_.info("- Revert " + kt::str(v.gw_name) + " advertized cidrs to " + (text.empty() ? "NO advertized cidr" : text));
    edit_advertised(run, v, text);
  } else {
    log_.info("- Revert " + kt::str(v.gw_name) + " advertized cidrs -- skipped, the switch did not change them");
  }

  attach(run, v);
  propagation(run, account, v, true);

  if (errors.count() != 0) {
    log_.warning("  **Alert** the revert of " + v.name + " logged errors: what it restored stays in revert.json");
    return;
  }
  peerings.attr("pop")(v.key, py::none());
  connections.attr("pop")(v.key, py::none());
  advertised.attr("pop")(v.gw_name, py::none());
  store_record(account);
}

}  // namespace

void switch_vnet(Run& run, Account& account, py::object vnet) {
  py::object common = self.use("common");
  py::object cov = self.use("cov");
  Vnet v;
  v.vnet = vnet;
  v.name = kt::str(vnet.attr("name"));
  v.tf_file = v.name + ".tf";
  v.entry = account.vnets_in_yaml[vnet.attr("name")];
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
  }

  if (truthy(v.yaml["configure_gw_name"]))
    v.gw_name = v.entry["spoke_gw_name"];
  else
    v.gw_name = cov.attr("deduceGwNameWithSubnetCidr")(vnet.attr("location"), v.entry["qvl_cidr"]);

  v.staged = cov.attr("discoverHopSheet")(account.nc, run.args.attr("revert"), vnet, v.rtb_map);
  if (run.revert) {
    // A forward stopped before its subnets moved has turned on the propagation
    // of staged tables no subnet uses yet: the revert turns it off on those too.
    py::dict ahead;
    cov.attr("discoverHopSheet")(account.nc, py::bool_(false), vnet, ahead);
    for (auto item : ahead) {
      if (!v.rtb_map.contains(item.second)) v.rtb_map[item.second] = item.first;
    }
  }

  if (run.revert)
    revert(run, account, v);
  else
    forward(run, account, v);
}

}  // namespace kt::cutover
