// The AWS common class: the cross-cloud operations of kt.Keelbase.Common plus
// the AWS hooks and readers: the input file, the option readers of the run,
// the account and the VPC, access to an account through its role, the S3
// store's settings, the log banners and the per-VPC resource log.
#include "logbanner.hpp"
#include "keycheck.hpp"
#include "ktpy.hpp"

namespace {

kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

const char* const kDefaultModuleName = "module_aws_brownfield_spoke_vpc";
const char* const kSessionName = "kt-migration";

// ------------------------------------------------------------ map access

bool has(py::handle map, const char* key) {
  return py::isinstance<py::dict>(map) && py::reinterpret_borrow<py::dict>(map).contains(key);
}

// map[key] when the map holds the key, else nothing.
std::optional<py::object> get(py::handle map, const char* key) {
  if (!has(map, key)) return std::nullopt;
  return py::reinterpret_borrow<py::object>(map)[key];
}

// map[k1][k2]... when every level is a map holding the key, else nothing.
std::optional<py::object> get_path(py::handle map, std::initializer_list<const char*> keys) {
  py::object cur = py::reinterpret_borrow<py::object>(map);
  for (const char* k : keys) {
    auto next = get(cur, k);
    if (!next) return std::nullopt;
    cur = *next;
  }
  return cur;
}

py::object value_or(std::optional<py::object> v, py::object fallback) { return v ? *v : fallback; }

// The text form of an id the input may give as a number (an account id).
py::object id_text(py::handle value) { return value.is_none() ? py::none() : py::object(py::str(value)); }

// A boolean option: a present value that is not a boolean is reported by the
// base validator and kept as given.
py::object bool_option(py::object cls, const char* scope, const char* key, std::optional<py::object> value,
                       py::object fallback) {
  if (!value) return fallback;
  cls.attr("validateBoolean")(scope, key, *value);
  return *value;
}

// ------------------------------------------------------------ input file

// Stops the run with a one-line message on standard output: logging is not
// installed while the input is read.
[[noreturn]] void refuse_input(const std::string& file, const std::string& why) {
  kt::print("**Error** YAML File " + file + " " + why);
  kt::exit(1);
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

using kt::clipped;

const kt::KnownKeys& known_keys();

// What the first key named `key` of the known keys takes, as a line names it.
std::string takes(const char* key, const kt::KnownKeys& node = known_keys()) {
  for (const auto& [name, inner] : node.keys) {
    if (name == key) return kt::takes_text(inner.shape);
    std::string found = takes(key, inner);
    if (!found.empty()) return found;
  }
  return std::string();
}

// What a value is, and the value, as a refusal names them.
std::string got(py::handle value) {
  if (value.is_none()) return "null";
  if (py::isinstance<py::str>(value) && py::len(value) == 0) return "an empty text";
  return kt::kind_of(value) + ": " + clipped(value);
}

// A key that must be given: an empty value (null) is not given either.
void require(const std::string& file, py::handle map, const char* key, const std::string& where) {
  if (!has(map, key)) refuse_input(file, "misses " + where + key);
  if (py::reinterpret_borrow<py::dict>(map)[key].is_none())
    refuse_input(file, "needs " + takes(key) + " at " + where + key + ", got null");
}

// A list that must hold at least one entry: an empty one would have the
// command do nothing, or (`vpcs`) take everything.
void require_list(const std::string& file, py::handle map, const char* key, const std::string& where,
                  const std::string& remedy = "") {
  require(file, map, key, where);
  py::object value = py::reinterpret_borrow<py::object>(map)[key];
  if (!py::isinstance<py::list>(value)) refuse_input(file, "needs a list at " + where + key + ", got " + got(value));
  if (py::len(value) == 0)
    refuse_input(file, "needs at least one entry at " + where + key + ", got an empty list" + remedy);
}

void require_map(const std::string& file, py::handle value, const std::string& where) {
  if (!py::isinstance<py::dict>(value)) refuse_input(file, "needs a map at " + where + ", got " + got(value));
}

// A region name (us-east-1) also names the account's provider aliases and
// files: lower-case letters, digits and "-" only.
void require_region(const std::string& file, py::handle region, const std::string& where) {
  std::string text = kt::str(region);
  bool ok = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  if (!ok) refuse_input(file, "needs a region name at " + where + ", not " + clipped(region));
}

// A value that must stay text as written (a version, an account id): YAML
// reads an unquoted 2.20 as the number 2.2 and an unquoted 012345670123 as
// an octal number, so a value read as a number is refused.
void require_text(const std::string& file, py::handle map, const char* key, const std::string& where) {
  if (!has(map, key)) return;
  py::object value = py::reinterpret_borrow<py::dict>(map)[key];
  if (value.is_none() || py::isinstance<py::str>(value)) return;
  refuse_input(file, "needs " + where + key + " as text: quote it (\"...\"), it was read as " + clipped(value));
}

// An account id is twelve digits, quoted. YAML reads an unquoted id as a
// number, which drops leading zeros (or reads it as octal): such an id would
// name another account's role, so any id read as a number is refused.
void require_account_id(const std::string& file, py::handle account, const std::string& where) {
  require_text(file, account, "account_id", where + ".");
  py::object id = py::reinterpret_borrow<py::object>(account)["account_id"];
  std::string text = kt::str(id);
  bool digits = text.size() == 12 && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits)
    refuse_input(file, "needs a twelve-digit account id at " + where + ".account_id (quote it), not " + clipped(id));
}

// The output folder holds the account folders and the log folder: an empty
// one, or one that is the file-system root, would put them at the root.
void require_output_folder(const std::string& file, py::handle value) {
  const std::string where = "terraform.terraform_output";
  if (value.is_none() || kt::str(value).empty())
    refuse_input(file, "needs a folder at " + where + ", not an empty value");
  if (!py::isinstance<py::str>(value)) refuse_input(file, "needs a folder name at " + where + ", not " + clipped(value));
  py::object path = self.use("os").attr("path");
  py::object full = path.attr("realpath")(value);
  if (kt::str(path.attr("dirname")(full)) == kt::str(full))
    refuse_input(file, "needs a folder at " + where + " other than the file-system root, not " + clipped(value));
}

// The keys that the AWS commands read without a fallback. The Terraform output
// of a full run needs the controller settings, the provider version and the
// gateway size of each account as well.
void check_input(const std::string& file, py::object data, bool discovery_only) {
  require_map(file, data, "the top level");
  require(file, data, "terraform", "");
  require_map(file, data["terraform"], "terraform");
  // Given empty, the output folder is named by the folder check.
  if (!has(data["terraform"], "terraform_output")) refuse_input(file, "misses terraform.terraform_output");
  require_output_folder(file, data["terraform"]["terraform_output"]);
  require_text(file, data["terraform"], "quorvel_provider", "terraform.");
  if (has(data, "s3") && !data["s3"].is_none()) {
    require_map(file, data["s3"], "s3");
    require_text(file, data["s3"], "account", "s3.");
  }
  require_list(file, data, "account_info", "");
  py::list accounts = data["account_info"];
  for (size_t i = 0; i < accounts.size(); ++i) {
    std::string where = "account_info[" + std::to_string(i) + "]";
    py::object account = accounts[i];
    require_map(file, account, where);
    require(file, account, "account_id", where + ".");
    require_account_id(file, account, where);
    require(file, account, "role_name", where + ".");
    require_list(file, account, "regions", where + ".");
    if (!discovery_only) require(file, account, "spoke_gw_size", where + ".");
    py::list regions = account["regions"];
    for (size_t r = 0; r < regions.size(); ++r) {
      std::string rwhere = where + ".regions[" + std::to_string(r) + "]";
      require_map(file, regions[r], rwhere);
      require(file, regions[r], "region", rwhere + ".");
      require_region(file, regions[r]["region"], rwhere + ".region");
      // The listed VPCs: each an id, or a map holding `vpc_id`. Not given:
      // every VPC.
      py::object vpcs = py::object(regions[r]).attr("get")("vpcs");
      if (vpcs.is_none()) continue;
      if (py::isinstance<py::str>(vpcs)) {  // one id: a list of one
        vpcs = py::list(py::make_tuple(vpcs));
        py::object entry = regions[r];
        entry["vpcs"] = vpcs;
      }
      require_list(file, regions[r], "vpcs", rwhere + ".",
                   ": list the VPCs, or leave the key out for every VPC of the region");
      py::list listed = vpcs;
      for (size_t v = 0; v < listed.size(); ++v) {
        if (py::isinstance<py::str>(listed[v])) continue;
        std::string vwhere = rwhere + ".vpcs[" + std::to_string(v) + "]";
        require_map(file, listed[v], vwhere);
        require(file, listed[v], "vpc_id", vwhere + ".");
      }
    }
  }
  if (discovery_only) return;
  require(file, data["terraform"], "quorvel_provider", "terraform.");
  require(file, data, "quorvel", "");
  require_map(file, data["quorvel"], "quorvel");
  for (const char* key : {"controller_ip", "controller_account", "ctrl_role_app", "ctrl_role_ec2",
                          "gateway_role_app", "gateway_role_ec2"})
    require(file, data["quorvel"], key, "quorvel.");
}

// Takes out every known key given an empty value (null): it counts as not
// given, so each reader sees it as such and takes its default.
void drop_nulls(py::handle value, const kt::KnownKeys& node) {
  if (node.open) return;
  if (py::isinstance<py::list>(value)) {
    for (auto entry : value) drop_nulls(entry, node);
    return;
  }
  if (!py::isinstance<py::dict>(value)) return;
  py::dict map = py::reinterpret_borrow<py::dict>(value);
  for (const auto& [key, inner] : node.keys) {
    if (!map.contains(key)) continue;
    py::object given = map[key.c_str()];
    if (given.is_none())
      PyDict_DelItemString(map.ptr(), key.c_str());
    else
      drop_nulls(given, inner);
  }
}

// Reads the AWS input file into one nested map. An unreadable file, a text that
// is not YAML or an input without the keys the run reads (or with one of them
// empty) stops the process with status 1. The mode is kept for the VPC reader: a discovery-only run needs no
// Quorvel CIDR. Missing `alert.check_gateway_existence` reads as false.
py::object convert_yaml_to_json(py::object cls, py::object file_path, bool discovery_only) {
  std::string file = kt::str(file_path);
  py::object data;
  try {
    data = self.use("dump_to_dict")(self.use("load_from_yaml")(self.use("Path")(file_path)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(self.use("YAMLError"))) throw;
    refuse_input(file, "cannot be read: " + one_line(kt::str(e.value())));
  }
  check_input(file, data, discovery_only);
  drop_nulls(data, known_keys());
  if (!has(data, "alert") || data["alert"].is_none()) data["alert"] = py::dict();
  require_map(file, data["alert"], "alert");
  py::dict alert = data["alert"];
  if (!alert.contains("check_gateway_existence")) alert["check_gateway_existence"] = py::bool_(false);
  cls.attr("DiscoveryOnly") = py::bool_(discovery_only);
  return data;
}

// ------------------------------------------------------------ keys of the input

// Every text of the input names or gives something: an empty one is refused.
// A tag's value may be empty.
void fill_texts(kt::KnownKeys& node) {
  for (auto& [key, inner] : node.keys) {
    inner.no_empty_text = (inner.shape == kt::Shape::Text || inner.shape == kt::Shape::Texts) && key != "value";
    fill_texts(inner);
  }
}

// Every key the AWS commands read, at its place in the input, with what it
// takes.
const kt::KnownKeys& known_keys() {
  using S = kt::Shape;
  static const kt::KnownKeys known = [] {
    const kt::KnownKeys tag{{"key", S::Text}, {"value", S::Text}};
    kt::KnownKeys vpc{{"vpc_id", S::Text},           {"qvl_cidr", S::Text},
                      {"gw_zones", S::Texts},        {"import_resources", S::Boolean},
                      {"add_vpc_cidr", S::Boolean},  {"enable_spoke_egress", S::Boolean},
                      {"spoke_gw_name", S::Text},    {"transit_gw_name", S::Text},
                      {"hpe", S::Boolean},           {"max_hpe_performance", S::Boolean},
                      {"domain", S::Text}};
    kt::KnownKeys region{{"region", S::Text}, {"diy_tgw_id", S::Text}};
    region.with("vpcs", vpc, S::MapsOrTexts);
    // Without `vpcs` a region stands for every VPC of it: a key of the entry
    // kt does not read may be the list meant.
    region.unread_stops = "a region entry holds region, diy_tgw_id and vpcs only, and without vpcs it stands for "
                          "every VPC of the region";
    kt::KnownKeys account{{"account_id", S::Text},          {"role_name", S::Text},
                          {"spoke_gw_size", S::Text},       {"onboard_account", S::Boolean},
                          {"tf_controller_access", S::Map}, {"tf_cloud", S::Any},
                          {"filter_cidrs", S::Texts},       {"import_resources", S::Boolean},
                          {"add_vpc_cidr", S::Boolean},     {"enable_spoke_egress", S::Boolean},
                          {"hpe", S::Boolean},              {"max_hpe_performance", S::Boolean}};
    account.with("regions", region, S::Maps);
    kt::KnownKeys config{{"allow_vpc_cidrs", S::Texts}, {"filter_tgw_attachment_subnet", S::Boolean}};
    config.with("subnet_tags", tag, S::Tags).with("route_table_tags", tag, S::Tags);
    kt::KnownKeys top{{"label", S::Text}, {"cleanup", S::Map}};
    top.with("terraform",
             kt::KnownKeys{{"terraform_output", S::Text}, {"quorvel_provider", S::Text}, {"module_name", S::Text},
                           {"module_source", S::Text}, {"terraform_template", S::Text}, {"tmp_folder_id", S::Text},
                           {"enable_s3_backend", S::Boolean}, {"tf_cloud", S::Any},
                           {"regenerate_common_tf", S::Boolean}},
             S::Map)
        .with("quorvel",
              kt::KnownKeys{{"controller_ip", S::Text}, {"controller_account", S::Text}, {"ctrl_role_app", S::Text},
                            {"ctrl_role_ec2", S::Text}, {"gateway_role_app", S::Text},
                            {"gateway_role_ec2", S::Text}, {"tf_controller_access", S::Map}},
              S::Map)
        .with("config", config, S::Map)
        .with("alert",
              kt::KnownKeys{{"check_gateway_existence", S::Boolean}, {"expect_vpc_prefixes", S::Texts},
                            {"expect_dest_cidrs", S::Texts}},
              S::Map)
        .with("s3", kt::KnownKeys{{"name", S::Text}, {"account", S::Text}, {"region", S::Text}, {"role_name", S::Text}},
              S::Map)
        .with("account_info", account, S::Maps);
    top.advice_on_lineage = true;
    fill_texts(top);
    return top;
  }();
  return known;
}

// The known keys as nested maps (see kt::describe_known_keys).
py::dict knownKeys(py::object /*cls*/) { return kt::describe_known_keys(known_keys()); }

// Logs a warning for every key of the input that no AWS command reads,
// naming the known key it may mean. Returns how many.
int warnUnknownKeys(py::object /*cls*/, py::object data) { return kt::warn_unknown_keys(data, known_keys(), log_); }

// The id of the first VPC listed in the first region of the first account,
// or nothing.
std::optional<py::object> first_listed_vpc(py::handle data) {
  auto first = [](std::optional<py::object> list) -> std::optional<py::object> {
    if (!list || !py::isinstance<py::list>(*list) || py::len(*list) == 0) return std::nullopt;
    return py::object((*list)[py::int_(0)]);
  };
  auto account = first(get(data, "account_info"));
  auto region = account ? first(get(*account, "regions")) : std::nullopt;
  auto vpc = region ? first(get(*region, "vpcs")) : std::nullopt;
  if (!vpc) return std::nullopt;
  if (py::isinstance<py::dict>(*vpc)) return get(*vpc, "vpc_id");
  return vpc;
}

bool tags_with_vpc(py::handle data) {
  auto mode = get_path(data, {"terraform", "tmp_folder_id"});
  return mode && py::isinstance<py::str>(*mode) && kt::str(*mode) == "VPC_ID";
}

// "VPC_ID" names each account's tmp folder after the first VPC listed: an
// input with an account and no such VPC is named.
int check_tmp_folder_vpc(py::handle data) {
  auto accounts = get(data, "account_info");
  if (!tags_with_vpc(data) || !accounts || py::len(*accounts) == 0 || first_listed_vpc(data)) return 0;
  log_.error("  **Error** terraform.tmp_folder_id VPC_ID names the tmp folder after the first VPC listed at "
             "account_info[0].regions[0].vpcs[0], and there is none: list it there, or use YAML_ID");
  return 1;
}

struct Accounts {
  py::list entries;
  int conflicts = 0;
};

// The accounts of the input. An account given again in a later entry is read
// as one account: its first entry with the regions of every entry. A later
// entry that gives the account another setting is a conflict, an ERROR line
// each when `report`.
Accounts fold_accounts(py::handle data, bool report) {
  Accounts out;
  auto entries = get(data, "account_info");
  if (!entries || !py::isinstance<py::list>(*entries)) return out;
  std::map<std::string, std::pair<size_t, py::dict>> seen;  // account id -> its first entry, and the one read
  size_t i = 0;
  for (auto item : *entries) {
    const std::string here = "account_info[" + std::to_string(i++) + "]";
    if (!py::isinstance<py::dict>(item)) {
      out.entries.append(item);
      continue;
    }
    py::dict entry = py::reinterpret_borrow<py::dict>(item);
    py::list regions;
    if (auto given = get(entry, "regions"); given && py::isinstance<py::list>(*given))
      for (auto region : *given) regions.append(region);
    const std::string id = kt::str(entry.attr("get")("account_id"));
    auto found = seen.find(id);
    if (found == seen.end()) {
      py::dict read = entry.attr("copy")();
      read["regions"] = regions;
      seen.emplace(id, std::make_pair(i - 1, read));
      out.entries.append(read);
      continue;
    }
    auto& [first_at, read] = found->second;
    const std::string there = "account_info[" + std::to_string(first_at) + "]";
    const std::string repeat = here + " repeats account " + id + " of " + there;
    std::vector<std::string> keys;  // of both entries, in input order
    for (auto key : read) keys.push_back(kt::str(key.first));
    for (auto key : entry)
      if (!read.contains(key.first)) keys.push_back(kt::str(key.first));
    int differ = 0;
    for (const std::string& key : keys) {
      if (key == "regions") continue;
      py::object mine = entry.attr("get")(key), theirs = read.attr("get")(key);
      if (mine.equal(theirs)) continue;
      ++differ;
      if (report)
        log_.error("  **Error** " + repeat + " with another " + key + " (" + clipped(mine) + ", not " +
                   clipped(theirs) + "): give the account once, or the same settings in each entry");
    }
    out.conflicts += differ;
    if (differ == 0 && report) log_.info("  " + repeat + ": its regions are read as that account's");
    py::list all = read["regions"];
    for (auto region : regions) all.append(region);
  }
  return out;
}

// Every value check the AWS commands make before their first change: each
// value against what its key takes, the tmp-folder tag's VPC and an account
// given again with other settings. One ERROR line each; returns how many.
int checkInput(py::object /*cls*/, py::object data) {
  int problems = kt::check_shapes(data, known_keys(), log_);
  problems += check_tmp_folder_vpc(data);
  // An empty list of the networks taken over would leave each VPC without a
  // CIDR: not given, it stands for every address.
  auto allowed = get_path(data, {"config", "allow_vpc_cidrs"});
  if (allowed && py::isinstance<py::list>(*allowed) && py::len(*allowed) == 0) {
    log_.error("  **Error** config.allow_vpc_cidrs takes a list of at least one network, got an empty list: leave "
               "the key out for every address");
    ++problems;
  }
  return problems + fold_accounts(data, true).conflicts;
}

// Names every key and value of the input that kt cannot read as meant (a key
// close to a known one or read at another place, a value of another shape,
// the checks above) and, when there is any, ends the process with status 1
// before the command changes anything.
void stopOnUnreadInput(py::object cls, py::object data) {
  const int misses = kt::near_misses_logged();
  warnUnknownKeys(cls, data);
  const int misfits = checkInput(cls, data);
  if (misfits > 0 || kt::near_misses_logged() > misses) kt::refuse_unread_input(log_);
}

// The accounts of the input, each once (see fold_accounts).
py::list getAccounts(py::object /*cls*/, py::object data) { return fold_accounts(data, false).entries; }

// ------------------------------------------------------------ run-wide options

py::object getFilterAttachmentSubnetFlag(py::object cls, py::object yamlObj) {
  py::object v = bool_option(cls, "Global", "filter_tgw_attachment_subnet",
                             get_path(yamlObj, {"config", "filter_tgw_attachment_subnet"}), py::bool_(false));
  return py::bool_(v.cast<bool>());
}

// Set only by a boolean true.
py::object getEnableS3Backend(py::object cls, py::object yamlObj) {
  auto v = get_path(yamlObj, {"terraform", "enable_s3_backend"});
  if (!v) return py::bool_(false);
  cls.attr("validateBoolean")("Global", "enable_s3_backend", *v);
  return py::bool_(py::isinstance<py::bool_>(*v) && v->cast<bool>());
}

py::object getTemplateFormat(py::object cls, py::object yamlObj) {
  auto v = get_path(yamlObj, {"terraform", "terraform_template"});
  if (!v || v->is_none()) return cls.attr("generic_template");
  cls.attr("validateString")("Global", "terraform_template", *v);
  return py::str(*v);
}

// Networks of an option list; one entry that is no network is reported and
// gives `fallback` for the whole list.
py::list network_list(py::object yamlObj, const char* section, const char* key, py::list fallback) {
  auto v = get_path(yamlObj, {section, key});
  if (!v || v->is_none()) return fallback;
  if (!py::isinstance<py::list>(*v)) {
    log_.error(std::string("  **Error** ") + section + "." + key + " must be a list of CIDRs, got " + clipped(*v));
    return fallback;
  }
  py::list out;
  for (auto text : *v) {
    try {
      out.append(self.use("ipaddress").attr("ip_network")(py::str(text)));
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      log_.error(std::string("  **Error** ") + section + "." + key + " holds " + clipped(text) +
                 ", which is not a network: " + clipped(e.value()));
      return fallback;
    }
  }
  return out;
}

py::list getExpectVpcPrefixes(py::object /*cls*/, py::object yamlObj) {
  py::list any;
  any.append(self.use("ipaddress").attr("ip_network")("0.0.0.0/0"));
  return network_list(yamlObj, "alert", "expect_vpc_prefixes", any);
}

// The route destinations that raise no alert, as CIDR texts in canonical form.
py::list getExpectDestCidrs(py::object /*cls*/, py::object yamlObj) {
  py::list out;
  for (auto net : network_list(yamlObj, "alert", "expect_dest_cidrs", py::list())) out.append(py::str(net));
  return out;
}

py::object default_controller_access() {
  py::dict access;
  access["mode"] = py::str("ENV");
  return access;
}

// A controller-access setting must be a map with a `mode`; anything else is
// reported and the default (credentials from the environment) is used.
py::object controller_access(py::object value, const std::string& where) {
  if (py::isinstance<py::dict>(value) && has(value, "mode")) return value;
  log_.error("  **Error** tf_controller_access of " + where + " must be a map with a mode, got " + clipped(value));
  return default_controller_access();
}

// The global options of a full run.
void readGlobalConfigOption(py::object /*cls*/, py::object data, py::object YAML) {
  py::object terraform = data["terraform"];
  YAML["quorvel_provider"] = py::str(terraform["quorvel_provider"]);
  YAML["module_name"] = value_or(get(terraform, "module_name"), py::str(kDefaultModuleName));
  YAML["tf_cloud"] = value_or(get(terraform, "tf_cloud"), py::none());
  auto access = get_path(data, {"quorvel", "tf_controller_access"});
  YAML["tf_controller_access"] = access ? controller_access(*access, "quorvel") : default_controller_access();
}

const char* const kVpcDefaults[] = {"enable_spoke_egress", "add_vpc_cidr", "import_resources"};
const char* const kGatewayDefaults[] = {"hpe", "max_hpe_performance"};

// The account's own options; an account may also set the per-VPC defaults.
void readAccountOption(py::object cls, py::object account, py::object YAML) {
  std::string where = "account " + kt::str(account["account_id"]);
  if (auto access = get(account, "tf_controller_access"))
    YAML["tf_controller_access"] = controller_access(*access, where);
  else if (!has(YAML, "tf_controller_access"))
    YAML["tf_controller_access"] = default_controller_access();
  if (auto cloud = get(account, "tf_cloud"))
    YAML["tf_cloud"] = *cloud;
  else if (!has(YAML, "tf_cloud"))
    YAML["tf_cloud"] = py::none();
  YAML["onboard_account"] = bool_option(cls, "Account", "onboard_account", get(account, "onboard_account"),
                                        py::bool_(false));
  for (const char* key : kVpcDefaults)
    if (auto v = get(account, key)) YAML[key] = bool_option(cls, "Account", key, v, py::bool_(false));
  for (const char* key : kGatewayDefaults)
    if (auto v = get(account, key)) YAML[key] = *v;
  // The account's regions, in input order and once each: providers.tf declares
  // one AWS provider for each.
  py::list regions;
  if (auto entries = get(account, "regions"))
    for (auto entry : *entries) {
      py::str name(entry["region"]);
      if (!regions.contains(name)) regions.append(name);
    }
  YAML["regions"] = regions;
}

// The VPC's options: its entry in the input, else the account's setting, else
// false (none for the gateway settings). A full run also needs the VPC's
// Quorvel CIDR and its spoke gateway's settings.
void readVpcOption(py::object cls, py::object vpcsInRegionObj, py::object vpc, py::object YAML) {
  py::object vpcId = vpc.attr("id");
  py::object entry = has(vpcsInRegionObj, kt::str(vpcId).c_str()) ? vpcsInRegionObj[vpcId] : py::object(py::none());
  auto option = [&](const char* key) {
    py::object inherited = value_or(get(YAML, key), py::bool_(false));
    return bool_option(cls, "VPC", key, get(entry, key), inherited);
  };
  YAML["enable_spoke_egress"] = option("enable_spoke_egress");
  if (cls.attr("DiscoveryOnly").cast<bool>()) return;
  auto cidr = get(entry, "qvl_cidr");
  if (!cidr || cidr->is_none()) {
    log_.error("  **Error** missing qvl_cidr for " + kt::str(vpcId));
    YAML["qvl_cidr"] = py::none();
  } else {
    YAML["qvl_cidr"] = py::str(*cidr);
  }
  YAML["add_vpc_cidr"] = option("add_vpc_cidr");
  YAML["import_resources"] = option("import_resources");
  // The spoke gateway of the VPC: its names, performance settings and domain.
  const bool listed = !entry.is_none();
  YAML["spoke_gw_name"] = listed ? cls.attr("getSpokeGatewayName")(vpcsInRegionObj, vpcId, cls.attr("VPC_NAME_MAX_LENGTH"))
                                 : py::object(py::none());
  YAML["transit_gw_name"] = listed ? cls.attr("getTransitGatewayName")(vpcsInRegionObj, vpcId) : py::object(py::none());
  for (const char* key : kGatewayDefaults) {
    auto own = get(entry, key);
    if (own && !own->is_none()) YAML[key] = *own;
    else if (!has(YAML, key)) YAML[key] = py::none();
  }
  YAML["domain"] = value_or(get(entry, "domain"), py::none());
  py::object hpe = YAML["hpe"];
  if ((hpe.is_none() || !py::bool_(hpe)) && !YAML["max_hpe_performance"].is_none())
    log_.error("  **Error** max_hpe_performance can only be set when hpe is set to True");
}

// ------------------------------------------------------------ accounts, regions, VPCs

py::str get_role_arn(py::object /*cls*/, py::object account) {
  return py::str("arn:aws:iam::" + kt::str(account["account_id"]) + ":role/" + kt::str(account["role_name"]));
}

// Temporary credentials of the role, from the process's own credentials.
// STS is asked in `region` when the caller knows one (the region it works in),
// else in the process's default region.
py::dict get_temp_creds_for_account(py::object /*cls*/, py::object role_arn, py::object region) {
  py::object sts = region.is_none() ? self.use("boto3").attr("client")("sts")
                                    : self.use("boto3").attr("client")("sts", py::arg("region_name") = region);
  py::object reply = sts.attr("assume_role")(py::arg("RoleArn") = role_arn,
                                             py::arg("RoleSessionName") = kSessionName);
  py::object creds = reply["Credentials"];
  py::dict out;
  for (const char* key : {"AccessKeyId", "SecretAccessKey", "SessionToken"}) out[key] = creds[key];
  return out;
}

// A session of the credentials (none: the process's own) in `region`.
py::object session(py::object region, py::object creds) {
  py::object Session = self.use("boto3").attr("session").attr("Session");
  if (creds.is_none()) return Session(py::arg("region_name") = region);
  return Session(py::arg("aws_access_key_id") = creds["AccessKeyId"],
                 py::arg("aws_secret_access_key") = creds["SecretAccessKey"],
                 py::arg("aws_session_token") = creds["SessionToken"], py::arg("region_name") = region);
}

py::object get_ec2_resource_handler(py::object /*cls*/, py::object region, py::object creds) {
  return session(region, creds).attr("resource")("ec2");
}

py::object get_s3_resource_handler(py::object /*cls*/, py::object region, py::object creds) {
  return session(region, creds).attr("resource")("s3");
}

py::object get_sq_client_handler(py::object /*cls*/, py::object region, py::object creds) {
  return session(region, creds).attr("client")("service-quotas");
}

py::object get_iam_client(py::object /*cls*/, py::object creds) {
  return session(py::none(), creds).attr("client")("iam");
}

// The transit gateway the input names for the region, or none.
py::object getTgwInGivenRegion(py::object /*cls*/, py::object region, py::object /*accounts_data*/,
                               py::object /*accountId*/) {
  auto id = get(region, "diy_tgw_id");
  return id && !id->is_none() ? py::object(py::str(*id)) : py::object(py::none());
}

// The region's listed VPCs by id; an entry may be just the id. Empty: every VPC.
py::dict getVpcsInRegion(py::object /*cls*/, py::object region) {
  py::dict out;
  auto vpcs = get(region, "vpcs");
  if (!vpcs || vpcs->is_none()) return out;
  for (auto item : *vpcs) {
    py::object entry = py::reinterpret_borrow<py::object>(item);
    if (!py::isinstance<py::dict>(entry)) {
      py::dict plain;
      plain["vpc_id"] = py::str(entry);
      entry = plain;
    }
    out[py::str(entry["vpc_id"])] = entry;
  }
  return out;
}

py::list getFilterCidrs(py::object /*cls*/, py::object account) {
  auto cidrs = get(account, "filter_cidrs");
  py::list out;
  if (!cidrs || cidrs->is_none()) return out;
  for (auto c : *cidrs) out.append(py::str(c));
  return out;
}

void banner(void (kt::Logger::*level)(const std::string&) const, char rule_char,
            std::initializer_list<std::string> lines) {
  kt::log_banner(log_, level, rule_char, lines);
}

void logAccountHeader(py::object /*cls*/, py::object account) {
  banner(&kt::Logger::warning, '+', {"    Account ID :  " + kt::str(account["account_id"])});
}

void logRegionHeader(py::object /*cls*/, py::object region) {
  banner(&kt::Logger::info, '=', {"    Region : " + kt::str(region["region"])});
}

// The VPC's Name tag (the first, when several), or empty text.
py::str vpc_name(py::object vpc) {
  py::object tags = vpc.attr("tags");
  if (tags.is_none()) return py::str("");
  for (auto tag : tags)
    if (has(tag, "Key") && kt::str(tag["Key"]) == "Name") return py::str(tag["Value"]);
  return py::str("");
}

py::str logVpcHeader(py::object /*cls*/, py::object vpc) {
  py::str name = vpc_name(vpc);
  banner(&kt::Logger::info, '-',
         {"    VPC Name : " + name.cast<std::string>(), "    VPC ID   : " + kt::str(vpc.attr("id")),
          "    CIDR     : " + kt::str(vpc.attr("cidr_block"))});
  return name;
}

// The logger `res` of one VPC's report lines, writing to its own file in the
// log folder ("res-<account>-<vpc>.log"); `mode` is the file's open mode.
py::object initResourceLogger(py::object /*cls*/, py::object accounts_data, py::object accountId, py::object vpcId,
                              py::object mode) {
  std::string folder = kt::str(kt::dig(accounts_data, {"terraform", "terraform_output"})) + "/log";
  py::object os = self.use("os");
  os.attr("makedirs")(folder, py::arg("exist_ok") = true);
  py::object logging = self.use("logging");
  py::object logger = logging.attr("getLogger")("res");
  py::list handlers = logger.attr("handlers").attr("copy")();
  for (auto item : handlers) {
    py::object handler = py::reinterpret_borrow<py::object>(item);
    logger.attr("removeHandler")(handler);
    handler.attr("close")();
  }
  std::string file = folder + "/res-" + kt::str(accountId) + "-" + kt::str(vpcId) + ".log";
  py::object handler = logging.attr("FileHandler")(file, py::arg("mode") = mode);
  handler.attr("setFormatter")(logging.attr("Formatter")("%(message)s"));
  logger.attr("addHandler")(handler);
  logger.attr("setLevel")(logging.attr("INFO"));
  logger.attr("propagate") = py::bool_(false);
  return logger;
}

// ------------------------------------------------------------ folders and S3

// The tmp-folder tag of the input's terraform.tmp_folder_id: "VPC_ID" tags
// with the first VPC listed in the input, "YAML_ID" with the input path
// ("." made "-"); anything else, or no setting, gives the plain tmp folder.
py::object getTmpFolderId(py::object /*cls*/, py::object accounts_data, py::object input_file) {
  auto mode = kt::attempt([&] { return kt::dig(accounts_data, {"terraform", "tmp_folder_id"}); });
  if (!mode || !py::isinstance<py::str>(*mode)) return py::none();
  std::string kind = mode->cast<std::string>();
  if (kind == "YAML_ID") {
    std::string path = kt::str(input_file);
    for (char& c : path)
      if (c == '.') c = '-';
    return py::str(path);
  }
  if (kind == "VPC_ID") {
    // Without a listed VPC (checked before the run) the plain tmp folder.
    auto first = first_listed_vpc(accounts_data);
    return first ? *first : py::none();
  }
  return py::none();
}

// The S3 store: section `s3` with `name` (the bucket), `account` (its owner),
// `region` and `role_name` (the role assumed in the owner's account).
py::object getS3BucketName(py::object /*cls*/, py::object yamlObj) {
  auto name = get_path(yamlObj, {"s3", "name"});
  return name && !name->is_none() ? py::object(py::str(*name)) : py::object(py::none());
}

py::tuple getS3BucketInfo(py::object /*cls*/, py::object yamlObj) {
  auto field = [&](const char* key) {
    auto v = get_path(yamlObj, {"s3", key});
    return v ? id_text(*v) : py::object(py::none());
  };
  return py::make_tuple(field("account"), field("region"), field("role_name"));
}

}  // namespace

PYBIND11_MODULE(groundwork, m) {
  self = kt::Module::init(m);
  py::object base = kt::import("kt.Keelbase").attr("Common");
  for (const char* name : {"logging", "os", "ipaddress", "boto3"}) m.attr(name) = kt::import(name);
  kt::import("boto3.session");
  m.attr("Path") = kt::import("pathlib").attr("Path");
  m.attr("YAMLError") = kt::import("yaml").attr("YAMLError");
  py::module_ config = kt::import("kt.arm.core.config");
  m.attr("load_from_yaml") = config.attr("load_from_yaml");
  m.attr("dump_to_dict") = config.attr("dump_to_dict");
  m.attr("Globals") = kt::import("kt.res.Globals").attr("Globals");
  kt::ClassBuilder("Common", py::make_tuple(base), "The AWS common class.")
      .attr("DEFAULT_MODULE_SOURCE", py::str("../module_aws_brownfield_spoke_vpc"))
      .attr("generic_template", py::str("generic_template"))
      .attr("DiscoveryOnly", py::bool_(false))
      .classmethod("convert_yaml_to_json", &convert_yaml_to_json, py::arg("file_path"),
                   py::arg("discovery_only") = false)
      .classmethod("warnUnknownKeys", &warnUnknownKeys, py::arg("data"))
      .classmethod("knownKeys", &knownKeys)
      .classmethod("checkInput", &checkInput, py::arg("data"))
      .classmethod("stopOnUnreadInput", &stopOnUnreadInput, py::arg("data"))
      .classmethod("getAccounts", &getAccounts, py::arg("data"))
      .classmethod("getFilterAttachmentSubnetFlag", &getFilterAttachmentSubnetFlag, py::arg("yamlObj"))
      .classmethod("getEnableS3Backend", &getEnableS3Backend, py::arg("yamlObj"))
      .classmethod("getTemplateFormat", &getTemplateFormat, py::arg("yamlObj"))
      .classmethod("getExpectVpcPrefixes", &getExpectVpcPrefixes, py::arg("yamlObj"))
      .classmethod("getExpectDestCidrs", &getExpectDestCidrs, py::arg("yamlObj"))
      .classmethod("readGlobalConfigOption", &readGlobalConfigOption, py::arg("data"), py::arg("YAML"))
      .classmethod("readAccountOption", &readAccountOption, py::arg("account"), py::arg("YAML"))
      .classmethod("readVpcOption", &readVpcOption, py::arg("vpcsInRegionObj"), py::arg("vpc"), py::arg("YAML"))
      .classmethod("get_role_arn", &get_role_arn, py::arg("account"))
      .classmethod("get_temp_creds_for_account", &get_temp_creds_for_account, py::arg("role_arn"),
                   py::arg("region") = py::none())
      .classmethod("get_ec2_resource_handler", &get_ec2_resource_handler, py::arg("region"), py::arg("creds"))
      .classmethod("get_s3_resource_handler", &get_s3_resource_handler, py::arg("region"), py::arg("creds"))
      .classmethod("get_sq_client_handler", &get_sq_client_handler, py::arg("region"), py::arg("creds"))
      .classmethod("get_iam_client", &get_iam_client, py::arg("creds"))
      .classmethod("getTgwInGivenRegion", &getTgwInGivenRegion, py::arg("region"), py::arg("accounts_data"),
                   py::arg("accountId"))
      .classmethod("getVpcsInRegion", &getVpcsInRegion, py::arg("region"))
      .classmethod("getFilterCidrs", &getFilterCidrs, py::arg("account"))
      .classmethod("logAccountHeader", &logAccountHeader, py::arg("account"))
      .classmethod("logRegionHeader", &logRegionHeader, py::arg("region"))
      .classmethod("logVpcHeader", &logVpcHeader, py::arg("vpc"))
      .classmethod("initResourceLogger", &initResourceLogger, py::arg("accounts_data"), py::arg("accountId"),
                   py::arg("vpcId"), py::arg("mode"))
      .classmethod("getTmpFolderId", &getTmpFolderId, py::arg("accounts_data"), py::arg("input_file"))
      .classmethod("getS3BucketName", &getS3BucketName, py::arg("yamlObj"))
      .classmethod("getS3BucketInfo", &getS3BucketInfo, py::arg("yamlObj"))
      .build(m);
}
