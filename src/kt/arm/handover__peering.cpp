// Remote-gateway use in a VNet's peerings, VNet locks, and the VNet of a
// transit gateway found through the controller.
#include "armbusy.hpp"
#include "armstage.hpp"
#include "handover__internal.hpp"

namespace kt::cov {

namespace {

// Sends the peering's update, asked again while Azure answers it busy; a
// busy answer is first checked against the peering as it is now, whose
// use_remote_gateways may already be `value` (an update whose answer was lost).
void update_peering(py::handle cls, py::object operations, py::object rgName, py::object vnetName, py::object name,
                    py::object peering, py::object value) {
  auto settled = [&] {
    try {
      return kt::arm::eq(operations.attr("get")(rgName, vnetName, name).attr("use_remote_gateways"), value);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      return false;
    }
  };
  kt::arm::ask_while_busy(
      logger, "update of peering " + kt::str(name), cls.attr("BusyTries").cast<int>(), cls.attr("BusyPause"),
      [&] { operations.attr("begin_create_or_update")(rgName, vnetName, name, peering).attr("result")(); }, settled);
}

// The controller reply's body, or None when the reply says it was refused.
py::object accepted_body(py::object reply) {
  py::object body = reply.attr("json")();
  if (is_false(body[py::str("return")])) return py::none();
  return body;
}

}  // namespace

py::list disableUseRemoteGwInPeering(py::object cls, py::object subscriptionId, py::object local_network_client,
                                     py::object vnet, py::object exclude, py::object beforeChange,
                                     py::object unread) {
  py::list saved;
  py::object rgName = resource_group(vnet.attr("id"));
  py::object vnetName = vnet.attr("name");
  logger.info("- Disable use_remote_gateways in peerings");
  py::object peerings = kt::arm::list_or_empty(vnet.attr("virtual_network_peerings"));
  if (py::len(peerings) == 0) {
    logger.info("  No peering found");
    return saved;
  }
  py::object operations = local_network_client.attr("virtual_network_peerings");
  for (py::handle listed : peerings) {
    py::object name = listed.attr("name");
    const std::string nameText = kt::str(name);
    if (!exclude.is_none() && kt::arm::name_starts_with(nameText, kt::str(exclude))) {
      logger.info("  controller created peering " + nameText + " -- skipped");
      continue;
    }
    py::object hub = self.use("hfb").attr("getVHubNameFromPeering")(listed.attr("remote_virtual_network").attr("id"));
    if (kt::arm::truthy(hub)) {
      logger.info("  virtual hub connection " + nameText + " -- skipped");
      continue;
    }
    py::dict record;
    py::object peering;
    // A peering that cannot be read may still use the remote gateway: it is
    // named, and the caller keeps the VNet's old path. Not found is a peering
    // that is not there; a busy answer is asked again.
    try {
      kt::arm::ask_while_busy(logger, "read of peering " + nameText, cls.attr("BusyTries").cast<int>(),
                              cls.attr("BusyPause"), [&] { peering = operations.attr("get")(rgName, vnetName, name); });
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      // Not there, unless the VNet's own listing shows it using the remote
      // gateway: then which of the two answers holds is unknown.
      bool listedUses = false;
      try {
        listedUses = kt::arm::eq(listed.attr("use_remote_gateways"), py::bool_(true));
      } catch (py::error_already_set& inner) {
        if (!kt::is_exception(inner)) throw;
      }
      if (kt::arm::is_not_found(e) && !listedUses) {
        logger.info("  peering " + nameText + " is not there -- skipped");
        continue;
      }
      logger.error("  **Error** peering " + nameText + " of " + kt::str(vnetName) + " cannot be read: " +
                   kt::arm::error_line(e) + " -- whether it uses the remote gateway is unknown");
      if (!unread.is_none()) unread.attr("append")(name);
      continue;
    }
    try {
      if (!kt::arm::eq(peering.attr("use_remote_gateways"), py::bool_(true))) continue;
      logger.info("  disable use_remote_gateways in peering " + nameText);
      record["localSubscriptionId"] = subscriptionId;
      record["localRgName"] = rgName;
      record["localVnetName"] = vnetName;
      record["localPeeringName"] = name;
      record["localPeering"] = kt::arm::peering_properties(peering);
      peering.attr("use_remote_gateways") = py::bool_(false);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      logger.warning("  **Alert** " + kt::arm::error_text(e));
      continue;
    }
    // The caller keeps the record before the change is sent: a stop right
    // after the update must still find it.
    if (!beforeChange.is_none()) beforeChange(record);
    try {
      // Waited for: an update that ends Failed left the peering as it was.
      if (!dry_run(cls)) update_peering(cls, operations, rgName, vnetName, name, peering, py::bool_(false));
      saved.append(record);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      logger.error("  **Error** " + kt::arm::error_text(e));
    }
  }
  return saved;
}

// The names of the peerings whose setting is not back (an ERROR each); an
// empty list when all are, and in a dry run.
py::list restoreUseRemoteGwInPeering(py::object cls, py::object local_network_client, py::object peeringPropList) {
  py::list missing;
  logger.info("- Restore use_remote_gateways in peering");
  if (py::len(peeringPropList) == 0) {
    logger.info("  no peering needs to be restored");
    return missing;
  }
  py::object operations = local_network_client.attr("virtual_network_peerings");
  for (py::handle record : peeringPropList) {
    py::object rgName = record[py::str("localRgName")];
    py::object peeringName = record[py::str("localPeeringName")];
    py::object vnetName = record[py::str("localVnetName")];
    py::object value = record[py::str("localPeering")][py::str("use_remote_gateways")];
    try {
      py::object peering;
      kt::arm::ask_while_busy(logger, "read of peering " + kt::str(peeringName), cls.attr("BusyTries").cast<int>(),
                              cls.attr("BusyPause"),
                              [&] { peering = operations.attr("get")(rgName, vnetName, peeringName); });
      logger.info("  set use_remote_gateways to " + kt::str(value) + " in " + kt::str(peeringName));
      peering.attr("use_remote_gateways") = value;
      if (!dry_run(cls)) {
        update_peering(cls, operations, rgName, vnetName, peeringName, peering, value);
        peering = operations.attr("get")(rgName, vnetName, peeringName);
      }
      // The setting is back, but a Disconnected peering stays so until it is
      // deleted and created again: the operator must know.
      if (kt::arm::eq(peering.attr("peering_state"), py::str("Disconnected")))
        logger.warning("  **Alert** peering " + kt::str(peeringName) +
                       " is Disconnected: use_remote_gateways is set back, but the peering carries no traffic until "
                       "it is deleted and created again");
    } catch (py::error_already_set& e) {
      // A setting that is not written back is lost unless the caller keeps
      // its record: an error, not an alert.
      if (!kt::is_exception(e)) throw;
      logger.error("  **Error** " + kt::arm::error_text(e));
      missing.append(peeringName);
    }
  }
  return missing;
}

namespace {

// A failure of a look the caller does not need to go on (a revert needs no
// lock gone: what a lock blocks fails, and is kept, on its own account) is an
// Alert, not an error of the run.
void lookFailed(bool needed, std::string text) {
  if (needed) {
    logger.error(text);
    return;
  }
  const size_t at = text.find("**Error**");
  if (at != std::string::npos) text.replace(at, 9, "**Alert**");
  logger.warning(text + " -- this run does not need it and goes on");
}

}  // namespace

// Deletes the VNet's own lock. ARM lists at a resource's level the locks it
// inherits (of its resource group and subscription) and those of its parts;
// none of them is this VNet's to delete, so while one is listed nothing is
// deleted and the result is false: the caller leaves the VNet alone. True
// otherwise (also when nothing is given or the listing is refused).
// `checkOnly`: the same look and the same lines for locks that are not the
// VNet's, but nothing deleted, so that a caller can check every lock it needs
// gone before it deletes the first.
bool deleteVnetLock(py::object cls, py::object cred, py::object vnet, bool checkOnly, bool needed) {
  if (cred.is_none() || vnet.is_none()) return true;
  py::object vnetName = vnet.attr("name");
  logger.info((checkOnly ? "- Check vnet lock in " : "- Delete vnet lock in ") + kt::str(vnetName));
  py::object client = kt::arm::lock_client(cred.attr("getSPC")(), cred.attr("getSubId")(), self.use("ManagementLockClient"));
  py::object rgName = resource_group(vnet.attr("id"));
  py::object locks = client.attr("management_locks");
  py::object listing =
      locks.attr("list_at_resource_level")(rgName, "Microsoft.Network", "", "virtualNetworks", vnetName);
  try {
    const std::string vnetKey = id_key(vnet.attr("id"));
    py::list own;
    bool foreign = false;
    for (py::handle lock : listing) {
      // A lock's id is its scope + "/providers/Microsoft.Authorization/locks/" + its name.
      const std::string id = kt::str(lock.attr("id"));
      const size_t at = kt::arm::lower(id).rfind("/providers/microsoft.authorization/locks/");
      const std::string scope = at == std::string::npos ? id : id.substr(0, at);
      if (at != std::string::npos && id_key(py::str(scope)) == vnetKey) {
        own.append(lock);
        continue;
      }
      foreign = true;
      lookFailed(needed, "  **Error** lock " + kt::str(lock.attr("name")) + " of " + scope + " is not a lock of vnet " +
                   kt::str(vnetName) + " itself -- not deleted");
    }
    if (foreign) return false;
    if (checkOnly) return true;
    if (py::len(own) == 0) {
      logger.info("  no vnet lock found");
      return true;
    }
    py::object lock = own[0];
    logger.info("  delete lock " + kt::str(lock.attr("name")));
    if (!dry_run(cls)) {
      locks.attr("delete_at_resource_level")(rgName, "Microsoft.Network", "", "virtualNetworks", vnetName,
                                              lock.attr("name"));
    }
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    lookFailed(needed, "  **Error** " + kt::arm::error_text(e));
  }
  return true;
}

py::tuple getTransitVnet(py::object /*cls*/, py::object api_endpoint_url, py::object CID, py::object gw_name,
                         bool needed) {
  const py::tuple none = py::make_tuple(py::none(), py::none());
  const std::string gwText = kt::str(gw_name);
  const std::string noGateway = "  **Error** No account info for transit gateway " + gwText + " found in controller";
  logger.info("- Lookup transit gw account and vnet info");
  py::object qv = self.use("qv");

  py::object accountName, vpcId;
  try {
    py::object body = accepted_body(qv.attr("list_gateway_info")(
        py::arg("api_endpoint_url") = api_endpoint_url, py::arg("CID") = CID,
        py::arg("vpc_access_account_name") = ""));
    if (body.is_none()) {
      lookFailed(needed, "  **Error** Failed to get gateway info from controller");
      return none;
    }
    for (py::handle entry : body[py::str("results")]) {
      if (!kt::arm::eq(entry[py::str("gw_name")], gw_name)) continue;
      py::object name = entry[py::str("account_name")];
      py::object id = entry[py::str("vpc_id")];
      if (accountName) continue;
      accountName = name;
      vpcId = id;
    }
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    lookFailed(needed, noGateway);
    return none;
  }
  // A gateway outside Azure has no VNet and resource group in its vpc_id.
  if (!accountName || kt::str(vpcId).find(':') == std::string::npos) {
    lookFailed(needed, noGateway);
    return none;
  }
  py::list vpcParts = py::str(vpcId).attr("split")(":");
  py::object vnetName = vpcParts[0];
  py::object rgName = vpcParts[1];

  const std::string noAccount = "  **Error** Failed to identify Azure account info for " + kt::str(accountName);
  py::object subId;
  try {
    py::object body = accepted_body(qv.attr("list_accounts")(py::arg("api_endpoint_url") = api_endpoint_url,
                                                             py::arg("CID") = CID, py::arg("iam_based") = "false"));
    if (body.is_none()) {
      lookFailed(needed, "  **Error** Failed to get account info from controller");
      return none;
    }
    for (py::handle entry : body[py::str("results")][py::str("account_list")]) {
      if (!kt::arm::eq(entry[py::str("account_name")], accountName)) continue;
      py::object sub = entry[py::str("arm_subscription_id")];
      // A matching entry carries the whole Azure account.
      py::object client = entry[py::str("arm_ad_client_id")];
      py::object tenant = entry[py::str("arm_ad_tenant_id")];
      if (!subId) subId = sub;
    }
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    lookFailed(needed, noAccount);
    return none;
  }
  if (!subId) {
    lookFailed(needed, noAccount);
    return none;
  }

  py::object cred = self.use("scp")().attr("generateAzureCredential")(subId);
  py::object vnet;
  try {
    vnet = network_client(cred).attr("virtual_networks").attr("get")(rgName, vnetName);
  } catch (py::error_already_set& e) {
    if (needed || !kt::is_exception(e)) throw;
    lookFailed(needed, "  **Error** vnet " + kt::str(vnetName) + " of " + gwText + " cannot be read: " +
                           kt::arm::error_text(e));
    return none;
  }
  logger.info("  " + gwText + " in vnet " + kt::str(vnetName) + " resource group " + kt::str(rgName));
  return py::make_tuple(cred, vnet);
}

}  // namespace kt::cov
