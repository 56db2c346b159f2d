// Azure helpers shared by the Azure commands and libraries.
//
// Credentials: both factories take (tenant id, client id, client secret) and
// return an azure-identity client-secret credential, or None when no credential
// can be made from the values; they never raise and never log or keep the
// secret. Making a credential reaches no network: the token is asked for when
// a client first needs it. The authority is azure-identity's own setting
// (AZURE_AUTHORITY_HOST); with a non-public authority, instance discovery
// (a request to a public endpoint) is turned off.
#include "armclient.hpp"
#include "armstage.hpp"
#include "armids.hpp"
#include "ktpy.hpp"

#include <optional>
#include <vector>

namespace {

kt::Module self;

// ------------------------------------------------------------ credentials

// The scope of a Resource Manager token, on the address the clients use.
std::string arm_scope() { return kt::arm::endpoint() + "/.default"; }

bool usable_text(py::handle value) { return py::isinstance<py::str>(value) && !kt::str(value).empty(); }

// A tenant is a GUID or a domain name: letters, digits, "-" and ".".
bool usable_tenant(py::handle value) {
  if (!usable_text(value)) return false;
  std::string text = kt::str(value);
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

// The client-secret credential, or nothing. No failure is let out: the caller
// reports a subscription without a credential in its own words. The secret is
// handed to azure-identity only; no message here carries it.
py::object client_secret_credential(py::object tenant, py::object client, py::object secret) {
  if (!usable_tenant(tenant) || !usable_text(client) || !usable_text(secret)) return py::none();
  try {
    py::dict kwargs;
    py::object authority = self.use("os").attr("environ").attr("get")("AZURE_AUTHORITY_HOST");
    if (!authority.is_none() && !kt::str(authority).empty()) kwargs["disable_instance_discovery"] = py::bool_(true);
    return self.use("ClientSecretCredential")(tenant, client, secret, **kwargs);
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    return py::none();
  }
}

py::object get_ad_cs_credential(py::object tenant, py::object client, py::object secret) {
  return client_secret_credential(tenant, client, secret);
}

// The service-principal credential: a token credential for the SDK clients
// that also shows its current Resource Manager token as a map, for the REST
// calls ("Authorization: Bearer " + token["access_token"]).
void sp_init(py::object obj, py::object credential) { obj.attr("_credential") = credential; }

py::object sp_get_token(py::object obj, py::args scopes, py::kwargs kwargs) {
  return obj.attr("_credential").attr("get_token")(*scopes, **kwargs);
}

py::object sp_get_token_info(py::object obj, py::args scopes, py::kwargs kwargs) {
  return obj.attr("_credential").attr("get_token_info")(*scopes, **kwargs);
}

void sp_close(py::object obj) { obj.attr("_credential").attr("close")(); }

py::object sp_enter(py::object obj) { return obj; }

void sp_exit(py::object obj, py::args) { sp_close(obj); }

// Read anew on every access: azure-identity serves its cached token until it
// is about to expire and fetches a new one then, so the map always holds a
// token that is valid when read.
py::dict sp_token(py::object obj) {
  py::object token = obj.attr("_credential").attr("get_token")(arm_scope());
  py::dict out;
  out["access_token"] = token.attr("token");
  out["expires_on"] = token.attr("expires_on");
  out["token_type"] = py::str("Bearer");
  return out;
}

py::str sp_repr(py::object /*obj*/) { return py::str("<ServicePrincipalCredential>"); }

py::object get_ad_sp_credential(py::object tenant, py::object client, py::object secret) {
  py::object credential = client_secret_credential(tenant, client, secret);
  if (credential.is_none()) return credential;
  return self.use("ServicePrincipalCredential")(credential);
}

// ------------------------------------------------------------ the Azure SDK
//
// kt.Keelbase loads this module for every command, the AWS ones too, so the
// Azure SDK is not imported with it: its names are found through the module's
// __getattr__, which imports each where it is first used and keeps it on the
// module (a test's double set there is found first).

struct SdkName {
  const char* name;
  const char* module;
  const char* attr;  // nullptr: the module itself
};

const SdkName kSdkNames[] = {
    {"ClientSecretCredential", "azure.identity", "ClientSecretCredential"},
    {"NetworkManagementClient", "azure.mgmt.network", "NetworkManagementClient"},
    {"network_models", "azure.mgmt.network.models", nullptr},
};

py::object sdk_name(const std::string& name) {
  for (const SdkName& sdk : kSdkNames) {
    if (name != sdk.name) continue;
    py::object value = kt::import(sdk.module);
    if (sdk.attr != nullptr) value = value.attr(sdk.attr);
    self.module().attr(sdk.name) = value;
    return value;
  }
  kt::raise(PyExc_AttributeError, "module 'kt.arm.lib.arm_utils' has no attribute '" + name + "'");
}

void bind_credentials(py::module_ m) {
  m.attr("os") = kt::import("os");
  py::object sp = kt::ClassBuilder("ServicePrincipalCredential", py::tuple(),
                                   "A client-secret credential that also shows its Resource Manager token.")
                      .method("__init__", &sp_init, py::arg("credential"))
                      .method("get_token", &sp_get_token)
                      .method("get_token_info", &sp_get_token_info)
                      .method("close", &sp_close)
                      .method("__enter__", &sp_enter)
                      .method("__exit__", &sp_exit)
                      .method("__repr__", &sp_repr)
                      .build(m);
  sp.attr("token") = kt::import("builtins").attr("property")(
      py::cpp_function(&sp_token, py::name("token"), py::is_method(sp)));
  m.def("get_ad_cs_credential", &get_ad_cs_credential, py::arg("tenant_id"), py::arg("client_id"),
        py::arg("client_secret"));
  m.def("get_ad_sp_credential", &get_ad_sp_credential, py::arg("tenant_id"), py::arg("client_id"),
        py::arg("client_secret"));
}

// ------------------------------------------------------------ stage
//
// The route tables of the stage's rt.json and the spoke subnet of each VNet.
// Every Azure call goes to the address of KT_ARM_ENDPOINT, and every failed
// Azure call is let through to the caller.
//
// An rt.json member value is a list of route tables, each a map:
//
//   {"name": "vnet-a-main-1",                  required text
//    "resource_group": "rg-a",                 required text
//    "location": "eastus",                     required text
//    "disable_bgp_route_propagation": false,   optional, false when absent
//    "tags": {"Org_RT": "org_rt-app"},          optional map of texts
//    "routes": [                               optional list
//      {"name": "default",                     required text
//       "address_prefix": "0.0.0.0/0",         required text (a CIDR or a service tag)
//       "next_hop_type": "VirtualAppliance",   required, an Azure next-hop type
//       "next_hop_ip_address": "10.0.0.4"}]}   optional text; required for VirtualAppliance
//
// A whole member is checked before any of its tables is touched; another key
// or a value of another kind raises RouteTableEntryError. The tables made here
// carry the tag Quorvel-Created-Resource, and only such a table is updated or
// deleted here: a table of the same name made by someone else is left as it is,
// and so is one that a subnet uses (it is updated only while no subnet does).
//
// The spoke subnet of a VNet is named "quorvel-spoke-subnet"; its CIDR is the
// highest /28 block of the VNet's IPv4 address space, taking the address
// prefixes in the VNet's order, that no subnet of the VNet overlaps.

const char* const kSpokeSubnetName = "quorvel-spoke-subnet";
const int kSpokeSubnetPrefixLength = 28;

const kt::Logger stage_log(KT_MODULE_NAME);

py::object network(py::object subscription_id, py::object credentials) {
  return kt::arm::network_client(credentials, subscription_id, self.use("NetworkManagementClient"));
}

py::object models() { return self.use("network_models"); }

// ---------------------------------------------------- rt.json member form

[[noreturn]] void entry_error(const std::string& where, const std::string& problem) {
  PyErr_SetString(self.use("RouteTableEntryError").ptr(), ("rt.json " + where + ": " + problem).c_str());
  throw py::error_already_set();
}

std::string shown(py::handle value) {
  std::string text = kt::str(py::repr(value));
  if (text.size() > 60) text = text.substr(0, 60) + "...";
  return text;
}

void only_keys(py::dict map, std::initializer_list<const char*> known, const std::string& where) {
  for (auto item : map) {
    bool listed = false;
    if (py::isinstance<py::str>(item.first)) {
      const std::string key = kt::str(item.first);
      for (const char* k : known) listed = listed || key == k;
    }
    if (listed) continue;
    std::string names;
    for (const char* k : known) names += (names.empty() ? "" : ", ") + std::string(k);
    entry_error(where, "unknown key " + shown(item.first) + " (known: " + names + ")");
  }
}

py::object need_text(py::dict map, const char* key, const std::string& where, bool required = true) {
  if (!map.contains(key)) {
    if (required) entry_error(where, std::string("'") + key + "' is missing");
    return py::none();
  }
  py::object value = map[key];
  if (!py::isinstance<py::str>(value) || kt::str(value).empty())
    entry_error(where, std::string("'") + key + "' must be a non-empty text, got " + shown(value));
  return value;
}

py::object route_model(py::handle entry, const std::string& where) {
  if (!py::isinstance<py::dict>(entry)) entry_error(where, "a route must be a map, got " + shown(entry));
  py::dict route = py::reinterpret_borrow<py::dict>(entry);
  only_keys(route, {"name", "address_prefix", "next_hop_type", "next_hop_ip_address"}, where);
  py::object name = need_text(route, "name", where);
  py::object prefix = need_text(route, "address_prefix", where);
  py::object hop = need_text(route, "next_hop_type", where);
  py::object hop_ip = need_text(route, "next_hop_ip_address", where, false);
  py::list types;
  for (py::handle member : self.use("network_models").attr("RouteNextHopType")) types.append(member.attr("value"));
  if (!types.contains(hop)) entry_error(where, "'next_hop_type' " + shown(hop) + " is not one of " + kt::str(types));
  if (kt::str(hop) == "VirtualAppliance" && hop_ip.is_none())
    entry_error(where, "'next_hop_ip_address' is required with next_hop_type VirtualAppliance");
  return models().attr("Route")(py::arg("name") = name, py::arg("address_prefix") = prefix,
                                py::arg("next_hop_type") = hop, py::arg("next_hop_ip_address") = hop_ip);
}

struct TableEntry {
  py::object name;
  py::object rg;
  py::object model;  // the RouteTable to write, the created tag included
};

std::vector<TableEntry> table_entries(py::handle member) {
  if (!py::isinstance<py::list>(member))
    entry_error("member", "must be a list of route tables, got " + shown(member));
  std::vector<TableEntry> out;
  size_t index = 0;
  for (py::handle item : member) {
    std::string where = "route table " + std::to_string(++index);
    if (!py::isinstance<py::dict>(item)) entry_error(where, "must be a map, got " + shown(item));
    py::dict entry = py::reinterpret_borrow<py::dict>(item);
    only_keys(entry, {"name", "resource_group", "location", "disable_bgp_route_propagation", "tags", "routes"}, where);
    TableEntry table;
    table.name = need_text(entry, "name", where);
    where += " (" + kt::str(table.name) + ")";
    table.rg = need_text(entry, "resource_group", where);
    py::object location = need_text(entry, "location", where);
    py::object disable = py::bool_(false);
    if (entry.contains("disable_bgp_route_propagation")) {
      disable = entry["disable_bgp_route_propagation"];
      if (!py::isinstance<py::bool_>(disable))
        entry_error(where, "'disable_bgp_route_propagation' must be true or false, got " + shown(disable));
    }
    py::dict tags;
    if (entry.contains("tags")) {
      py::object given = entry["tags"];
      if (!py::isinstance<py::dict>(given)) entry_error(where, "'tags' must be a map, got " + shown(given));
      for (auto tag : py::reinterpret_borrow<py::dict>(given)) {
        if (!py::isinstance<py::str>(tag.first) || !py::isinstance<py::str>(tag.second))
          entry_error(where, "tag " + shown(tag.first) + " must map a text to a text");
        tags[tag.first] = tag.second;
      }
    }
    tags[kt::arm::kCreatedTag] = kt::arm::kCreatedValue;
    py::list routes;
    if (entry.contains("routes")) {
      py::object given = entry["routes"];
      if (!py::isinstance<py::list>(given)) entry_error(where, "'routes' must be a list, got " + shown(given));
      size_t r = 0;
      for (py::handle route : given) routes.append(route_model(route, where + " route " + std::to_string(++r)));
    }
    table.model = models().attr("RouteTable")(py::arg("location") = location, py::arg("routes") = routes,
                                              py::arg("disable_bgp_route_propagation") = disable,
                                              py::arg("tags") = tags);
    out.push_back(table);
  }
  return out;
}

// ---------------------------------------------------- Azure reads

// The resource, or None when Azure answers that it does not exist.
template <typename F>
py::object read_or_none(F&& read) {
  try {
    return read();
  } catch (py::error_already_set& e) {
    if (kt::is_exception(e) && kt::arm::is_not_found(e)) return py::none();
    throw;
  }
}

std::string table_users(py::handle table) {
  std::string out;
  for (py::handle subnet : kt::arm::list_or_empty(table.attr("subnets"))) {
    py::object id = subnet.attr("id");
    out += (out.empty() ? "" : ", ") + kt::str(kt::arm::id_part(id, -3)) + "/" + kt::arm::id_name(id);
  }
  return out;
}

// ---------------------------------------------------- the six functions

void check_route_tables(py::object tables) { table_entries(tables); }

bool check_cred_id(py::object subscription_id, py::object credentials) {
  if (credentials.is_none() || !usable_text(subscription_id)) return false;
  try {
    credentials.attr("get_token")(py::str(arm_scope()));
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e) || !e.matches(kt::import("azure.core.exceptions").attr("ClientAuthenticationError")))
      throw;
    stage_log.info("  credential refused: " + kt::arm::error_line(e));
    return false;
  }
  return true;
}

py::list get_all_vnets(py::object subscription_id, py::object credentials) {
  return py::list(network(subscription_id, credentials).attr("virtual_networks").attr("list_all")());
}

void create_route_tables(py::object subscription_id, py::object credentials, py::object tables) {
  std::vector<TableEntry> entries = table_entries(tables);
  py::object api = network(subscription_id, credentials).attr("route_tables");
  for (const TableEntry& entry : entries) {
    const std::string where = kt::str(entry.name) + " in " + kt::str(entry.rg);
    py::object existing = read_or_none([&] { return api.attr("get")(entry.rg, entry.name); });
    if (!existing.is_none() && !kt::arm::carries_created_tag(existing)) {
      stage_log.warning("  **Alert** route table " + where + " exists without the " + kt::arm::kCreatedTag +
                        " tag -- left unchanged");
      continue;
    }
    // A table subnets already use carries the routes and propagation the
    // switch and later changes gave it: putting rt.json back would undo them.
    std::string users = existing.is_none() ? std::string() : table_users(existing);
    if (!users.empty()) {
      stage_log.warning("  **Alert** route table " + where + " is used by subnet(s) " + users + " -- left unchanged");
      continue;
    }
    stage_log.info(std::string(existing.is_none() ? "- Create" : "- Update") + " route table " + where);
    api.attr("begin_create_or_update")(entry.rg, entry.name, entry.model).attr("result")();
  }
}

void purge_hop_tables(py::object subscription_id, py::object credentials, py::object tables) {
  std::vector<TableEntry> entries = table_entries(tables);
  py::object api = network(subscription_id, credentials).attr("route_tables");
  for (const TableEntry& entry : entries) {
    const std::string where = kt::str(entry.name) + " in " + kt::str(entry.rg);
    py::object existing = read_or_none([&] { return api.attr("get")(entry.rg, entry.name); });
    if (existing.is_none()) {
      stage_log.info("  route table " + where + " not found -- nothing to delete");
      continue;
    }
    if (!kt::arm::carries_created_tag(existing)) {
      stage_log.warning("  **Alert** route table " + where + " has no " + kt::arm::kCreatedTag + " tag -- kept");
      continue;
    }
    std::string users = table_users(existing);
    if (!users.empty()) {
      stage_log.error("  **Error** route table " + where + " is still used by subnet(s) " + users + " -- not deleted");
      continue;
    }
    stage_log.info("- Delete route table " + where);
    api.attr("begin_delete")(entry.rg, entry.name).attr("result")();
  }
}

// An IPv4 network as [first, last] addresses.
struct Range {
  uint64_t first;
  uint64_t last;
};

std::vector<Range> v4_ranges(py::handle prefixes) {
  std::vector<Range> out;
  py::object ip_network = self.use("ipaddress").attr("ip_network");
  for (py::handle prefix : kt::arm::list_or_empty(prefixes)) {
    py::object net = ip_network(prefix, py::arg("strict") = false);
    if (net.attr("version").cast<int>() != 4) continue;
    out.push_back({net.attr("network_address").attr("__int__")().cast<uint64_t>(),
                   net.attr("broadcast_address").attr("__int__")().cast<uint64_t>()});
  }
  return out;
}

std::vector<Range> subnet_ranges(py::handle subnets) {
  std::vector<Range> out;
  for (py::handle subnet : subnets) {
    py::object many = subnet.attr("address_prefixes");
    py::list prefixes = many.is_none() || py::len(many) == 0 ? py::list() : py::list(many);
    py::object one = subnet.attr("address_prefix");
    if (prefixes.empty() && !one.is_none()) prefixes.append(one);
    for (const Range& r : v4_ranges(prefixes)) out.push_back(r);
  }
  return out;
}

// The highest free block of the spoke subnet's size, or nothing.
std::optional<std::string> free_block(py::handle vnet, const std::vector<Range>& taken) {
  const uint64_t size = uint64_t(1) << (32 - kSpokeSubnetPrefixLength);
  py::object space = vnet.attr("address_space");
  for (const Range& area : v4_ranges(space.is_none() ? py::object(py::none()) : space.attr("address_prefixes"))) {
    if (area.last - area.first + 1 < size) continue;
    uint64_t start = area.last + 1 - size;  // aligned: areas are networks of at least this size
    while (true) {
      const Range* hit = nullptr;
      for (const Range& t : taken)
        if (t.first <= start + size - 1 && start <= t.last) hit = &t;
      if (hit == nullptr) {
        py::object address = self.use("ipaddress").attr("IPv4Address")(py::int_(start));
        return kt::str(address) + "/" + std::to_string(kSpokeSubnetPrefixLength);
      }
      if (hit->first < area.first + size) break;
      start = (hit->first - size) / size * size;
    }
  }
  return std::nullopt;
}

void create_spoke_subnet(py::object subscription_id, py::object credentials, py::object vnet) {
  py::object rg = kt::arm::id_part(vnet.attr("id"), 4);
  py::object vnet_name = vnet.attr("name");
  py::object api = network(subscription_id, credentials).attr("subnets");
  py::list subnets(api.attr("list")(rg, vnet_name));
  for (py::handle subnet : subnets) {
    // Azure compares names without regard to case: a PUT under our spelling
    // would rewrite a subnet spelt otherwise.
    const std::string name = kt::str(subnet.attr("name"));
    if (kt::arm::same_id(py::str(name), py::str(kSpokeSubnetName))) {
      stage_log.info("  spoke subnet " + name + " found in vnet " + kt::str(vnet_name) + " -- kept");
      return;
    }
  }
  std::optional<std::string> cidr = free_block(vnet, subnet_ranges(subnets));
  if (!cidr) {
    stage_log.error("  **Error** no free /" + std::to_string(kSpokeSubnetPrefixLength) +
                    " in the address space of vnet " + kt::str(vnet_name) + " for the spoke subnet");
    return;
  }
  stage_log.info("- Create spoke subnet " + std::string(kSpokeSubnetName) + " " + *cidr + " in vnet " +
                 kt::str(vnet_name));
  py::object params = models().attr("Subnet")(py::arg("address_prefix") = *cidr);
  api.attr("begin_create_or_update")(rg, vnet_name, kSpokeSubnetName, params).attr("result")();
}

void delete_spoke_subnet(py::object subscription_id, py::object credentials, py::object vnet) {
  py::object rg = kt::arm::id_part(vnet.attr("id"), 4);
  py::object vnet_name = vnet.attr("name");
  py::object api = network(subscription_id, credentials).attr("subnets");
  py::object found = read_or_none([&] { return api.attr("get")(rg, vnet_name, kSpokeSubnetName); });
  if (found.is_none()) {
    stage_log.info("  no spoke subnet " + std::string(kSpokeSubnetName) + " in vnet " + kt::str(vnet_name));
    return;
  }
  stage_log.info("- Delete spoke subnet " + std::string(kSpokeSubnetName) + " in vnet " + kt::str(vnet_name));
  api.attr("begin_delete")(rg, vnet_name, kSpokeSubnetName).attr("result")();
}

void bind_stage(py::module_ m) {
  m.attr("ipaddress") = kt::import("ipaddress");
  py::object error = kt::import("builtins").attr("type")(
      "RouteTableEntryError", py::make_tuple(kt::import("builtins").attr("ValueError")), py::dict());
  error.attr("__module__") = m.attr("__name__");
  error.attr("__doc__") = py::str("An rt.json member that is not a list of route tables of the documented form.");
  m.attr("RouteTableEntryError") = error;
  m.attr("SPOKE_SUBNET_NAME") = py::str(kSpokeSubnetName);
  m.attr("SPOKE_SUBNET_PREFIX_LENGTH") = py::int_(kSpokeSubnetPrefixLength);
  m.def("_check_cred_id", &check_cred_id, py::arg("subscription_id"), py::arg("credentials"));
  m.def("check_route_tables", &check_route_tables, py::arg("tables"),
        "Raises RouteTableEntryError when an rt.json member is not of the documented form.");
  m.def("get_all_vnets", &get_all_vnets, py::arg("subscription_id"), py::arg("credentials"));
  m.def("create_route_tables", &create_route_tables, py::arg("subscription_id"), py::arg("credentials"),
        py::arg("tables"));
  m.def("purge_hop_tables", &purge_hop_tables, py::arg("subscription_id"), py::arg("credentials"),
        py::arg("tables"));
  m.def("create_spoke_subnet", &create_spoke_subnet, py::arg("subscription_id"), py::arg("credentials"),
        py::arg("vnet"));
  m.def("delete_spoke_subnet", &delete_spoke_subnet, py::arg("subscription_id"), py::arg("credentials"),
        py::arg("vnet"));
}

}  // namespace

PYBIND11_MODULE(arm_utils, m) {
  self = kt::Module::init(m);
  m.def("__getattr__", &sdk_name, py::arg("name"));
  bind_credentials(m);
  bind_stage(m);
}
