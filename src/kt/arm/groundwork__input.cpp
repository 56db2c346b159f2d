#include "groundwork__input.hpp"

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "cmdinput.hpp"
#include "keycheck.hpp"
#include "shellquote.hpp"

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

// Whether `text` can name one file or folder inside another folder.
bool file_name(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         text.find('\0') == std::string::npos;
}

std::string folder_name(py::handle value, const std::string& what, const kt::Logger& log, const char* folder) {
  std::string text = kt::str(value);
  if (!file_name(text)) stop(log, "**Error** " + what + " cannot name " + folder);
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

const kt::KnownKeys* keys_of(py::handle data);
void check_values(const std::string& file, py::handle data, const kt::KnownKeys& known);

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
      for (const char* key : {"spoke_gw_size", "hpe", "max_hpe_performance", "inspection", "domain", "qvl_cidr"})
        default_key(vnet, key, py::none());
  }
}

// An entry of a SPAN_ADMIN input may leave out its hub: none, as no value.
void span_admin_defaults(py::dict data) {
  auto entries = get(data, "vnet_cidr");
  if (!entries || !py::isinstance<py::list>(*entries)) return;
  for (auto entry : *entries) default_key(entry, "vwan", py::none());
}

}  // namespace

// The folders an input names, as a shell reads them: "~" and "~user" at
// their start name a home folder.
void expand_home(py::handle data) {
  py::object expand = kt::import("os").attr("path").attr("expanduser");
  auto expand_key = [&](py::handle map, const char* key) {
    if (!py::isinstance<py::dict>(map)) return;
    auto value = get(map, key);
    if (value && py::isinstance<py::str>(*value)) map[key] = expand(*value);
  };
  expand_key(data, "log_output");
  if (auto terraform = get(data, "terraform")) expand_key(*terraform, "terraform_output");
}

py::object read_input(const kt::Module& self, py::object file_path) {
  std::string file = kt::str(file_path);
  py::object data = kt::read_input_map(
      file, [&] { return self.use("dump_to_dict")(self.use("load_from_yaml")(self.use("Path")(file_path))); });
  auto label = get(data, "label");
  if (!label || !py::isinstance<py::str>(*label)) return data;
  std::string kind = kt::str(*label);
  if (kind != "AZURE" && kind != "SPAN_ADMIN") return data;
  expand_home(data);
  check_ids(file, data, "");
  if (kind == "AZURE") {
    check_output_folder(file, data);
    check_s3_account(file, data);
  }
  check_values(file, data, *keys_of(data));
  if (kind == "AZURE") azure_defaults(data);
  if (kind == "SPAN_ADMIN") span_admin_defaults(data);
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

// ------------------------------------------------------------ the keys and their shapes

namespace {

using S = kt::Shape;

const kt::KnownKeys& vwan_keys() {
  static const kt::KnownKeys vwan{{"subscription_id", S::Text}, {"resource_group", S::Text}, {"vhub", S::Text}};
  return vwan;
}

// The keys of one application of `azure_cred`, whose own names are free.
const kt::KnownKeys& application_keys() {
  static const kt::KnownKeys app = [] {
    kt::KnownKeys keys{{"arm_application_secret_env", S::Text},
                       {"arm_application_secret_data_src", S::Text},
                       {"arm_application_id", S::Text},
                       {"arm_directory_id", S::Text},
                       {"arm_subscription_id", S::Texts}};
    keys.keys["arm_subscription_id"].filled = true;
    return keys;
  }();
  return app;
}

const kt::KnownKeys& azure_keys() {
  static const kt::KnownKeys known = [] {
    const kt::KnownKeys tag{{"key", S::Text}, {"value", S::Text}};
    kt::KnownKeys vnet{{"vnet_name", S::Text}, {"spoke_gw_name", S::Text}, {"transit_gw_name", S::Text},
                       {"spoke_gw_size", S::Text}, {"hpe", S::Boolean}, {"max_hpe_performance", S::Boolean},
                       {"inspection", S::Boolean}, {"domain", S::Text}, {"qvl_cidr", S::Text}};
    vnet.with("spoke_gw_tags", tag, S::Tags);
    kt::KnownKeys account{{"subscription_id", S::Text},  {"account_name", S::Text},
                          {"tf_provider_alias", S::Text}, {"hpe", S::Boolean},
                          {"max_hpe_performance", S::Boolean}, {"onboard_account", S::Boolean}};
    account.with("vwan", vwan_keys(), S::Map).with("vnets", vnet, S::Maps);
    account.keys["vnets"].filled = true;
    kt::KnownKeys azurerm{{"alias", S::Text}, {"account_name", S::Text}, {"arm_subscription_id", S::Text},
                          {"arm_application_secret_env", S::Text}, {"arm_application_id", S::Text},
                          {"arm_directory_id", S::Text}};
    kt::KnownKeys terraform{{"terraform_output", S::Text}, {"account_folder", S::Text}, {"tmp_folder_id", S::Text},
                            {"tf_cloud", S::Any}, {"module_name", S::Text}, {"enable_s3_backend", S::Boolean},
                            {"module_source", S::Text}, {"regenerate_common_tf", S::Boolean}};
    terraform.with("quorvel_account", kt::KnownKeys{{"account_name", S::Text}}, S::Map)
        .with("azurerm", azurerm, S::Maps);
    kt::KnownKeys config{{"allow_vpc_cidrs", S::Texts}, {"configure_gw_name", S::Boolean},
                         {"configure_spoke_advertisement", S::Boolean}, {"enable_spoke_split_cidr", S::Boolean},
                         {"configure_private_subnet", S::Boolean}};
    config.keys["allow_vpc_cidrs"].filled = true;
    config.with("subnet_tags", tag, S::Tags).with("route_table_tags", tag, S::Tags);
    kt::KnownKeys transit_peerings;
    transit_peerings.of_each(kt::KnownKeys(), S::Text);
    kt::KnownKeys cleanup{{"resources", S::Texts}, {"delete_vnet_lock", S::Boolean}};
    cleanup.keys["resources"].words = {"PEERING", "VNG_ER"};
    kt::KnownKeys creds;
    creds.of_each(application_keys(), S::Map);
    kt::KnownKeys top{{"label", S::Text}};
    top.with("quorvel",
             kt::KnownKeys{{"controller_ip", S::Text}, {"controller_private_ip", S::Text},
                           {"tf_controller_access", S::Map}},
             S::Map)
        .with("terraform", terraform, S::Map)
        .with("config", config, S::Map)
        .with("alert",
              kt::KnownKeys{{"check_gateway_existence", S::Boolean}, {"vnet_name_length", S::Number},
                            {"vnet_peering", S::Boolean}, {"vcpu_limit", S::Boolean}},
              S::Map)
        .with("azure_cred", creds, S::Map)
        .with("account_info", account, S::Maps)
        .with("forerun", kt::KnownKeys{{"default_route_table", S::Text}}, S::Map)
        .with("cutover", kt::KnownKeys{{"delete_vnet_lock", S::Boolean}}.with("transit_peerings", transit_peerings, S::Map),
              S::Map)
        .with("cleanup", cleanup, S::Map)
        // The S3 store of the account folders, read by the AWS common module.
        .with("s3", kt::KnownKeys{{"name", S::Text}, {"account", S::Text}, {"region", S::Text}, {"role_name", S::Text}},
              S::Map);
    top.keys["account_info"].filled = true;
    return top;
  }();
  return known;
}

const kt::KnownKeys& span_admin_keys() {
  static const kt::KnownKeys known = [] {
    kt::KnownKeys vnets;
    vnets.of_each(kt::KnownKeys(), S::Text);
    kt::KnownKeys entry{{"arm_subscription_id", S::Text}, {"arm_directory_id", S::Text},
                        {"arm_application_id", S::Text}, {"arm_application_secret_env", S::Text}};
    entry.with("vwan", vwan_keys(), S::Map).with("vnets", vnets, S::Map);
    entry.keys["vnets"].filled = true;
    kt::KnownKeys top{{"label", S::Text}, {"log_output", S::Text}};
    top.with("vnet_cidr", entry, S::Maps);
    top.keys["vnet_cidr"].filled = true;
    return top;
  }();
  return known;
}

const kt::KnownKeys* keys_of(py::handle data) {
  auto label = get(data, "label");
  if (!label || !py::isinstance<py::str>(*label)) return nullptr;
  std::string kind = kt::str(*label);
  if (kind == "AZURE") return &azure_keys();
  if (kind == "SPAN_ADMIN") return &span_admin_keys();
  return nullptr;
}

// ------------------------------------------------------------ the check before any change

// Null, or an empty text where a text belongs, counts as not given: the key
// is taken out, so that the key's default applies (and a required key is
// missing) as when it is left out.
void drop_unset(py::handle value, const kt::KnownKeys& node) {
  if (py::isinstance<py::list>(value)) {
    for (auto entry : value) drop_unset(entry, node);
    return;
  }
  if (node.open || !py::isinstance<py::dict>(value)) return;
  py::dict map = py::reinterpret_borrow<py::dict>(value);
  py::list unset;
  for (auto item : map) {
    auto it = node.keys.find(kt::str(item.first));
    const kt::KnownKeys* inner = it != node.keys.end() ? &it->second : node.each.get();
    if (inner == nullptr) continue;
    const bool text = inner->shape == S::Text || inner->shape == S::Texts;
    if (item.second.is_none() || (text && py::isinstance<py::str>(item.second) && kt::str(item.second).empty()))
      unset.append(item.first);
    else
      drop_unset(item.second, *inner);
  }
  for (auto key : unset) map.attr("pop")(key);
}

std::string text_or_empty(py::handle map, const char* key) {
  auto value = get(map, key);
  return value && py::isinstance<py::str>(*value) ? kt::str(*value) : std::string();
}

std::string lower(const std::string& text) { return kt::str(py::str(text).attr("lower")()); }

using Say = std::function<void(const std::string&)>;

// What must be unique (a subscription, a VNet of a subscription, an account
// folder) and what becomes a name in a file (the Terraform provider alias of
// the association blocks, a VNet's file, an account folder), for every
// entry of account_info. One line each; returns how many.
int check_accounts(py::handle data, const Say& say) {
  auto accounts = get(data, "account_info");
  if (!accounts || !py::isinstance<py::list>(*accounts)) return 0;
  auto terraform = get(data, "terraform");
  const bool by_name = terraform && lower(text_or_empty(*terraform, "account_folder")) == "name";
  int problems = 0;
  auto problem = [&](const std::string& line) {
    ++problems;
    say("  **Error** " + line);
  };
  std::map<std::string, std::string> subscriptions, folders;  // lower-case id or folder -> first place
  size_t i = 0;
  for (auto account : *accounts) {
    const std::string where = "account_info[" + std::to_string(i++) + "]";
    if (!py::isinstance<py::dict>(account)) continue;
    const std::string sub = text_or_empty(account, "subscription_id");
    if (!sub.empty()) {
      auto [first, fresh] = subscriptions.emplace(lower(sub), where);
      if (!fresh)
        problem(where + ".subscription_id repeats subscription " + sub + " of " + first->second +
                ": give each subscription once, with all its VNets in one entry");
    }
    // The provider alias of the account's association blocks.
    const char* alias_key = has(account, "tf_provider_alias") ? "tf_provider_alias" : "account_name";
    auto alias = get(account, alias_key);
    if (alias && py::isinstance<py::str>(*alias) && !kt::is_tf_identifier(kt::str(*alias)))
      problem(where + "." + alias_key +
              " takes a Terraform name (the provider alias of the association blocks: a letter or _ first, then "
              "letters, digits, _ or -), got a text: " + clipped(*alias));
    if (by_name) {
      auto name = get(account, "account_name");
      if (!name || !py::isinstance<py::str>(*name)) {
        if (!name) problem(where + " has no account_name, which names its folder (terraform.account_folder: name)");
      } else if (!file_name(kt::str(*name))) {
        problem(where + ".account_name takes a folder name (terraform.account_folder: name; no /, not . or ..), "
                "got a text: " + clipped(*name));
      } else {
        auto [first, fresh] = folders.emplace(kt::str(*name), where);
        if (!fresh)
          problem(where + ".account_name names the folder of " + first->second +
                  " too (terraform.account_folder: name): give each account its own account_name");
      }
    }
    auto vnets = get(account, "vnets");
    if (!vnets || !py::isinstance<py::list>(*vnets)) continue;
    std::map<std::string, std::string> names;  // lower-case VNet name -> first place
    size_t j = 0;
    for (auto vnet : *vnets) {
      const std::string at = where + ".vnets[" + std::to_string(j++) + "]";
      const std::string name = text_or_empty(vnet, "vnet_name");
      if (name.empty()) continue;
      if (!file_name(name)) {
        problem(at + ".vnet_name takes a VNet name (it names the VNet's file <vnet_name>.tf: no /, not . or ..), "
                "got a text: " + clipped(py::str(name)));
        continue;
      }
      auto [first, fresh] = names.emplace(lower(name), at);
      if (!fresh) problem(at + ".vnet_name repeats vnet " + name + " of " + first->second + ": list each VNet once");
    }
  }
  return problems;
}

// The keys each application of azure_cred must give, and a credential for
// every subscription the accounts name (their own, and their virtual hub's):
// an application that lists it, or the default application quorvel. One line
// each; returns how many.
int check_credentials(py::handle data, const Say& say) {
  auto creds = get(data, "azure_cred");
  if (!creds || !py::isinstance<py::dict>(*creds)) return 0;
  int problems = 0;
  std::set<std::string> listed;
  for (auto item : py::reinterpret_borrow<py::dict>(*creds)) {
    if (!py::isinstance<py::dict>(item.second)) continue;
    const std::string name = kt::str(item.first);
    std::vector<const char*> keys{"arm_application_secret_env", "arm_application_id", "arm_directory_id"};
    if (name != "quorvel") keys.push_back("arm_subscription_id");
    for (const char* key : keys) {
      if (has(item.second, key)) continue;
      ++problems;
      say("  **Error** azure_cred." + clipped(item.first) + "." + key +
          " is missing: an application gives arm_application_secret_env, arm_application_id and arm_directory_id, "
          "and each but the default application quorvel its arm_subscription_id list");
    }
    auto subs = get(item.second, "arm_subscription_id");
    if (subs && py::isinstance<py::list>(*subs))
      for (auto sub : *subs) listed.insert(kt::str(sub));
  }
  if (has(*creds, "quorvel")) return problems;
  auto accounts = get(data, "account_info");
  if (!accounts || !py::isinstance<py::list>(*accounts)) return problems;
  auto need = [&](py::handle map, const std::string& where) {
    const std::string sub = text_or_empty(map, "subscription_id");
    if (sub.empty() || listed.count(sub)) return;
    ++problems;
    say("  **Error** " + where + ".subscription_id names subscription " + sub +
        ", which no application of azure_cred lists in its arm_subscription_id, and there is no default application "
        "azure_cred.quorvel");
  };
  size_t i = 0;
  for (auto account : *accounts) {
    const std::string where = "account_info[" + std::to_string(i++) + "]";
    need(account, where);
    auto vwan = get(account, "vwan");
    if (vwan && py::isinstance<py::dict>(*vwan) && py::len(*vwan) > 0) need(*vwan, where + ".vwan");
  }
  return problems;
}

// Every value of an AZURE or SPAN_ADMIN input against the shape its key
// takes, and the account checks above, before anything reads the input: one
// line each, then the end of the run.
void check_values(const std::string& file, py::handle data, const kt::KnownKeys& known) {
  drop_unset(data, known);
  Say say = [](const std::string& line) { kt::print(line); };
  int problems = kt::check_shapes(data, known, say);
  if (&known == &azure_keys()) problems += check_accounts(data, say) + check_credentials(data, say);
  if (problems > 0)
    refuse_input(file, "holds values that kt cannot read as meant (named above): correct them and run again; "
                       "nothing was changed");
}

}  // namespace

// ------------------------------------------------------------ keys no command reads

int warn_unknown_keys(py::object data, const kt::Logger& log) {
  const kt::KnownKeys* known = keys_of(data);
  return known ? kt::warn_unknown_keys(data, *known, log) : 0;
}

py::object known_keys(const std::string& label) {
  if (label == "AZURE") return kt::describe_known_keys(azure_keys());
  if (label == "SPAN_ADMIN") return kt::describe_known_keys(span_admin_keys());
  return py::none();
}

}  // namespace kt_arm
