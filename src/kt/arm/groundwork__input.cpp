#include "groundwork__input.hpp"

#include "cmdinput.hpp"
#include "keycheck.hpp"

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

std::string output_folder(py::handle value, const std::string& where, const kt::Logger& log) {
  if (!py::isinstance<py::str>(value) || kt::str(value).empty())
    stop(log, "**Error** YAML '" + where + "' must name a folder, not " + clipped(value));
  py::object path = kt::import("os").attr("path");
  py::object full = path.attr("realpath")(value);
  if (kt::str(path.attr("dirname")(full)) == kt::str(full))
    stop(log, "**Error** YAML '" + where + "' must name a folder other than the file-system root, not " + clipped(value));
  return kt::str(value);
}

std::string folder_name(py::handle value, const std::string& what, const kt::Logger& log, const char* folder) {
  std::string text = kt::str(value);
  bool ok = !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
            text.find('\0') == std::string::npos;
  if (!ok) stop(log, "**Error** " + what + " cannot name " + folder);
  return text;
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

// The output folder holds the account folders and the log folder, which every
// command makes first: an empty one, or one that is the file-system root,
// would put them at the root, so it is refused before any folder is made.
// Absent, it is left to the command that needs it.
void check_output_folder(const std::string& file, py::handle data) {
  const std::string where = "terraform.terraform_output";
  auto terraform = get(data, "terraform");
  if (!terraform) return;
  auto value = get(*terraform, "terraform_output");
  if (!value) return;
  if (value->is_none() || (py::isinstance<py::str>(*value) && kt::str(*value).empty()))
    refuse_input(file, "needs a folder at " + where + ", not an empty value");
  if (!py::isinstance<py::str>(*value)) refuse_input(file, "needs a folder name at " + where + ", not " + clipped(*value));
  py::object path = kt::import("os").attr("path");
  py::object full = path.attr("realpath")(*value);
  if (kt::str(path.attr("dirname")(full)) == kt::str(full))
    refuse_input(file, "needs a folder at " + where + " other than the file-system root, not " + clipped(*value));
}

// The S3 store's account id is text: YAML reads an unquoted 012345670123 as
// an octal number, which names another account.
void check_s3_account(const std::string& file, py::handle data) {
  auto s3 = get(data, "s3");
  if (!s3) return;
  auto account = get(*s3, "account");
  if (!account || account->is_none() || py::isinstance<py::str>(*account)) return;
  refuse_input(file, "needs s3.account as text: quote it (\"...\"), it was read as " + clipped(*account));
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
  for (const char* section : {"quorvel", "config", "alert", "forerun", "cutover"}) default_section(data, section);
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
  py::object data = kt::read_input_map(
      file, [&] { return self.use("dump_to_dict")(self.use("load_from_yaml")(self.use("Path")(file_path))); });
  auto label = get(data, "label");
  if (!label || !py::isinstance<py::str>(*label)) return data;
  std::string kind = kt::str(*label);
  if (kind != "AZURE" && kind != "SPAN_ADMIN") return data;
  check_ids(file, data, "");
  if (kind == "AZURE") {
    check_output_folder(file, data);
    check_s3_account(file, data);
    azure_defaults(data);
  }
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

const kt::KnownKeys& vwan_keys() {
  static const kt::KnownKeys vwan{"subscription_id", "resource_group", "vhub"};
  return vwan;
}

// The keys of one application of `azure_cred`, whose own names are free.
const kt::KnownKeys& application_keys() {
  static const kt::KnownKeys app{"arm_application_secret_env", "arm_application_secret_data_src",
                                 "arm_application_id", "arm_directory_id", "arm_subscription_id"};
  return app;
}

const kt::KnownKeys& azure_keys() {
  static const kt::KnownKeys known = [] {
    const kt::KnownKeys tag{"key", "value"};
    kt::KnownKeys vnet{"vnet_name", "spoke_gw_name", "transit_gw_name", "spoke_gw_size", "hpe", "max_hpe_performance",
                       "inspection", "domain", "qvl_cidr"};
    vnet.with("spoke_gw_tags", tag, kt::Shape::Tags);
    kt::KnownKeys account{"subscription_id", "account_name", "tf_provider_alias", "hpe", "max_hpe_performance",
                          "onboard_account"};
    account.with("vwan", vwan_keys()).with("vnets", vnet, kt::Shape::Maps);
    kt::KnownKeys terraform{"terraform_output", "account_folder", "tmp_folder_id", "tf_cloud", "module_name",
                            "enable_s3_backend", "azurerm", "module_source", "regenerate_common_tf"};
    terraform.with("quorvel_account", kt::KnownKeys{"account_name"});
    kt::KnownKeys config{"allow_vpc_cidrs", "configure_gw_name", "configure_spoke_advertisement",
                         "enable_spoke_split_cidr", "configure_private_subnet"};
    config.with("subnet_tags", tag, kt::Shape::Tags).with("route_table_tags", tag, kt::Shape::Tags);
    kt::KnownKeys top{"label", "azure_cred"};
    top.with("quorvel", kt::KnownKeys{"controller_ip", "controller_private_ip", "tf_controller_access"})
        .with("terraform", terraform)
        .with("config", config)
        .with("alert", kt::KnownKeys{"check_gateway_existence", "vnet_name_length", "vnet_peering", "vcpu_limit"})
        .with("account_info", account, kt::Shape::Maps)
        .with("forerun", kt::KnownKeys{"default_route_table"})
        .with("cutover", kt::KnownKeys{"transit_peerings", "delete_vnet_lock"})
        // The clean-up command checks the keys of its own section (resources,
        // delete_vnet_lock) when it reads the input; they are not named twice.
        .with("cleanup", kt::KnownKeys())
        // The S3 store of the account folders, read by the AWS common module.
        .with("s3", kt::KnownKeys{"name", "account", "region", "role_name"});
    return top;
  }();
  return known;
}

const kt::KnownKeys& span_admin_keys() {
  static const kt::KnownKeys known = [] {
    kt::KnownKeys entry{"arm_subscription_id", "arm_directory_id", "arm_application_id", "arm_application_secret_env",
                        "vnets"};
    entry.with("vwan", vwan_keys());
    kt::KnownKeys top{"label", "log_output"};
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
  if (kind == "SPAN_ADMIN") return kt::warn_unknown_keys(data, span_admin_keys(), log);
  if (kind != "AZURE") return 0;
  int count = kt::warn_unknown_keys(data, azure_keys(), log);
  auto creds = get(data, "azure_cred");
  if (creds && py::isinstance<py::dict>(*creds))
    for (auto item : py::reinterpret_borrow<py::dict>(*creds))
      count += kt::warn_unknown_keys(item.second, application_keys(), log, "azure_cred." + clipped(item.first));
  return count;
}

}  // namespace kt_arm
