// The product-CIDR command: adds one CIDR to the address space of one VNet,
// or with --delete removes it. A VNet with peerings has its first peering
// deleted on both sides around the change and re-created afterwards from the
// objects read before the deletion; when a step fails after the first
// deletion, whatever was deleted is re-created before the command ends.
//
// Both sides (their ids and whole bodies) are written to a record in the
// working folder before the first deletion. A run of the command on that VNet
// puts back first whatever side of the record is missing, ends with an ERROR
// naming the record while one cannot be put back, and acts around the
// recorded peering (by its id) while the change is not done; the record is
// let go of once the change is done and both sides are confirmed back.
//
// Everything that can refuse the run is checked before the first change: the
// CIDR, the credential, the one VNet of the name, a change Azure would refuse
// (a prefix that overlaps one the VNet has, the removal of a prefix a subnet
// uses), no virtual-hub connection, and the peering back.
#include "armclient.hpp"
#include "armcommand.hpp"
#include "armtext.hpp"
#include "armids.hpp"
#include "atomicfile.hpp"
#include "keycheck.hpp"
#include "logconfig.hpp"

#include <vector>

namespace {

kt::Module self;
const kt::Logger log_("kt");

py::object index_of(const char* name) { return self.use("inv").attr(name); }

py::object network_client(py::handle credential, py::handle subscription) {
  return kt::arm::network_client(credential, subscription, self.use("NetworkManagementClient"));
}

using kt::arm::lower;

// The id of the VNet that holds a peering: the peering id up to the VNet name.
std::string vnet_id_of_peering(py::handle peeringId) {
  py::list parts = py::str(peeringId).attr("split")("/");
  const long end = index_of("VNET_I").cast<long>() + 1;
  return kt::str(py::str("/").attr("join")(parts[py::slice(0, end, 1)]));
}

// The first line of an Azure error: the SDK repeats its code and message on
// the lines after it.
[[noreturn]] void refuse(const std::string& message) {
  log_.error(message);
  kt::exit(1);
}

py::tuple getRemotePeering(py::object cred, py::object remotePeeringVnetId, py::object localPeerId) {
  kt::print("- getRemotePeering:");
  kt::print("  local subscription id: " + kt::str(kt::arm::id_part(localPeerId, index_of("SUB_I"))));
  kt::print("  local resource group: " + kt::str(kt::arm::id_part(localPeerId, index_of("RG_I"))));
  kt::print("  local vnet name: " + kt::str(kt::arm::id_part(localPeerId, index_of("VNET_I"))));
  kt::print("  local peering name: " + kt::str(kt::arm::id_part(localPeerId, index_of("PEER_I"))));

  py::object remoteRgName = kt::arm::id_part(remotePeeringVnetId, index_of("RG_I"));
  py::object remoteVnetName = kt::arm::id_part(remotePeeringVnetId, index_of("VNET_I"));
  py::object remoteSubscriptionId = kt::arm::id_part(remotePeeringVnetId, index_of("SUB_I"));
  kt::print("  expected remote subscription id: " + kt::str(remoteSubscriptionId));
  kt::print("  expected remote resource group: " + kt::str(remoteRgName));
  kt::print("  expected remote vnet name: " + kt::str(remoteVnetName));

  py::object client = network_client(cred[py::str("credentials")], remoteSubscriptionId);
  py::list peerings(client.attr("virtual_network_peerings").attr("list")(remoteRgName, remoteVnetName));
  // The peering back leads to the local VNet itself: its whole id, compared
  // as ARM compares ids, without regard to case.
  const std::string localVnetId = lower(vnet_id_of_peering(localPeerId));
  for (py::handle peering : peerings) {
    py::object remote = peering.attr("remote_virtual_network");
    if (remote.is_none() || remote.attr("id").is_none()) continue;
    if (lower(kt::str(remote.attr("id"))) != localVnetId) continue;
    kt::print("  found remote peering name: " + kt::str(peering.attr("name")));
    return py::make_tuple(remoteRgName, remoteVnetName, peering.attr("name"), peering);
  }
  kt::print("  failed to found remote peering info");
  return py::make_tuple(py::none(), py::none(), py::none(), py::none());
}

// What --help shows after the options.
const std::string kHelpEpilog = kt::armhelp::epilog(
    "  ARM_TENANT_ID, ARM_CLIENT_ID, ARM_CLIENT_SECRET\n"
    "                        the service principal\n",
    "  0    done, or the CIDR already there (with --delete: not there)\n"
    "  1    a bad CIDR, missing credentials, a VNet name that matches no VNet or\n"
    "       several, no peering back, or a failed step (after the re-creation)\n");

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("description") = "Add a CIDR to the address space of one VNet (or remove it with --delete)",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  parser.attr("add_argument")("subscriptionId", py::arg("metavar") = "subscriptionId");
  parser.attr("add_argument")("vnetName", py::arg("metavar") = "vnetName");
  parser.attr("add_argument")("cidr", py::arg("metavar") = "cidr");
  parser.attr("add_argument")("--delete", py::arg("action") = "store_true", py::arg("help") = "remove the given CIDR instead");
  return parser.attr("parse_args")();
}

// The command line's three values, each as its argument takes it: a
// subscription id, one VNet name, one CIDR (a list of either would name no
// VNet or no network). Each misfit is an ERROR naming the argument; the run
// then ends before anything is read of Azure.
const kt::KnownKeys& arguments() {
  static const kt::KnownKeys known{
      {"subscriptionId", kt::Shape::Text}, {"vnetName", kt::Shape::Text}, {"cidr", kt::Shape::Text}};
  return known;
}

void check_arguments(py::handle args) {
  const std::string guid = "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";
  const std::pair<const char*, std::pair<std::string, const char*>> takes[] = {
      {"subscriptionId", {guid, "a subscription id (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)"}},
      {"vnetName", {"[^\\s/,\\[\\]{}]+", "one VNet name"}},
      {"cidr", {"[^\\s,\\[\\]{}]+", "one CIDR"}},
  };
  py::object match = self.use("re").attr("fullmatch");
  bool fits = true;
  for (const auto& [name, rule] : takes) {
    py::object value = args.attr(name);
    if (!match(rule.first, value).is_none()) continue;
    log_.error("**Error** " + std::string(name) + " takes " + rule.second + ", got '" + kt::clipped(value) + "'");
    fits = false;
  }
  if (!fits) refuse("**Error** the command line holds values that kt cannot read as meant (named above) -- nothing "
                    "changed");
}

// The CIDR as an IP network with its host bits clear, or the run ends.
void check_cidr(py::handle cidr) {
  try {
    self.use("ipaddress").attr("ip_network")(cidr);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    refuse("**Error** " + kt::str(cidr) + " is not a network address with its host bits clear (" +
           kt::arm::error_text(e) + ")");
  }
}

// The one VNet of the subscription with that name; none or several end the
// run before any change.
py::object find_vnet(py::object nc, py::handle subscriptionId, const std::string& vnetName) {
  py::list vnets(nc.attr("virtual_networks").attr("list_all")());
  py::list found;
  for (py::handle vnet : vnets) {
    if (kt::str(vnet.attr("name")) == vnetName) found.append(vnet);
  }
  if (found.empty()) refuse("**Error** vnet " + vnetName + " not found in subscription " + kt::str(subscriptionId));
  if (found.size() > 1) {
    std::string ids;
    for (py::handle vnet : found) ids += (ids.empty() ? "" : ", ") + kt::str(vnet.attr("id"));
    refuse("**Error** " + std::to_string(found.size()) + " vnets are named " + vnetName + " in subscription " +
           kt::str(subscriptionId) + ": " + ids + " -- nothing changed");
  }
  return found[0];
}

// Azure refuses an address-space change while the VNet is connected to a
// virtual hub, and only after this command would have cut its first peering:
// such a VNet is refused at once, pointing to the command that takes the hub
// connection down around the change.
void refuse_hub_connected(py::handle listed, const std::string& vnetName) {
  for (py::handle peering : listed) {
    py::object remote = peering.attr("remote_virtual_network");
    if (remote.is_none() || remote.attr("id").is_none()) continue;
    py::object hubName = self.use("hfb").attr("getVHubNameFromPeering")(remote.attr("id"));
    if (hubName.is_none()) continue;
    refuse("**Error** vnet " + vnetName + " is connected to virtual hub " + kt::str(hubName) +
           ": nothing changed; use kt.arm.span_admin, which takes the hub connection down around the change "
           "(Azure refuses an address-space change while it exists)");
  }
}

// Adding: true when the CIDR lies within a prefix the VNet has (it is there
// already); a prefix it overlaps otherwise ends the run, as Azure would
// refuse the change after the peering was cut.
bool already_there(py::handle prefixes, py::handle cidr, const std::string& vnetName) {
  if (kt::arm::lies_within_any(prefixes, cidr)) return true;
  const std::string prefix = kt::arm::overlapped_prefix(prefixes, cidr);
  if (!prefix.empty())
    refuse("**Error** " + kt::str(cidr) + " overlaps " + prefix + " of vnet " + vnetName +
           ": Azure refuses overlapping address prefixes -- nothing changed");
  return false;
}

// Adding: peered VNets may not share addresses. Azure would refuse the
// re-creation of the cut peering (or the change itself, for another peering)
// only after the cut: a CIDR that overlaps a peered VNet's space ends the run.
void refuse_peer_overlap(py::handle listed, py::handle cidr, const std::string& vnetName) {
  for (py::handle peering : listed) {
    py::object space = py::getattr(peering, "remote_address_space", py::none());
    if (space.is_none()) continue;
    const std::string prefix = kt::arm::overlapped_prefix(kt::arm::list_or_empty(space.attr("address_prefixes")), cidr);
    if (prefix.empty()) continue;
    refuse("**Error** " + kt::str(cidr) + " overlaps " + prefix + " of the vnet peered by " +
           kt::str(peering.attr("name")) + " of vnet " + vnetName +
           ": Azure refuses address spaces shared by peered vnets -- nothing changed");
  }
}

// Removing: a subnet that lies in the prefix and in no other prefix of the
// VNet ends the run, as Azure would refuse the change after the peering was cut.
void refuse_prefix_in_use(py::handle vnet, py::handle prefixes, py::handle cidr, const std::string& vnetName) {
  py::list kept;
  bool skipped = false;
  for (py::handle prefix : prefixes) {
    if (!skipped && kt::arm::eq(prefix, cidr)) {
      skipped = true;
      continue;
    }
    kept.append(prefix);
  }
  py::list subnets;
  for (py::handle subnet : kt::arm::list_or_empty(vnet.attr("subnets"))) {
    py::list ranges;
    if (!subnet.attr("address_prefix").is_none()) ranges.append(subnet.attr("address_prefix"));
    for (py::handle range : kt::arm::list_or_empty(subnet.attr("address_prefixes"))) ranges.append(range);
    subnets.append(py::make_tuple(subnet.attr("name"), ranges));
  }
  const std::string users = kt::arm::subnets_using(subnets, kept, cidr);
  if (!users.empty())
    refuse("**Error** " + kt::str(cidr) + " of vnet " + vnetName + " is used by subnet(s) " + users +
           ": Azure refuses to remove it -- nothing changed");
}

// The peerings of the VNet other than the one re-created stay as they were:
// each that Azure now reports out of sync is named.
void warn_unsynced(py::object nc, py::handle rgName, py::handle vnetName, py::handle handled) {
  for (py::handle peering : nc.attr("virtual_network_peerings").attr("list")(rgName, vnetName)) {
    if (kt::arm::eq(peering.attr("name"), handled)) continue;
    py::object level = py::getattr(peering, "peering_sync_level", py::none());
    if (!level.is_none()) level = py::getattr(level, "value", level);  // the SDK's enum, or its text
    if (level.is_none() || kt::str(level) == "FullyInSync") continue;
    py::object remote = peering.attr("remote_virtual_network");
    const std::string to = remote.is_none() ? std::string("its remote vnet") : kt::str(kt::arm::id_part(remote.attr("id"), index_of("VNET_I")));
    log_.warning("**Alert** peering " + kt::str(peering.attr("name")) + " of vnet " + kt::str(vnetName) +
                 " is out of sync with " + to + " (" + kt::str(level) +
                 "): it was not re-created; sync it on both sides");
  }
}

void change_prefixes(py::object prefixes, py::object cidr, bool remove) {
  if (remove) {
    kt::print("- remove cidr " + kt::str(cidr));
    prefixes.attr("remove")(cidr);
  } else {
    kt::print("- add cidr " + kt::str(cidr));
    prefixes.attr("append")(cidr);
  }
}

// One side of the handled peering: where it lives and the object it is
// re-created from.
struct Side {
  py::object client, rg, vnet, name, body;
};

bool restore(const Side& side);

// ------------------------------------------------------------ the record of the peerings deleted

std::string file_safe(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) c = '_';
  }
  return out;
}

// The record of a VNet: one file of the working folder, named after the
// VNet's subscription, resource group and name (as ARM compares them).
std::string record_path(py::handle vnetId) {
  std::string name = "qvl_widen_";
  for (const char* part : {"SUB_I", "RG_I", "VNET_I"})
    name += (part[0] == 'S' ? "" : "_") + file_safe(lower(kt::str(kt::arm::id_part(vnetId, index_of(part)))));
  return kt::str(self.use("os").attr("path").attr("abspath")(py::str(name + ".json")));
}

bool file_exists(const std::string& path) { return self.use("os").attr("path").attr("isfile")(path).cast<bool>(); }

py::dict side_record(const Side& side) {
  py::dict entry;
  entry["id"] = side.body.attr("id");
  entry["body"] = side.body.attr("as_dict")();
  return entry;
}

// Written whole before the first deletion: the VNet, the change and both
// sides, local side first.
void write_record(const std::string& path, py::handle vnetId, py::handle cidr, bool remove, const Side& local,
                  const Side& far) {
  py::dict document;
  document["vnet"] = vnetId;
  document["cidr"] = cidr;
  document["delete"] = py::bool_(remove);
  py::list peerings;
  peerings.append(side_record(local));
  peerings.append(side_record(far));
  document["peerings"] = peerings;
  kt::write_file_atomic(path, kt::json_dumps(document, 2) + "\n");
}

void let_go(const std::string& path) {
  if (file_exists(path)) self.use("os").attr("remove")(path);
}

// The peerings of a record, or the run ends naming a record it cannot read.
py::list recorded_peerings(const std::string& path) {
  try {
    py::object document = self.use("json").attr("loads")(kt::read_file_bytes(path));
    py::object peerings = document[py::str("peerings")];
    for (py::handle entry : peerings) {
      kt::str(entry[py::str("id")]);
      entry[py::str("body")].attr("items");
    }
    return py::list(peerings);
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    refuse("**Error** the record " + path + " of the peerings a run of this command deleted cannot be read (" +
           kt::arm::error_text(e) + ") -- nothing changed; re-create any peering it names that is missing, then "
           "remove it");
  }
}

// Each side of the record that is missing is re-created from its body, by
// its id; true when every side is confirmed there.
bool put_back_recorded(py::handle credential, const std::string& path) {
  bool back = true;
  for (py::handle entry : recorded_peerings(path)) {
    py::object id = entry[py::str("id")];
    Side side{network_client(credential, kt::arm::id_part(id, index_of("SUB_I"))), kt::arm::id_part(id, index_of("RG_I")),
              kt::arm::id_part(id, index_of("VNET_I")), kt::arm::id_part(id, index_of("PEER_I")),
              self.use("VirtualNetworkPeering")(entry[py::str("body")])};
    if (!restore(side)) back = false;
  }
  return back;
}

void delete_side(const Side& side) {
  kt::print("- delete peering " + kt::str(side.name));
  side.client.attr("virtual_network_peerings").attr("begin_delete")(side.rg, side.vnet, side.name).attr("result")();
}

void create_side(const Side& side) {
  side.client.attr("virtual_network_peerings")
      .attr("begin_create_or_update")(side.rg, side.vnet, side.name, side.body)
      .attr("result")();
}

// After a failure: each side that is missing now is re-created from its
// saved object, local side first. A side that cannot be re-created is an
// ERROR line naming it, so the operator knows what to put back by hand.
// True when the side is confirmed there (still, or re-created).
bool restore(const Side& side) {
  try {
    side.client.attr("virtual_network_peerings").attr("get")(side.rg, side.vnet, side.name);
    return true;  // still there
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    if (!e.matches(self.use("ResourceNotFoundError"))) {
      log_.error("**Error** peering " + kt::str(side.name) + " of vnet " + kt::str(side.vnet) +
                 " cannot be read: " + kt::arm::error_line(e));
      return false;
    }
  }
  kt::print("- re-create peering " + kt::str(side.name));
  try {
    create_side(side);
    return true;
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    log_.error("**Error** peering " + kt::str(side.name) + " of vnet " + kt::str(side.vnet) + " in resource group " +
               kt::str(side.rg) + " could not be re-created: " + kt::arm::error_line(e));
    return false;
  }
}

// The peering the change is made around: the first as listed, or, while an
// earlier run's change is not done, the one it took (by its id), wherever
// its re-creation put it in the listing.
py::handle handled_peering(py::handle listed, const std::string& record) {
  if (!record.empty()) {
    py::list recorded = recorded_peerings(record);
    const std::string id = py::len(recorded) ? lower(kt::str(recorded[0][py::str("id")])) : std::string();
    for (py::handle peering : listed)
      if (!peering.attr("id").is_none() && lower(kt::str(peering.attr("id"))) == id) return peering;
  }
  return listed[py::int_(0)];
}

void update_vnet(py::object nc, py::object rgName, py::object vnet) {
  nc.attr("virtual_networks").attr("begin_create_or_update")(rgName, vnet.attr("name"), vnet).attr("result")();
}

void run() {
  py::object args = parse_args();
  kt::install_log_config(self.use("tracesetup").attr("logging_config"));
  py::object cidr = args.attr("cidr");
  const bool remove = kt::arm::truthy(args.attr("delete"));
  check_arguments(args);
  check_cidr(cidr);

  py::object environ = self.use("os").attr("environ");
  py::object credential = self.use("get_ad_cs_credential")(environ.attr("get")("ARM_TENANT_ID"),
                                                           environ.attr("get")("ARM_CLIENT_ID"),
                                                           environ.attr("get")("ARM_CLIENT_SECRET"));
  if (credential.is_none()) {
    // The variables this command reads, and those that are wanting.
    std::string unset;
    for (const char* name : {"ARM_TENANT_ID", "ARM_CLIENT_ID", "ARM_CLIENT_SECRET"}) {
      if (!kt::arm::truthy(environ.attr("get")(name, ""))) unset += (unset.empty() ? "" : ", ") + std::string(name);
    }
    refuse("Failed to get Azure account credential from environment variables ARM_TENANT_ID, ARM_CLIENT_ID and "
           "ARM_CLIENT_SECRET: " + (unset.empty() ? std::string("their values make no credential") : unset + " not set"));
  }
  py::dict cred;
  cred["credentials"] = credential;
  // One changing run at a time, in the working folder (the command keeps no
  // account folder), before the VNet is read.
  std::unique_ptr<kt::RunLock> lock = kt::armcmd::take_run_lock(
      kt::str(self.use("os").attr("path").attr("abspath")(".kt-run.lock")), "kt-arm-qvl-widen");

  py::object subscriptionId = args.attr("subscriptionId");
  const std::string vnetName = kt::str(args.attr("vnetName"));
  py::object nc = network_client(credential, subscriptionId);
  py::object vnet = find_vnet(nc, subscriptionId, vnetName);
  kt::print("- found " + vnetName);

  // Peerings an earlier run deleted and did not see back come back first;
  // the VNet is then read again, its peerings as they are listed now.
  const std::string record = record_path(vnet.attr("id"));
  const bool pending = file_exists(record);
  if (pending) {
    if (!put_back_recorded(credential, record))
      refuse("**Error** peerings of vnet " + vnetName + " that a run of this command deleted are not all back -- "
             "the cidr was not changed; run the command again, or re-create them from their record in " + record);
    vnet = nc.attr("virtual_networks").attr("get")(kt::arm::id_part(vnet.attr("id"), index_of("RG_I")),
                                                    vnet.attr("name"));
  }

  py::object prefixes = vnet.attr("address_space").attr("address_prefixes");
  const bool present = prefixes.attr("__contains__")(cidr).cast<bool>();
  if (!remove && (present || already_there(prefixes, cidr, vnetName))) {
    kt::print("  " + kt::str(cidr) + " already existed in " + vnetName);
    let_go(record);
    return;
  }
  if (remove && !present) {
    kt::print("  " + kt::str(cidr) + " not found in " + vnetName);
    let_go(record);
    return;
  }
  if (remove) refuse_prefix_in_use(vnet, prefixes, cidr, vnetName);
  py::object rgName = kt::arm::id_part(vnet.attr("id"), index_of("RG_I"));

  py::object listed = kt::arm::list_or_empty(vnet.attr("virtual_network_peerings"));
  refuse_hub_connected(listed, vnetName);
  if (!remove) refuse_peer_overlap(listed, cidr, vnetName);
  if (py::len(listed) == 0) {
    change_prefixes(prefixes, cidr, remove);
    update_vnet(nc, rgName, vnet);
    let_go(record);
    return;
  }

  Side local{nc, rgName, vnet.attr("name"), handled_peering(listed, pending ? record : std::string()).attr("name"),
             py::none()};
  local.body = nc.attr("virtual_network_peerings").attr("get")(local.rg, local.vnet, local.name);
  py::object remoteVnetId = local.body.attr("remote_virtual_network").attr("id");
  py::object remoteClient = network_client(credential, kt::arm::id_part(remoteVnetId, index_of("SUB_I")));
  py::tuple remote = self.use("getRemotePeering")(cred, remoteVnetId, local.body.attr("id"));
  if (remote[3].is_none())
    refuse("**Error** no peering of " + kt::str(remoteVnetId) + " leads back to vnet " + vnetName +
           " -- nothing changed");
  Side far{remoteClient, remote[0], remote[1], remote[2], remote[3]};

  write_record(record, vnet.attr("id"), cidr, remove, local, far);
  try {
    delete_side(local);
    delete_side(far);
    change_prefixes(prefixes, cidr, remove);
    update_vnet(nc, rgName, vnet);
    kt::print("- add peering " + kt::str(local.name));
    create_side(local);
    kt::print("- add peering " + kt::str(far.name));
    create_side(far);
    let_go(record);
    warn_unsynced(nc, rgName, vnet.attr("name"), local.name);
  } catch (py::error_already_set&) {
    // Whatever is deleted now comes back as it was read; the failure itself
    // then ends the command.
    restore(local);
    restore(far);
    throw;
  }
}

void main_() {
  kt::armcmd::run_command([] {
    run();
    return 0;
  });
}

}  // namespace

PYBIND11_MODULE(_qvl_widen, m) {
  self = kt::Module::init(m);
  m.attr("argparse") = kt::import("argparse");
  m.attr("logging") = kt::import("logging");
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("os") = kt::import("os");
  m.attr("ipaddress") = kt::import("ipaddress");
  m.attr("re") = kt::import("re");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.attr("json") = kt::import("json");
  m.attr("VirtualNetworkPeering") = kt::import("azure.mgmt.network.models").attr("VirtualNetworkPeering");
  m.attr("ResourceNotFoundError") = kt::import("azure.core.exceptions").attr("ResourceNotFoundError");
  m.attr("tracesetup") = kt::import("kt.tracesetup");
  m.attr("inv") = kt::import("kt.arm.inventory").attr("Inventory");
  m.attr("hfb") = kt::import("kt.arm.res.HubFabric").attr("HubFabric");
  m.attr("get_ad_cs_credential") = kt::import("kt.arm.lib.arm_utils").attr("get_ad_cs_credential");
  m.def("getRemotePeering", &getRemotePeering, py::arg("cred"), py::arg("remotePeeringVnetId"),
        py::arg("localPeerId"), "The peering of the remote VNet that leads back to the local VNet.");
  m.def("main", &main_, "Runs the product-CIDR command on the process's command line; ends the process.");
  m.def("knownKeys", [] { return kt::describe_known_keys(arguments()); },
        "The command line's values and what each takes (kt::describe_known_keys).");
}
