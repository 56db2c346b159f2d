// VnetManager: a VNet's address space changed through the Resource Manager's
// REST interface, with the VNet's peerings re-synchronised so that their
// remote sides learn the new space, and the VNet's virtual-hub connections
// (whose peerings cannot be re-synchronised) taken down around the change.
#include <cctype>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "armbusy.hpp"
#include "armstage.hpp"
#include "atomicfile.hpp"
#include "meshkeeper__internal.hpp"

namespace kt::mesh {

kt::Module self;
const kt::Logger logger(KT_MODULE_NAME);

namespace {

const char* const kApiVersion = "2021-02-01";

py::object common_index(const char* name) { return self.use("common").attr(name); }

py::object network_client(py::object cred) {
  return kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(), self.use("NetworkManagementClient"));
}

py::object credential(py::object subscription) {
  return self.use("scp")().attr("generateAzureCredential")(subscription);
}

// ------------------------------------------------------------ flag and look-up

void setDryRun(py::object cls) { cls.attr("DryRun") = py::bool_(true); }

py::object getVnet(py::object /*cls*/, py::object vnetName, py::object network_client) {
  for (py::handle vnet : network_client.attr("virtual_networks").attr("list_all")()) {
    if (kt::arm::eq(vnet.attr("name"), vnetName)) return py::reinterpret_borrow<py::object>(vnet);
  }
  return py::none();
}

// ------------------------------------------------------------ peerings

py::object remote_id(py::handle peering) { return peering.attr("remote_virtual_network").attr("id"); }

py::object getRemotePeering(py::object /*cls*/, py::object cred, py::object remotePeeringVnetId,
                            py::object localPeerId) {
  py::object localSub = kt::arm::id_part(localPeerId, common_index("SUB_I"));
  py::object localRG = kt::arm::id_part(localPeerId, common_index("RG_I"));
  py::object localVnet = kt::arm::id_part(localPeerId, common_index("VNET_I"));
  py::object localPeering = kt::arm::id_part(localPeerId, common_index("PEER_I"));
  logger.debug("  local subscription id: " + kt::str(localSub));
  logger.debug("  local resource group: " + kt::str(localRG));
  logger.debug("  local vnet name: " + kt::str(localVnet));
  logger.info("  local peering name: " + kt::str(localPeering));

  py::object remoteRG = kt::arm::id_part(remotePeeringVnetId, common_index("RG_I"));
  py::object remoteVnet = kt::arm::id_part(remotePeeringVnetId, common_index("VNET_I"));
  py::object remoteSub = kt::arm::id_part(remotePeeringVnetId, common_index("SUB_I"));
  logger.debug("  expected remote subscription id: " + kt::str(remoteSub));
  logger.debug("  expected remote resource group: " + kt::str(remoteRG));
  logger.debug("  expected remote vnet name: " + kt::str(remoteVnet));

  py::object nc = network_client(cred);
  py::list peerings = py::list(nc.attr("virtual_network_peerings").attr("list")(remoteRG, remoteVnet));
  for (py::handle peering : peerings) {
    // The peering back leads to the local VNet: same subscription, resource
    // group and name, each as exact text.
    py::object back = remote_id(peering);
    if (kt::arm::eq(kt::arm::id_part(back, common_index("SUB_I")), localSub) &&
        kt::arm::eq(kt::arm::id_part(back, common_index("RG_I")), localRG) &&
        kt::arm::eq(kt::arm::id_part(back, common_index("VNET_I")), localVnet)) {
      logger.info("  remote peering name: " + kt::str(peering.attr("name")));
      return py::make_tuple(remoteRG, remoteVnet, peering.attr("name"), peering);
    }
  }
  logger.info("  failed to found remote peering info");
  return py::make_tuple(py::none(), py::none(), py::none(), py::none());
}

// A peering's sync level as text: the REST document's, or the value of the
// SDK's enumeration.
std::string level_text(py::handle level) {
  return kt::str(py::hasattr(level, "value") ? level.attr("value") : py::reinterpret_borrow<py::object>(level));
}

// A peering's sync level (peeringSyncLevel of its REST document) that says
// it does not hold its remote VNet's current address space.
bool local_not_in_sync(py::handle level) {
  const std::string text = level_text(level);
  return text == "LocalNotInSync" || text == "LocalAndRemoteNotInSync";
}

py::object sync_level(py::handle document) {
  if (!py::isinstance<py::dict>(document)) return py::none();
  py::object props = py::reinterpret_borrow<py::dict>(document).attr("get")("properties");
  return py::isinstance<py::dict>(props) ? props.attr("get")("peeringSyncLevel") : py::none();
}

// With `outOfSyncOnly` (the VNet's address space is as the input wants it
// already) only the peerings whose remote side does not hold the VNet's
// current space (an earlier run's sync refused) are synced, and nothing is
// said of the others.
py::list syncPeerings(py::object cls, py::object /*YAML*/, py::object subscriptionId, py::object vnet,
                      py::object local_network_client, bool outOfSyncOnly) {
  py::list peeringPairList;
  py::object localRG = kt::arm::id_part(vnet.attr("id"), common_index("RG_I"));
  if (!outOfSyncOnly) logger.info("- Sync peerings");
  py::object peerings = kt::arm::list_or_empty(vnet.attr("virtual_network_peerings"));
  if (py::len(peerings) == 0) {
    if (!outOfSyncOnly) logger.info("  No peering found");
    return peeringPairList;
  }
  for (py::handle listed : peerings) {
    if (!self.use("hfb").attr("getVHubNameFromPeering")(remote_id(listed)).is_none()) continue;
    py::object peeringName = listed.attr("name");
    if (outOfSyncOnly) {
      // Whether its remote side holds the VNet's current space is told by
      // this side's level, where the VNet's listing gives it.
      py::object level = py::getattr(listed, "peering_sync_level", py::none());
      if (!level.is_none() && (level_text(level) == "FullyInSync" || level_text(level) == "LocalNotInSync")) continue;
    }

    py::object remoteCred, remoteRG, remoteVnet, remotePeeringName;
    try {
      py::object local = local_network_client.attr("virtual_network_peerings")
                             .attr("get")(localRG, vnet.attr("name"), peeringName);
      py::object remoteSub = kt::arm::id_part(remote_id(local), common_index("SUB_I"));
      remoteCred = credential(remoteSub);
      py::tuple remote = cls.attr("getRemotePeering")(remoteCred, remote_id(local), local.attr("id"));
      if (remote[3].is_none())
        kt::raise(PyExc_LookupError, "no remote peering leads back to peering " + kt::str(peeringName));
      remoteRG = remote[0];
      remoteVnet = remote[1];
      remotePeeringName = remote[2];
      py::dict record;
      record["localSubscriptionId"] = subscriptionId;
      record["localRgName"] = localRG;
      record["localVnetName"] = vnet.attr("name");
      record["localPeeringName"] = peeringName;
      record["localPeering"] = kt::arm::peering_properties(local);
      record["remoteSubscriptionId"] = remoteSub;
      record["remoteRgName"] = remoteRG;
      record["remoteVnetName"] = remoteVnet;
      record["remotePeeringName"] = remotePeeringName;
      record["remotePeering"] = kt::arm::peering_properties(remote[3]);
      peeringPairList.append(record);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      logger.error("  **Error** " + kt::arm::error_text(e));
      continue;
    }

    const std::string remoteText = kt::str(remotePeeringName) + " of vnet " + kt::str(remoteVnet);
    if (!outOfSyncOnly) logger.info("  sync peering " + kt::str(remotePeeringName) + " to " + kt::str(peeringName));
    auto read_remote = [&] {
      return cls.attr("getVnetPeeringWithRest")(remoteCred, remoteRG, remoteVnet, remotePeeringName, kApiVersion);
    };
    try {
      py::object document = read_remote();
      // An error document was logged by the read; it is no peering to write.
      if (is_error_document(document)) continue;
      if (outOfSyncOnly) {
        py::object level = sync_level(document);
        if (!level.is_none() && !local_not_in_sync(level)) continue;
        logger.info("- sync peering " + remoteText + ": it does not hold the address space of vnet " +
                    kt::str(vnet.attr("name")) + " yet (" + (level.is_none() ? "no sync level given" : level_text(level)) +
                    ")");
      }
      if (kt::arm::truthy(cls.attr("DryRun"))) continue;
      // A busy answer may follow a sync whose answer was lost: the peering
      // as it is now tells whether it went through.
      auto settled = [&] {
        try {
          py::object now = read_remote();
          return !is_error_document(now) && !sync_level(now).is_none() && !local_not_in_sync(sync_level(now));
        } catch (py::error_already_set& e) {
          if (!kt::is_exception(e)) throw;
          return false;
        }
      };
      bool synced = true;
      kt::arm::ask_while_busy(
          logger, "sync of peering " + remoteText, cls.attr("PeeringBusyTries").cast<int>(),
          cls.attr("PeeringBusyPause"),
          [&] {
            synced = kt::arm::truthy(cls.attr("syncVnetPeeringWithRest")(remoteCred, remoteRG, remoteVnet,
                                                                         remotePeeringName, document, kApiVersion));
          },
          settled);
      if (!synced) continue;
      // Confirmed from the peering itself: a run ends 0 only with every
      // peering holding the VNet's current space.
      py::object now = read_remote();
      if (!is_error_document(now) && local_not_in_sync(sync_level(now)))
        logger.error("  **Error** peering " + remoteText + " still does not hold the address space of vnet " +
                     kt::str(vnet.attr("name")) + " (" + level_text(sync_level(now)) + ") -- run the same command again");
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      logger.error("  **Error** " + kt::arm::error_text(e));
    }
  }
  return peeringPairList;
}

// ------------------------------------------------------------ address space

py::object parse_network(py::handle text) { return self.use("ipaddress").attr("ip_network")(text); }

std::vector<py::object> parse_all(py::handle texts) {
  std::vector<py::object> out;
  for (py::handle text : texts) out.push_back(parse_network(text));
  return out;
}

py::list split_cidrs(py::handle cidrStrList) { return py::str(cidrStrList).attr("split")(","); }

// Adding: the CIDR lies within one of the networks of its own IP version
// (equal counts); a dual-stack VNet holds prefixes of both.
bool lies_within(py::handle cidr, const std::vector<py::object>& networks) {
  py::object version = cidr.attr("version");
  for (const py::object& network : networks) {
    if (!kt::arm::eq(network.attr("version"), version)) continue;
    if (cidr.attr("subnet_of")(network).cast<bool>()) return true;
  }
  return false;
}

bool contains_text(py::handle texts, py::handle text) {
  for (py::handle entry : texts) {
    if (kt::arm::eq(entry, text)) return true;
  }
  return false;
}

bool isUpdateCidrNeeded(py::object /*cls*/, py::object args, py::object cidrStrList, py::object vnet) {
  const bool remove = kt::arm::truthy(args.attr("delete"));
  py::object prefixes = vnet.attr("address_space").attr("address_prefixes");
  std::vector<py::object> parsed = parse_all(prefixes);
  const std::string vnetName = kt::str(vnet.attr("name"));
  for (py::handle part : split_cidrs(cidrStrList)) {
    py::object cidr = parse_network(part);
    if (!remove) {
      if (!lies_within(cidr, parsed)) return true;
      logger.info("  " + kt::str(part) + " already existed in " + vnetName);
    } else {
      if (contains_text(prefixes, part)) return true;
      logger.info("  " + kt::str(part) + " not found in " + vnetName);
    }
  }
  return false;
}

// The VNet's REST document, or None after one ERROR line that names the VNet
// and the cause: a VNet that cannot be read is not changed.
py::object readable_vnet(py::object cls, py::object vnet) {
  py::object vnetId = vnet.attr("id");
  py::object cred = credential(kt::arm::id_part(vnetId, common_index("SUB_I")));
  py::tuple read = cls.attr("_readVnet")(cred, kt::arm::id_part(vnetId, common_index("RG_I")), vnet.attr("name"),
                                         kApiVersion);
  if (read[0].is_none())
    logger.error("  **Error** vnet " + kt::str(vnet.attr("name")) + " cannot be read (" + kt::str(read[1]) +
                 ") -- not changed");
  return read[0];
}

// The VNet's address space is as the input wants it: a peering an earlier
// run could not sync (its remote side still without the VNet's current
// space) is synced now.
py::list resync_left(py::object cls, py::object YAML, py::object subscriptionId, py::object vnet,
                     py::object local_network_client) {
  if (py::len(kt::arm::list_or_empty(vnet.attr("virtual_network_peerings"))) == 0) return py::list();
  return cls.attr("syncPeerings")(YAML, subscriptionId, vnet, local_network_client, py::arg("outOfSyncOnly") = true);
}

py::list updateVnetCidrUndecorated(py::object cls, py::object args, py::object cidrStrList, py::object YAML,
                                   py::object vnet) {
  py::object vnetId = vnet.attr("id");
  py::object rgName = kt::arm::id_part(vnetId, common_index("RG_I"));
  py::object subscriptionId = kt::arm::id_part(vnetId, common_index("SUB_I"));
  py::object cred = credential(subscriptionId);
  py::object local_network_client = network_client(cred);
  py::object vnetName = vnet.attr("name");
  py::object vnetJson = readable_vnet(cls, vnet);
  if (vnetJson.is_none()) return py::list();

  py::object prefixes = kt::dig(vnetJson, {"properties", "addressSpace", "addressPrefixes"});
  std::vector<py::object> parsed = parse_all(prefixes);
  std::vector<py::object> added;
  const bool remove = kt::arm::truthy(args.attr("delete"));
  const std::string name = kt::str(vnetName);
  bool changed = false;
  for (py::handle part : split_cidrs(cidrStrList)) {
    py::object cidr = parse_network(part);
    const std::string text = kt::str(part);
    if (!remove) {
      // A CIDR listed twice is in the space once the first copy is added.
      if (lies_within(cidr, parsed) || lies_within(cidr, added)) {
        logger.info("  " + text + " already existed in " + name);
        continue;
      }
      logger.info("- to add cidr " + text);
      prefixes.attr("append")(part);
      added.push_back(cidr);
    } else {
      if (!contains_text(prefixes, part)) {
        logger.info("  " + text + " not found in " + name);
        continue;
      }
      logger.info("- to remove cidr " + text);
      prefixes.attr("remove")(part);
    }
    changed = true;
  }
  if (!changed) return resync_left(cls, YAML, subscriptionId, vnet, local_network_client);

  logger.info("- update cidr(s) in vnet");
  if (!kt::arm::truthy(cls.attr("DryRun"))) {
    try {
      cls.attr("updateVnetWithRest")(cred, rgName, vnetName, vnetJson, kApiVersion);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      logger.error("  **Error** " + kt::arm::error_text(e));
    }
  }
  if (py::len(kt::arm::list_or_empty(vnet.attr("virtual_network_peerings"))) > 0)
    return cls.attr("syncPeerings")(YAML, subscriptionId, vnet, local_network_client);
  return py::list();
}

// ------------------------------------------------------------ changes Azure refuses
//
// Told from the VNet's document before any hub connection is taken down for
// the change: a CIDR to add that overlaps a prefix of the VNet (without lying
// within it) or the address space of a peered VNet, and a prefix to remove
// that a subnet still uses. Each is an ERROR naming the CIDR and what it
// collides with; the VNet is then not changed.

py::object props_of(py::handle document) {
  py::object props = py::isinstance<py::dict>(document) ? py::reinterpret_borrow<py::dict>(document).attr("get")("properties")
                                                        : py::none();
  return py::isinstance<py::dict>(props) ? props : py::object(py::dict());
}

py::object listed(py::handle map, const char* key) {
  py::object value = py::reinterpret_borrow<py::dict>(map).attr("get")(key);
  return py::isinstance<py::list>(value) ? value : py::object(py::list());
}

py::list space_prefixes(py::handle props, const char* key) {
  py::list out;
  py::object space = py::reinterpret_borrow<py::dict>(props).attr("get")(key);
  if (py::isinstance<py::dict>(space))
    for (py::handle prefix : listed(space, "addressPrefixes")) out.append(prefix);
  return out;
}

// (name, [range, ...]) of each subnet of the document.
py::list subnet_ranges(py::handle props) {
  py::list out;
  for (py::handle subnet : listed(props, "subnets")) {
    py::object sp = props_of(subnet);
    py::list ranges;
    py::object one = sp.attr("get")("addressPrefix");
    if (py::isinstance<py::str>(one)) ranges.append(one);
    for (py::handle range : listed(sp, "addressPrefixes")) ranges.append(range);
    out.append(py::make_tuple(py::reinterpret_borrow<py::dict>(subnet).attr("get")("name"), ranges));
  }
  return out;
}

bool refused_change(py::object args, py::object cidrStrList, py::handle document, const std::string& name) {
  py::object props = props_of(document);
  py::list prefixes = space_prefixes(props, "addressSpace");
  const bool remove = kt::arm::truthy(args.attr("delete"));
  bool refused = false;
  if (remove) {
    py::list kept;
    for (py::handle prefix : prefixes)
      if (!contains_text(split_cidrs(cidrStrList), prefix)) kept.append(prefix);
    py::list subnets = subnet_ranges(props);
    for (py::handle part : split_cidrs(cidrStrList)) {
      if (!contains_text(prefixes, part)) continue;
      const std::string users = kt::arm::subnets_using(subnets, kept, part);
      if (users.empty()) continue;
      logger.error("  **Error** " + kt::str(part) + " of vnet " + name + " is used by subnet(s) " + users +
                   ": Azure refuses to remove it -- not changed");
      refused = true;
    }
    return refused;
  }
  py::list space = prefixes;
  for (py::handle part : split_cidrs(cidrStrList)) {
    if (kt::arm::lies_within_any(space, part)) continue;  // there already
    const std::string own = kt::arm::overlapped_prefix(space, part);
    if (!own.empty()) {
      logger.error("  **Error** " + kt::str(part) + " overlaps " + own + " of vnet " + name +
                   ": Azure refuses overlapping address prefixes -- not changed");
      refused = true;
    }
    for (py::handle peering : listed(props, "virtualNetworkPeerings")) {
      py::object pp = props_of(peering);
      py::list remote = space_prefixes(pp, "remoteVirtualNetworkAddressSpace");
      for (py::handle prefix : space_prefixes(pp, "remoteAddressSpace")) remote.append(prefix);
      const std::string shared = kt::arm::overlapped_prefix(remote, part);
      if (shared.empty()) continue;
      py::object remoteVnet = py::reinterpret_borrow<py::dict>(pp).attr("get")("remoteVirtualNetwork");
      py::object remoteId = py::isinstance<py::dict>(remoteVnet) ? remoteVnet.attr("get")("id") : py::none();
      const std::string peer = py::isinstance<py::str>(remoteId)
                                   ? "vnet " + kt::str(py::str(remoteId).attr("rstrip")("/").attr("split")("/")[py::int_(-1)])
                                   : std::string("the peered vnet");
      logger.error("  **Error** " + kt::str(part) + " overlaps " + shared + " of " + peer + ", peered by " +
                   kt::str(py::reinterpret_borrow<py::dict>(peering).attr("get")("name")) + " of vnet " + name +
                   ": Azure refuses address spaces shared by peered vnets -- not changed");
      refused = true;
      break;
    }
    space.append(part);
  }
  return refused;
}

// Every CIDR of the list parses: checked before any hub connection is taken
// down.
void check_cidrs(py::object cidrStrList) {
  for (py::handle part : split_cidrs(cidrStrList)) parse_network(part);
}

// ------------------------------------------------------------ hub connections kept safe
//
// Between the deletion of a VNet's hub connections and their re-creation the
// connections exist only as records. Those records are written to a file in
// the run's log folder before the first deletion; a connection that cannot be
// re-created, and an interrupt in between, are ERROR lines that name the file.
// A hub busy with another operation answers 409 AnotherOperationInProgress: a
// refused deletion or re-creation is asked again after a pause (HubBusyTries,
// HubBusyPause).

bool hub_dry_run() { return kt::arm::truthy(self.use("scp")().attr("isDryRun")()); }

py::object option(py::handle YAML, const char* key) {
  if (!py::isinstance<py::dict>(YAML)) return py::none();
  return py::reinterpret_borrow<py::dict>(YAML).attr("get")(key);
}

std::string file_safe(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) c = '_';
  }
  return out;
}

// The run's log folder (the option map's logFolder), else the working folder.
py::object log_folder(py::object YAML) {
  py::object folder = option(YAML, "logFolder");
  return kt::import("os").attr("path").attr("abspath")(kt::arm::truthy(folder) ? folder : py::str("."));
}

// Writes the records, whole, to `path`, or to a new file of the log folder
// (the option map's logFolder, else the working folder) when `path` is empty;
// returns the file's absolute path.
std::string save_records(py::object vnet, py::list records, py::object YAML, std::string path) {
  py::module_ os = kt::import("os");
  const bool fresh = path.empty();
  if (fresh) {
    std::string dir = kt::str(log_folder(YAML));
    os.attr("makedirs")(dir, py::arg("exist_ok") = true);
    py::module_ datetime = kt::import("datetime");
    std::string stamp = kt::str(datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"))
                                    .attr("strftime")("%Y%m%dT%H%M%S%fZ"));
    path = kt::str(
        os.attr("path").attr("join")(dir, "vhc_" + file_safe(kt::str(vnet.attr("name"))) + "_" + stamp + ".json"));
  }
  py::dict document;
  document["vnet"] = vnet.attr("id");
  document["vhc_list"] = records;
  // True once every connection of the file is back; until then a later run
  // puts them back before it changes the VNet.
  document["restored"] = py::bool_(false);
  kt::write_file_atomic(path, kt::json_dumps(document, 2) + "\n");
  if (fresh) logger.info("- hub connection records of vnet " + kt::str(vnet.attr("name")) + " saved to " + path);
  return path;
}

// The record files of the log folder whose connections are not all back
// (`restored` false), each as (path, document), in the order of their names.
std::vector<std::pair<std::string, py::dict>> pending_files(py::object YAML) {
  std::vector<std::pair<std::string, py::dict>> out;
  py::module_ os = kt::import("os");
  py::object dir = log_folder(YAML);
  if (!os.attr("path").attr("isdir")(dir).cast<bool>()) return out;
  py::list names = kt::import("builtins").attr("sorted")(os.attr("listdir")(dir));
  for (py::handle name : names) {
    const std::string text = kt::str(name);
    if (text.rfind("vhc_", 0) != 0 || text.size() < 5 || text.compare(text.size() - 5, 5, ".json") != 0) continue;
    const std::string path = kt::str(os.attr("path").attr("join")(dir, name));
    py::object document;
    try {
      document = self.use("json").attr("loads")(kt::read_file_bytes(path));
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      continue;  // not one of ours
    }
    if (!py::isinstance<py::dict>(document)) continue;
    py::dict map = py::reinterpret_borrow<py::dict>(document);
    if (!map.contains("restored") || kt::arm::truthy(map["restored"]) || !map.contains("vnet") ||
        !map.contains("vhc_list") || !py::isinstance<py::list>(map["vhc_list"]))
      continue;
    out.emplace_back(path, map);
  }
  return out;
}

void mark_restored(const std::string& path) {
  py::dict document = self.use("json").attr("loads")(kt::read_file_bytes(path));
  document["restored"] = py::bool_(true);
  kt::write_file_atomic(path, kt::json_dumps(document, 2) + "\n");
}

std::string record_id(py::handle record) { return kt::str(record[py::str("id")]); }

bool has_id(py::handle records, const std::string& id) {
  const std::string low = kt::arm::lower(id);
  for (py::handle record : records) {
    if (kt::arm::lower(record_id(record)) == low) return true;
  }
  return false;
}

// HubFabric.deleteVHubConnection, each deletion asked again while the hub is
// busy. The connections it found. `beforeDelete` gets each connection's
// record before its deletion is sent.
py::list delete_connections(py::object cls, py::object vnet, py::object YAML, py::object beforeDelete) {
  return self.use("hfb").attr("deleteVHubConnection")(vnet, YAML, py::arg("beforeDelete") = beforeDelete,
                                                      py::arg("busyTries") = cls.attr("HubBusyTries"),
                                                      py::arg("busyPause") = cls.attr("HubBusyPause"));
}

// True when the connection of the record is there, and not failed.
bool connection_exists(py::handle record) {
  py::object id = record[py::str("id")];
  try {
    py::object nc = network_client(credential(kt::arm::id_part(id, self.use("hfb").attr("SUB_I"))));
    py::object connection = nc.attr("hub_virtual_network_connections")
                                .attr("get")(kt::arm::id_part(id, self.use("hfb").attr("RG_I")),
                                             kt::arm::id_part(id, self.use("hfb").attr("VHUB_I")),
                                             record[py::str("name")]);
    // A creation that failed late can leave the connection behind, failed.
    py::object state = py::getattr(connection, "provisioning_state", py::none());
    return state.is_none() || kt::str(state) != "Failed";
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    return false;
  }
}

// The hubs that did not take back a connection of this run, as (hub name in
// lower case, VNet name) in the run's option map: no further connection of
// such a hub is taken down in the run, as its VNet could be left on no path
// too.
const char* const kHubsNotTakingBack = "_hubsNotTakingBack";

void note_hub_not_taking_back(py::object YAML, py::handle record, py::handle vnet) {
  if (!py::isinstance<py::dict>(YAML)) return;
  py::dict options = py::reinterpret_borrow<py::dict>(YAML);
  if (!options.contains(kHubsNotTakingBack)) options[kHubsNotTakingBack] = py::dict();
  py::object hub = kt::arm::id_part(record[py::str("id")], self.use("hfb").attr("VHUB_I"));
  py::dict hubs = options[kHubsNotTakingBack];
  py::str key(kt::arm::lower(kt::str(hub)));
  if (!hubs.contains(key)) hubs[key] = py::make_tuple(hub, vnet.attr("name"));
}

// True when the VNet is connected to a hub that did not take back a
// connection of this run: an ERROR names it, and it is not changed.
bool behind_hub_not_taking_back(py::object YAML, py::object vnet) {
  py::object hubs = option(YAML, kHubsNotTakingBack);
  if (!py::isinstance<py::dict>(hubs)) return false;
  for (py::handle peering : kt::arm::list_or_empty(vnet.attr("virtual_network_peerings"))) {
    py::object name = self.use("hfb").attr("getVHubNameFromPeering")(remote_id(peering));
    if (name.is_none()) continue;
    py::str key(kt::arm::lower(kt::str(name)));
    if (!hubs.contains(key)) continue;
    py::tuple seen = hubs[key];
    logger.error("  **Error** vnet " + kt::str(vnet.attr("name")) + " is not changed: hub " + kt::str(seen[0]) +
                 " did not take back the hub connection of vnet " + kt::str(seen[1]) +
                 " in this run -- run the same command again once it does");
    return true;
  }
  return false;
}

// HubFabric.restoreVhcConnection, each creation asked again while the hub is
// busy. A connection it names as not back that is there all the same counts
// as back; one that is not is an ERROR naming the file of its record.
bool restore_connections(py::object cls, py::object vnet, py::object YAML, py::list records, const std::string& path) {
  py::list refused = self.use("hfb").attr("restoreVhcConnection")(vnet, YAML, records,
                                                                  py::arg("busyTries") = cls.attr("HubBusyTries"),
                                                                  py::arg("busyPause") = cls.attr("HubBusyPause"));
  bool back = true;
  for (py::handle record : records) {
    if (!refused.contains(record[py::str("name")]) || connection_exists(record)) continue;
    back = false;
    if (!hub_dry_run()) note_hub_not_taking_back(YAML, record, vnet);
    logger.error("  **Error** hub connection " + kt::str(record[py::str("name")]) + " of vnet " +
                 kt::str(vnet.attr("name")) + " not re-created; re-create it from its record in " + path);
  }
  if (back && !path.empty() && !hub_dry_run()) mark_restored(path);
  return back;
}

// The hub connections of the VNet that an earlier run took down and did not
// put back (their record files in the log folder) are put back first. False
// when one is still missing: the VNet is then not changed. `sent` is set when
// a re-creation was sent: the VNet as listed before lacks its hub peering.
bool put_back_earlier(py::object cls, py::object vnet, py::object YAML, bool& sent) {
  bool back = true;
  for (auto& [path, document] : pending_files(YAML)) {
    if (!kt::arm::same_id(document["vnet"], vnet.attr("id"))) continue;
    py::list missing;
    for (py::handle record : document["vhc_list"]) {
      if (!connection_exists(record)) missing.append(record);
    }
    if (py::len(missing) == 0) {
      if (!hub_dry_run()) mark_restored(path);
      continue;
    }
    logger.info("- put back the hub connections of vnet " + kt::str(vnet.attr("name")) +
                " that an earlier run took down (" + path + ")");
    sent = true;
    if (!restore_connections(cls, vnet, YAML, missing, path)) back = false;
  }
  if (!back)
    logger.error("  **Error** vnet " + kt::str(vnet.attr("name")) + " is not changed while a hub connection an "
                 "earlier run took down is not back -- run the same command again");
  return back;
}

// The VNet read again (its SDK model, as listed).
py::object fresh_vnet(py::object vnet) {
  py::object vnetId = vnet.attr("id");
  return network_client(credential(kt::arm::id_part(vnetId, common_index("SUB_I"))))
      .attr("virtual_networks")
      .attr("get")(kt::arm::id_part(vnetId, common_index("RG_I")), vnet.attr("name"));
}

bool interrupted(const py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

void log_interrupt(py::handle vnet, const std::string& path);

// On an interrupt, the connections taken down (`saved`, recorded before each
// deletion) that are not there are put back before the run ends: else the
// VNet may be left without a path. An interrupt during that ends it too;
// the ERROR then names the record file.
void put_back_on_interrupt(py::object cls, py::object vnet, py::object YAML, py::list saved, const std::string& path) {
  bool back = false;
  try {
    py::list missing;
    for (py::handle record : saved)
      if (!connection_exists(record)) missing.append(record);
    back = py::len(missing) == 0 || restore_connections(cls, vnet, YAML, missing, path);
    if (py::len(missing) > 0 && back)
      logger.error("  **Error** interrupted: the hub connections of vnet " + kt::str(vnet.attr("name")) +
                   " are back, its address space may not be changed -- run the same command again");
  } catch (py::error_already_set& again) {
    if (!interrupted(again)) throw;
  }
  if (!back) log_interrupt(vnet, path);
}

void log_interrupt(py::handle vnet, const std::string& path) {
  if (path.empty()) return;
  logger.error("  **Error** interrupted while the hub connections of vnet " + kt::str(vnet.attr("name")) +
               " were taken down; re-create any that is missing from its record in " + path);
}

// (path, VNet id, [connection name, ...], [hub name, ...]) of each record
// file of the log folder whose connections are not all back: the names are
// those of its connections that are not there now. A file whose connections
// are all there (put back by hand) is left out.
py::list unrestoredHubRecords(py::object /*cls*/, py::object YAML) {
  py::list out;
  for (auto& [path, document] : pending_files(YAML)) {
    py::list names, hubs;
    for (py::handle record : document["vhc_list"]) {
      if (connection_exists(record)) continue;
      names.append(record[py::str("name")]);
      py::object hub = kt::arm::id_part(record[py::str("id")], self.use("hfb").attr("VHUB_I"));
      if (!hubs.contains(hub)) hubs.append(hub);
    }
    if (py::len(names) > 0) out.append(py::make_tuple(path, document["vnet"], names, hubs));
  }
  return out;
}

// The hub connections of the VNet are taken down around `method`, the
// address-space update, and re-created from their records; their records
// are in a file of the log folder from before the first deletion. An
// interrupt puts back what it took down (put_back_on_interrupt).
py::object updateVHubConnecton(py::object method) {
  return py::cpp_function(
      [method](py::object cls, py::object args, py::object cidrStrList, py::object YAML, py::object vnet) {
        bool sent = false;
        if (!put_back_earlier(cls, vnet, YAML, sent)) return py::object(py::list());
        // Connections put back give the VNet its hub peerings again: the look-up
        // before the next deletion goes by the VNet as it is now.
        if (sent) vnet = fresh_vnet(vnet);
        if (!cls.attr("_isUpdateCidrNeeded")(args, cidrStrList, vnet).cast<bool>()) {
          py::object sub = kt::arm::id_part(vnet.attr("id"), common_index("SUB_I"));
          return py::object(resync_left(cls, YAML, sub, vnet, network_client(credential(sub))));
        }
        check_cidrs(cidrStrList);
        // Read before any hub connection is taken down: a VNet that cannot be
        // read, or whose change Azure would refuse, keeps its connections.
        py::object document = readable_vnet(cls, vnet);
        if (document.is_none()) return py::object(py::list());
        if (refused_change(args, cidrStrList, document, kt::str(vnet.attr("name")))) return py::object(py::list());
        if (behind_hub_not_taking_back(YAML, vnet)) return py::object(py::list());
        py::object hfb = self.use("hfb");
        // Each connection's record joins the file before its deletion is sent.
        std::string path;
        py::list saved;
        py::cpp_function keep([&](py::object record) {
          if (hub_dry_run() || has_id(saved, record_id(record))) return;
          saved.append(record);
          path = save_records(vnet, saved, YAML, path);
        });
        py::list vhcList;
        try {
          vhcList = delete_connections(cls, vnet, YAML, keep);
        } catch (py::error_already_set& e) {
          if (interrupted(e)) put_back_on_interrupt(cls, vnet, YAML, saved, path);
          throw;
        }
        py::list records = hfb.attr("getSerialize")(vhcList);
        py::object returned_value;
        try {
          returned_value = method(cls, args, cidrStrList, YAML, vnet);
        } catch (py::error_already_set& e) {
          if (interrupted(e)) {
            put_back_on_interrupt(cls, vnet, YAML, saved, path);
            throw;
          }
          restore_connections(cls, vnet, YAML, records, path);
          throw;
        } catch (...) {
          restore_connections(cls, vnet, YAML, records, path);
          throw;
        }
        try {
          restore_connections(cls, vnet, YAML, records, path);
        } catch (py::error_already_set& e) {
          if (interrupted(e)) put_back_on_interrupt(cls, vnet, YAML, saved, path);
          throw;
        }
        return returned_value;
      },
      py::name("updateVHubConnection"), py::arg("cls"), py::arg("args"), py::arg("cidrStrList"), py::arg("YAML"),
      py::arg("vnet"));
}

}  // namespace

}  // namespace kt::mesh

PYBIND11_MODULE(meshkeeper, m) {
  using namespace kt::mesh;
  self = kt::Module::init(m);
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("hfb") = kt::import("kt.arm.res.HubFabric").attr("HubFabric");
  py::module_ scope = kt::import("kt.arm.res.InputScope");
  m.attr("AzureCredential") = scope.attr("AzureCredential");
  m.attr("scp") = scope.attr("InputScope");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.attr("requests") = kt::import("requests");
  m.attr("json") = kt::import("json");
  m.attr("ipaddress") = kt::import("ipaddress");
  m.attr("logging") = kt::import("logging");
  m.attr("time") = kt::import("time");
  // (connect, read) seconds of every REST request.
  m.attr("REQUEST_TIMEOUT") = py::make_tuple(10, 120);
  // Pause between two reads of an asynchronous operation when ARM names
  // none (Retry-After), and the longest pause taken.
  m.attr("POLL_INTERVAL") = py::int_(10);
  m.attr("POLL_INTERVAL_MAX") = py::int_(60);
  // A request the Resource Manager throttles (429) is sent this many times in
  // all, each after the wait it asks for (at most THROTTLE_WAIT_MAX seconds).
  m.attr("THROTTLE_TRIES") = py::int_(5);
  m.attr("THROTTLE_WAIT_MAX") = py::int_(300);

  py::cpp_function decorator(&updateVHubConnecton, py::name("_updateVHubConnecton"), py::arg("method"));
  py::cpp_function update(&updateVnetCidrUndecorated, py::name("updateVnetCidr"), py::arg("cls"), py::arg("args"),
                          py::arg("cidrStrList"), py::arg("YAML"), py::arg("vnet"));
  py::object wrapper = decorator(update);

  kt::ClassBuilder("VnetManager", py::tuple(), "A VNet's address space and the re-sync of its peerings.")
      .attr("DryRun", py::bool_(false))
      // A change of a hub connection that the busy hub refuses is tried this
      // many times in all, with this pause (seconds) before each further try.
      .attr("HubBusyTries", py::int_(4))
      .attr("HubBusyPause", py::int_(60))
      // The same for the re-sync of a peering that Azure answers busy.
      .attr("PeeringBusyTries", py::int_(4))
      .attr("PeeringBusyPause", py::int_(30))
      .classmethod("setDryRun", &setDryRun)
      .classmethod("getVnet", &getVnet, py::arg("vnetName"), py::arg("network_client"))
      .classmethod("getVnetWithRest", &getVnetWithRest, py::arg("cred"), py::arg("rgName"), py::arg("vnetName"),
                   py::arg("apiVersion"))
      .classmethod("_readVnet", &readVnet, py::arg("cred"), py::arg("rgName"), py::arg("vnetName"),
                   py::arg("apiVersion"))
      .classmethod("updateVnetWithRest", &updateVnetWithRest, py::arg("cred"), py::arg("rgName"),
                   py::arg("vnetName"), py::arg("prop"), py::arg("apiVersion"))
      .classmethod("syncVnetPeeringWithRest", &syncVnetPeeringWithRest, py::arg("cred"), py::arg("rgName"),
                   py::arg("vnetName"), py::arg("vnetPeeringName"), py::arg("prop"), py::arg("apiVersion"))
      .classmethod("getVnetPeeringWithRest", &getVnetPeeringWithRest, py::arg("cred"), py::arg("rgName"),
                   py::arg("vnetName"), py::arg("vnetPeeringName"), py::arg("apiVersion"))
      .classmethod("getRemotePeering", &getRemotePeering, py::arg("cred"), py::arg("remotePeeringVnetId"),
                   py::arg("localPeerId"))
      .classmethod("syncPeerings", &syncPeerings, py::arg("YAML"), py::arg("subscriptionId"), py::arg("vnet"),
                   py::arg("local_network_client"), py::arg("outOfSyncOnly") = false)
      .classmethod("_isUpdateCidrNeeded", &isUpdateCidrNeeded, py::arg("args"), py::arg("cidrStrList"),
                   py::arg("vnet"))
      .classmethod("_unrestoredHubRecords", &unrestoredHubRecords, py::arg("YAML"))
      .attr("_updateVHubConnecton", decorator)
      .attr("updateVnetCidr", kt::import("builtins").attr("classmethod")(wrapper))
      .build(m);
}
