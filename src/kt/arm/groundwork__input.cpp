#include "groundwork__input.hpp"

#include <map>

namespace kt_arm {

bool has(py::handle map, const char* key) {
  return py::isinstance<py::dict>(map) && py::reinterpret_borrow<py::dict>(map).contains(key);
}

std::optional<py::object> get(py::handle map, const char* key) {
  if (!has(map, key)) return std::nullopt;
  return py::reinterpret_borrow<py::object>(map)[key];
}

std::string clipped(py::handle value) {
  const size_t limit = 60;
  std::string text = kt::str(value);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.size() > limit) text = text.substr(0, limit) + "... (" + std::to_string(text.size()) + " characters)";
  return text;
}

void stop(const kt::Logger& log, const std::string& message) {
  log.error(message);
  kt::exit(1);
}

py::object required(py::handle map, std::initializer_list<const char*> keys, const kt::Logger& log) {
  py::object cur = py::reinterpret_borrow<py::object>(map);
  std::string where;
  for (const char* key : keys) {
    if (!has(cur, key)) stop(log, "**Error** YAML missing '" + where + key + "'");
    cur = cur[key];
    where += std::string(key) + ".";
  }
  return cur;
}

namespace {

// Refusals while the input is read: logging is not installed yet, so the one
// line goes to standard output.
[[noreturn]] void refuse_input(const std::string& file, const std::string& why) {
  kt::print("**Error** YAML File " + file + " " + why);
  kt::exit(1);
}

// Keys whose values are ids: YAML reads an unquoted all-digit id as a number
// (dropping leading zeros, or as octal), which would name another subscription
// or application, so such a value is refused.
const char* const kIdKeys[] = {"subscription_id", "arm_subscription_id", "arm_application_id", "arm_directory_id"};

bool is_number(py::handle value) {
  return (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) && !py::isinstance<py::bool_>(value);
}

void check_ids(const std::string& file, py::handle value, const std::string& where) {
  if (py::isinstance<py::list>(value)) {
    size_t i = 0;
    for (auto item : value) check_ids(file, item, where + "[" + std::to_string(i++) + "]");
    return;
  }
  if (!py::isinstance<py::dict>(value)) return;
  for (auto item : py::reinterpret_borrow<py::dict>(value)) {
    std::string key = kt::str(item.first);
    std::string path = where.empty() ? key : where + "." + key;
    bool id_key = false;
    for (const char* k : kIdKeys) id_key = id_key || key == k;
    if (!id_key) {
      check_ids(file, item.second, path);
      continue;
    }
    auto refuse_number = [&](py::handle v, const std::string& at) {
      if (is_number(v))
        refuse_input(file, "needs " + at + " as text: quote it (\"...\"), it was read as " + clipped(v));
    };
    if (py::isinstance<py::list>(item.second)) {
      size_t i = 0;
      for (auto v : item.second) refuse_number(v, path + "[" + std::to_string(i++) + "]");
    } else {
      refuse_number(item.second, path);
    }
  }
}

// Sets map[key] to `value` when the map lacks the key.
void default_key(py::handle map, const char* key, py::object value) {
  if (py::isinstance<py::dict>(map) && !has(map, key)) py::reinterpret_borrow<py::dict>(map)[key] = value;
}

// A section that the readers take as a map: absent or empty reads as {}.
void default_section(py::dict data, const char* key) {
  if (!data.contains(key) || data[key].is_none()) data[key] = py::dict();
}

// The keys an operator may leave out of an Azure input: optional settings
// read without a fallback get their "not given" value.
void azure_defaults(py::dict data) {
  for (const char* section : {"quorvel", "config", "alert"}) default_section(data, section);
  default_key(data["quorvel"], "tf_controller_access", py::none());
  default_key(data["alert"], "check_gateway_existence", py::bool_(false));
  if (auto terraform = get(data, "terraform")) {
    default_key(*terraform, "tmp_folder_id", py::none());
    default_key(*terraform, "tf_cloud", py::none());
    default_key(*terraform, "module_name", py::none());
  }
  auto accounts = get(data, "account_info");
  if (!accounts || !py::isinstance<py::list>(*accounts)) return;
  for (auto account : *accounts) {
    for (const char* key : {"vwan", "hpe", "max_hpe_performance"}) default_key(account, key, py::none());
    auto vnets = get(account, "vnets");
    if (!vnets || !py::isinstance<py::list>(*vnets)) continue;
    for (auto vnet : *vnets)
      for (const char* key : {"spoke_gw_size", "hpe", "max_hpe_performance", "inspection", "domain"})
        default_key(vnet, key, py::none());
  }
}

}  // namespace

py::object read_input(const kt::Module& self, py::object file_path) {
  std::string file = kt::str(file_path);
  py::object data;
  try {
    data = self.use("dump_to_dict")(self.use("load_from_yaml")(self.use("Path")(file_path)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(self.use("YAMLError"))) throw;
    refuse_input(file, "cannot be read: " + clipped(e.value()));
  }
  auto label = get(data, "label");
  if (!label || !py::isinstance<py::str>(*label)) return data;
  std::string kind = kt::str(*label);
  if (kind != "AZURE" && kind != "SPAN_ADMIN") return data;
  check_ids(file, data, "");
  if (kind == "AZURE") azure_defaults(data);
  return data;
}

py::list span_admin_entries(py::object data, const kt::Logger& log) {
  py::object entries = required(data, {"vnet_cidr"}, log);
  if (!py::isinstance<py::list>(entries)) stop(log, "**Error** YAML 'vnet_cidr' must be a list of subscription entries");
  py::list list = entries;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string where = "vnet_cidr[" + std::to_string(i) + "]";
    for (const char* key :
         {"arm_subscription_id", "arm_application_secret_env", "arm_application_id", "arm_directory_id"})
      if (!has(list[i], key)) stop(log, "**Error** YAML " + where + " missing '" + key + "'");
  }
  return list;
}

// ------------------------------------------------------------ keys no command reads

namespace {

// The keys a map may hold. `open`: the value is not looked into. `any_key`:
// every key is allowed and its value is checked against `each`.
struct Known {
  std::map<std::string, Known> keys;
  bool open = true;
  const Known* each = nullptr;

  Known() = default;
  Known(std::initializer_list<const char*> plain) : open(false) {
    for (const char* key : plain) keys.emplace(key, Known());
  }
  Known& with(const char* key, Known inner) {
    open = false;
    keys[key] = std::move(inner);
    return *this;
  }
};

std::string close_key(const std::string& key, const Known& known) {
  py::list candidates;
  for (const auto& entry : known.keys) candidates.append(py::str(entry.first));
  py::list found = kt::import("difflib").attr("get_close_matches")(key, candidates, py::arg("n") = 1,
                                                                     py::arg("cutoff") = 0.75);
  return found.empty() ? std::string() : kt::str(found[0]);
}

int walk(py::handle value, const Known& known, const kt::Logger& log, const std::string& where) {
  if (known.open && !known.each) return 0;
  int count = 0;
  if (py::isinstance<py::list>(value)) {
    size_t i = 0;
    for (auto item : value) count += walk(item, known, log, where + "[" + std::to_string(i++) + "]");
    return count;
  }
  if (!py::isinstance<py::dict>(value)) return 0;
  for (auto item : py::reinterpret_borrow<py::dict>(value)) {
    std::string key = clipped(item.first);
    std::string path = where.empty() ? key : where + "." + key;
    if (known.each) {
      count += walk(item.second, *known.each, log, path);
      continue;
    }
    auto it = known.keys.find(kt::str(item.first));
    if (it != known.keys.end()) {
      count += walk(item.second, it->second, log, path);
      continue;
    }
    ++count;
    std::string near = close_key(kt::str(item.first), known);
    log.warning("  **Warning** unknown key " + path + " is not read" +
                (near.empty() ? std::string() : ", did you mean " + near + "?"));
  }
  return count;
}

const Known& vwan_keys() {
  static const Known vwan{"subscription_id", "resource_group", "vhub"};
  return vwan;
}

const Known& azure_keys() {
  static const Known known = [] {
    static const Known app{"arm_application_secret_env", "arm_application_secret_data_src", "arm_application_id",
                           "arm_directory_id", "arm_subscription_id"};
    Known creds;
    creds.open = false;
    creds.each = &app;
    Known vnet{"vnet_name", "spoke_gw_name", "transit_gw_name", "spoke_gw_size", "hpe", "max_hpe_performance",
               "inspection", "domain", "qvl_cidr"};
    vnet.with("spoke_gw_tags", Known{"key", "value"});
    Known account{"subscription_id", "account_name", "tf_provider_alias", "hpe", "max_hpe_performance",
                  "onboard_account"};
    account.with("vwan", vwan_keys()).with("vnets", vnet);
    Known terraform{"terraform_output", "account_folder", "tmp_folder_id", "tf_cloud", "module_name",
                    "enable_s3_backend", "azurerm", "module_source", "regenerate_common_tf"};
    terraform.with("quorvel_account", Known{"account_name"});
    Known config{"allow_vpc_cidrs", "configure_gw_name", "configure_spoke_advertisement", "enable_spoke_split_cidr",
                 "configure_private_subnet"};
    config.with("subnet_tags", Known{"key", "value"}).with("route_table_tags", Known{"key", "value"});
    Known top{"label"};
    top.with("quorvel", Known{"controller_ip", "controller_private_ip", "tf_controller_access"})
        .with("terraform", terraform)
        .with("config", config)
        .with("alert", Known{"check_gateway_existence", "vnet_name_length", "vnet_peering", "vcpu_limit"})
        .with("azure_cred", creds)
        .with("account_info", account)
        .with("forerun", Known{"default_route_table"})
        .with("cutover", Known{"transit_peerings", "delete_vnet_lock"})
        .with("cleanup", Known{"resources", "delete_vnet_lock"})
        // The S3 store of the account folders, read by the AWS common module.
        .with("s3", Known{"name", "account", "region", "role_name"});
    return top;
  }();
  return known;
}

const Known& span_admin_keys() {
  static const Known known = [] {
    Known entry{"arm_subscription_id", "arm_directory_id", "arm_application_id", "arm_application_secret_env",
                "vnets"};
    entry.with("vwan", vwan_keys());
    Known top{"label", "log_output"};
    top.with("vnet_cidr", entry);
    return top;
  }();
  return known;
}

}  // namespace

int warn_unknown_keys(py::object data, const kt::Logger& log) {
  auto label = get(data, "label");
  if (!label || !py::isinstance<py::str>(*label)) return 0;
  std::string kind = kt::str(*label);
  if (kind == "AZURE") return walk(data, azure_keys(), log, "");
  if (kind == "SPAN_ADMIN") return walk(data, span_admin_keys(), log, "");
  return 0;
}

}  // namespace kt_arm
