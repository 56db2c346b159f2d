// The Azure common class: the cross-cloud operations of kt.Keelbase.Common plus
// what every Azure command reads of its input: the input file and its type,
// the global and per-VNet options, the subscriptions' credential map and
// subscription records, the account and log folders, the log banners, the
// lock flags, the resource-id indexes and the region names.
#include "logbanner.hpp"
#include "groundwork__input.hpp"
#include "keycheck.hpp"
#include "ktpy.hpp"

namespace {

// Builds the Python class Common of the Azure commands out of free functions, which the module
// init at the end binds as classmethods on top of the shared base class. A run starts with
// convert_yaml_to_json, which checks the input and fills in optional keys; the other methods then
// pick settings out of that map. Credentials take two steps: a map keyed by subscription id is
// built first, then getSubscription draws one record from it, whose sub_id and account_name
// getTargetLocation turns into a folder. Bad input either ends the run or is logged and replaced
// by a default, depending on the method.
kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

const char* const kDefaultAccountName = "RadovOdi";
const char* const kMissingCred = "**Error** YAML missing 'azure_cred' definition";

using kt_arm::has;

// ------------------------------------------------------------ input file and type

py::object convert_yaml_to_json(py::object /*cls*/, py::object file_path) {
  // An input labelled AZURE or SPAN_ADMIN comes back checked and with its optional keys filled in;
  // one with another label, or none, comes back as loaded. read_input asks self for
  // load_from_yaml, dump_to_dict and Path, so the module init has to set those names first.
  return kt_arm::read_input(self, file_path);
}

// Returns quietly when the label matches. Otherwise it prints what was expected and what was
// found, then ends the run with status 1, so code after the call can rely on the type.
void expectYamlType(py::object cls, py::object accounts_data, py::object expectYamlFile) {
  py::object label = cls.attr("getLabel")(accounts_data);
  if (label.equal(expectYamlFile)) return;
  py::object again = cls.attr("getLabel")(accounts_data);
  kt::print("**Alert** Expect YAML for " + kt::str(expectYamlFile) + ", got " + kt::str(again) + " instead!");
  // The key that says it, by its place.
  kt::print(has(accounts_data, "label")
                ? "**Error** label (at the top of the input) takes " + kt::str(expectYamlFile) + " here, got " +
                      kt_arm::clipped(again)
                : "**Error** the input holds no label: give label: " + kt::str(expectYamlFile) + " at its top");
  // A refused input is a failed run.
  kt::exit(1);
}

// One WARNING for each key of an AZURE or SPAN_ADMIN input that no command
// reads; a command calls it once its logging is installed. Returns how many.
int warnUnknownKeys(py::object /*cls*/, py::object data) { return kt_arm::warn_unknown_keys(data, log_); }

// The keys of an input of `label` and what each takes (kt::describe_known_keys).
py::object knownKeys(py::object /*cls*/, py::object label) { return kt_arm::known_keys(kt::str(label)); }

// ------------------------------------------------------------ run-wide options

void readGlobalConfigOption(py::object cls, py::object data, py::object YAML) {
  // The config section must exist, if only as an empty map; read_input supplies {} for an AZURE
  // input that leaves it out.
  py::object config = data["config"];
  // The list is read through cls, so a subclass can replace it. Its values name the kind of each
  // option, which picks both the validator and the default: with configure_gw_name absent, YAML
  // gets configure_gw_name = False.
  for (auto item : py::dict(cls.attr("GLOBAL_ATTRIBUTE_LIST"))) {
    py::object key = py::reinterpret_borrow<py::object>(item.first);
    std::string kind = kt::str(item.second);
    bool present = config.attr("__contains__")(key).cast<bool>();
    if (present) {
      py::object value = config[key];
      if (kind == "boolean")
        cls.attr("validateBoolean")("Global", key, value);
      else if (kind == "string")
        cls.attr("validateString")("Global", key, value);
      // The value is stored as the input gave it; what the validator returns is not used.
      YAML[key] = value;
    } else if (kind == "boolean") {
      YAML[key] = py::bool_(false);
    } else if (kind == "string") {
      // The list defined in this class holds just boolean options, so the string branches serve a
      // list that a subclass supplies.
      YAML[key] = py::str("");
    }
  }
  // These four lookups have no fallback of their own. For an AZURE input read_input has already
  // set a missing tf_controller_access to None and check_gateway_existence to False, and tf_cloud
  // and module_name to None where a terraform section exists.
  YAML["tf_controller_access"] = kt::dig(data, {"quorvel", "tf_controller_access"});
  YAML["tf_cloud"] = kt::dig(data, {"terraform", "tf_cloud"});
  YAML["module_name"] = kt::dig(data, {"terraform", "module_name"});
  YAML["check_gateway_existence"] = kt::dig(data, {"alert", "check_gateway_existence"});
}

py::object getArmAccountName(py::object /*cls*/, py::object yamlObj) {
  // The default applies only when the lookup fails. A value that is found is returned as it
  // stands, with no check of its type.
  if (auto name = kt::attempt([&] { return kt::dig(yamlObj, {"terraform", "quorvel_account", "account_name"}); }))
    return *name;
  log_.error(std::string("**Error** failed to read account name from yaml. Use default ") + kDefaultAccountName);
  return py::str(kDefaultAccountName);
}

py::object getControllerPrivateIp(py::object /*cls*/, py::object yamlObj) {
  // An absent address is an ordinary case: the caller gets None and nothing is logged.
  auto ip = kt::attempt([&] { return kt::dig(yamlObj, {"quorvel", "controller_private_ip"}); });
  return ip ? *ip : py::none();
}

py::object getForerunDefaultHopSheet(py::object /*cls*/, py::object yamlObj) {
  // read_input guarantees the forerun section but not this key, so the lookup can still fail and
  // then gives None.
  auto name = kt::attempt([&] { return kt::dig(yamlObj, {"forerun", "default_route_table"}); });
  return name ? *name : py::none();
}

// The transit gateway peers: an absent section or key, or no value, is an
// empty map. A section or value of another kind stops the run.
py::object getTransitPeeringMap(py::object /*cls*/, py::object yamlObj) {
  if (!has(yamlObj, "cutover")) return py::dict();
  py::object cutover = yamlObj["cutover"];
  if (!py::isinstance<py::dict>(cutover))
    kt_arm::stop(log_, "**Error** YAML 'cutover' must be a map, got " + kt_arm::clipped(cutover));
  if (!has(cutover, "transit_peerings")) return py::dict();
  py::object peers = cutover["transit_peerings"];
  if (peers.is_none()) return py::dict();
  if (!py::isinstance<py::dict>(peers))
    kt_arm::stop(log_, "**Error** YAML 'cutover.transit_peerings' must be a map of transit gateway names, got " +
                           kt_arm::clipped(peers));
  // This is the map inside the input, not a copy, so a change made by the caller shows up in
  // yamlObj. The empty results above are new maps each time.
  return peers;
}

// Shared by the two lock getters below, which differ only in the section they name. Locks count as
// deletable only on a real boolean True: an absent key gives False silently, while the text "yes"
// or the number 1 gives False with an error in the log.
py::object delete_vnet_lock(py::object accounts_data, const char* section) {
  auto value = kt::attempt([&] { return kt::dig(accounts_data, {section, "delete_vnet_lock"}); });
  if (!value) return py::bool_(false);
  if (!py::isinstance<py::bool_>(*value)) {
    log_.error("**Error** expect a boolean value for delete_vnet_lock, False by default");
    return py::bool_(false);
  }
  return *value;
}

// Reads the flag of the cutover section alone; the one under cleanup has no effect here.
py::object getSWDeleteVnetLock(py::object /*cls*/, py::object accounts_data) {
  return delete_vnet_lock(accounts_data, "cutover");
}

py::object getCUDeleteVnetLock(py::object /*cls*/, py::object accounts_data) {
  return delete_vnet_lock(accounts_data, "cleanup");
}

py::bool_ isMainTfRequired(py::object /*cls*/, py::object accounts_data, py::object subsId) {
  // True when an account entry with this subscription asks for onboarding, or when the S3 backend
  // is switched on for the whole input. Ids are compared exactly, including case.
  bool onboard = false;
  for (auto entry : accounts_data["account_info"]) {
    py::object sub = py::reinterpret_borrow<py::object>(entry)["subscription_id"];
    if (!sub.equal(subsId)) continue;
    // Any truthy value counts here. The flag is only ever raised, so a later entry for the same
    // subscription cannot undo it.
    if (has(entry, "onboard_account") && py::bool_(entry["onboard_account"])) onboard = true;
  }
  // Unlike onboard_account, this setting counts only as a real boolean True; a text such as "true"
  // is ignored.
  py::object s3 = kt::dig(accounts_data, {"terraform", "enable_s3_backend"});
  return py::bool_(onboard || (py::isinstance<py::bool_>(s3) && s3.cast<bool>()));
}

// Problems are logged and answered with None instead of ending the run, so the caller has to
// handle None.
py::object getAccountName(py::object /*cls*/, py::object account) {
  if (!has(account, "account_name")) {
    log_.error("**Error** missing 'account_name' for " + kt::str(account["subscription_id"]) + " in 'account_info'");
    return py::none();
  }
  py::object name = account["account_name"];
  // An unquoted name made of digits, such as 1234, is loaded from YAML as a number and is turned
  // down here.
  if (!py::isinstance<py::str>(name)) {
    log_.error("**Error** expect 'account_name' to be a string but got " + kt::str(name));
    return py::none();
  }
  return name;
}

// Turns a YAML boolean into lower-case text: True becomes "True" and then "true".
py::object lower_text(py::handle value) { return py::str(kt::str(value)).attr("lower")(); }

// Lays one VNet's settings over YAML, which may already hold broader values. Size, hpe and
// max_hpe_performance replace what is there only when the VNet gives them; names, tags, inspection
// and domain are written every time. The entry must hold each key read here, with None for "not
// given", as read_input arranges for the VNets of an AZURE input.
void readVnetOption(py::object cls, py::object vnetInYaml, py::object vnet, py::object YAML) {
  py::object name = vnet.attr("name");
  py::object entry = vnetInYaml[name];
  YAML["spoke_gw_name"] = cls.attr("getSpokeGatewayName")(vnetInYaml, name, cls.attr("VPC_NAME_MAX_LENGTH"));
  YAML["transit_gw_name"] = cls.attr("getTransitGatewayName")(vnetInYaml, name);
  YAML["spoke_gw_tags"] = cls.attr("getSpokeGatewayTags")(vnetInYaml, name);
  py::object size = entry["spoke_gw_size"];
  // None and an empty text both leave an earlier qvl_gw_size in place.
  if (py::bool_(size)) YAML["qvl_gw_size"] = size;
  py::object hpe = entry["hpe"];
  // The test is against None rather than truthiness, because False is a real choice: it must
  // replace an inherited "true" with "false".
  if (!hpe.is_none()) YAML["hpe"] = lower_text(hpe);
  py::object inspection = entry["inspection"];
  // Written even when it is None, so that a value already in YAML does not pass for this VNet's
  // own.
  YAML["inspection"] = inspection.is_none() ? py::object(py::none()) : lower_text(inspection);
  py::object domain = entry["domain"];
  YAML["domain"] = domain;
  py::object max_hpe = entry["max_hpe_performance"];
  if (!max_hpe.is_none()) YAML["max_hpe_performance"] = lower_text(max_hpe);
  // Read back after the merge, so an inherited max_hpe_performance is also caught when this VNet
  // turns hpe off. YAML must hold hpe by now, either from before or from this entry.
  py::object merged_max = YAML.attr("get")("max_hpe_performance");
  // The conflict is only logged; both values stay in YAML and the run goes on.
  if (kt::str(YAML["hpe"]) == "false" && py::isinstance<py::str>(YAML["hpe"]) && !merged_max.is_none())
    log_.error("  **Error** max_hpe_performance can only be set when hpe is set to True");
}

// ------------------------------------------------------------ credential map

// One credential entry of an application; a key the entry lacks stops the run.
py::dict credential_entry(py::object app, py::object name, py::object sub_id) {
  // The lookup after the check is reached only when the key exists, since stop ends the run. An
  // application that is not a map fails the same check and is reported as missing its first key.
  auto need = [&](const char* key) -> py::object {
    if (!has(app, key))
      kt_arm::stop(log_, "**Error** YAML azure_cred: '" + kt::str(name) + "' missing '" + key + "'");
    return app[key];
  };
  py::dict entry;
  entry["secret_env"] = need("arm_application_secret_env");
  // The one optional key: when absent it becomes an empty text, so readers find secret_data_src in
  // every entry.
  entry["secret_data_src"] = has(app, "arm_application_secret_data_src")
                                 ? py::object(app["arm_application_secret_data_src"])
                                 : py::object(py::str(""));
  entry["app_id"] = need("arm_application_id");
  entry["dir_id"] = need("arm_directory_id");
  entry["sub_id"] = sub_id;
  entry["apps"] = name;
  return entry;
}

// Turns the map of applications into a map of subscriptions. An application "net" listing s1 and
// s2 yields the keys s1 and s2, both with apps set to "net". If two applications list the same
// subscription, the later one wins.
py::dict getAzureSubscriptionInfo(py::object /*cls*/, py::object yamlObj) {
  if (!has(yamlObj, "azure_cred")) kt_arm::stop(log_, kMissingCred);
  py::object section = yamlObj["azure_cred"];
  if (!py::isinstance<py::dict>(section)) kt_arm::stop(log_, kMissingCred);
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(section)) {
    py::object name = py::reinterpret_borrow<py::object>(item.first);
    py::object app = py::reinterpret_borrow<py::object>(item.second);
    if (py::isinstance<py::str>(name) && kt::str(name) == "quorvel") {
      out["quorvel"] = credential_entry(app, name, py::str("quorvel"));
      continue;
    }
    if (!has(app, "arm_subscription_id"))
      kt_arm::stop(log_, "**Error** YAML azure_cred: '" + kt::str(name) + "' missing 'arm_subscription_id'");
    py::object subs = app["arm_subscription_id"];
    // A single text must be refused here, because looping over it would produce one credential per
    // character.
    if (!py::isinstance<py::list>(subs))
      kt_arm::stop(log_, "**Error** YAML azure_cred: '" + kt::str(name) +
                             "' arm_subscription_id - list of subscription Id strings expected");
    // Each subscription gets its own dict, so changing one entry does not alter the others of the
    // same application.
    for (auto sub : subs) out[sub] = credential_entry(app, name, py::reinterpret_borrow<py::object>(sub));
  }
  return out;
}

py::dict getVnetCidrSubscriptionInfo(py::object /*cls*/, py::object yamlObj) {
  py::dict out;
  // span_admin_entries has already stopped the run if an entry lacks one of the four keys read
  // below, so they need no check here. A repeated subscription keeps its last entry.
  for (auto entry : kt_arm::span_admin_entries(yamlObj, log_)) {
    py::dict cred;
    cred["secret_env"] = entry["arm_application_secret_env"];
    cred["app_id"] = entry["arm_application_id"];
    cred["dir_id"] = entry["arm_directory_id"];
    out[entry["arm_subscription_id"]] = cred;
  }
  return out;
}

py::dict getAzurermSubscriptionInfo(py::object /*cls*/, py::object yamlObj) {
  py::dict out;
  // The keys of each azurerm entry are read without a check or a default, so an entry has to give
  // all six. A repeated subscription keeps its last entry.
  for (auto entry : kt::dig(yamlObj, {"terraform", "azurerm"})) {
    py::object sub = entry["arm_subscription_id"];
    py::dict cred;
    cred["secret_env"] = entry["arm_application_secret_env"];
    cred["app_id"] = entry["arm_application_id"];
    cred["dir_id"] = entry["arm_directory_id"];
    cred["alias"] = entry["alias"];
    cred["account_name"] = entry["account_name"];
    cred["sub_id"] = sub;
    out[sub] = cred;
  }
  return out;
}

// A new map with the entries of `entry` (py::dict(obj) would share a dict).
py::dict shallow_copy(py::handle entry) { return kt::import("builtins").attr("dict")(entry); }

// Looks for the subscription's own credential first, then for the default application, and returns
// None when the map has neither. The result is a copy that the caller may change.
py::object getSubscription(py::object /*cls*/, py::object subscriptionMap, py::object subscriptionId,
                           py::object account) {
  py::dict map = subscriptionMap;
  py::dict record;
  if (map.contains(subscriptionId)) {
    record = shallow_copy(map[subscriptionId]);
  } else if (map.contains("quorvel")) {
    record = shallow_copy(map["quorvel"]);
    // The shared default record carries the placeholder "quorvel". Because this is a copy, putting
    // the real id in leaves the map's record fit for the next subscription.
    record["sub_id"] = subscriptionId;
  } else {
    return py::none();
  }
  if (account.is_none()) return record;
  if (has(account, "account_name")) {
    record["account_name"] = account["account_name"];
    record["alias"] = account["account_name"];
  }
  // Must come after the account_name step, since it overrides the alias set there. With
  // account_name "net" and tf_provider_alias "net_p", the record ends with account_name "net" and
  // alias "net_p".
  if (has(account, "tf_provider_alias")) record["alias"] = account["tf_provider_alias"];
  return record;
}

// ------------------------------------------------------------ folders

py::str getTargetLocation(py::object /*cls*/, py::object subscriptionInfo, py::object accounts_data) {
  // Gives the output folder, a slash and one folder name. With terraform_output "/out",
  // account_folder "name" and account_name "net" the result is "/out/net"; with "id" the last part
  // is the subscription id. A missing terraform_output, or one that resolves to the file-system
  // root, ends the run.
  py::object output = kt_arm::required(accounts_data, {"terraform", "terraform_output"}, log_);
  std::string base = kt_arm::output_folder(output, "terraform.terraform_output", log_);
  py::object sub = subscriptionInfo["sub_id"];
  // folder_name ends the run on an empty name, "." or "..", or a name with a slash, which keeps
  // the result exactly one level below base.
  auto in_base = [&](py::handle name, const std::string& what) {
    return py::str(base + "/" + kt_arm::folder_name(name, what, log_));
  };
  // A lambda, so the subscription id is checked as a folder name only when it is really used as
  // one.
  auto by_id = [&] { return in_base(sub, "subscription id '" + kt_arm::clipped(sub) + "'"); };
  auto folder = kt::attempt([&] { return kt::dig(accounts_data, {"terraform", "account_folder"}); });
  // Leaving account_folder out is normal and selects the id without a message; only an
  // unrecognised value reaches the error at the end.
  if (!folder) return by_id();
  if (py::isinstance<py::str>(*folder)) {
    std::string kind = kt::str(folder->attr("lower")());
    if (kind == "name") {
      // No fallback to the id here: once folders go by name, a subscription without an
      // account_name ends the run.
      if (!has(subscriptionInfo, "account_name"))
        kt_arm::stop(log_, "**Error** account_folder is name but subscription " + kt::str(sub) +
                               " has no 'account_name' in 'account_info'");
      py::object name = subscriptionInfo["account_name"];
      return in_base(name, "account_name '" + kt_arm::clipped(name) + "' of subscription " + kt::str(sub));
    }
    if (kind == "id") return by_id();
  }
  log_.error("**Error** unknown account_folder value: " + kt::str(*folder) +
             ", use default subscription ID as folder name");
  return by_id();
}

py::object getTmpFolderId(py::object /*cls*/, py::object data, py::object yamlFileName) {
  // The mode is matched exactly, with upper case required, unlike account_folder. A mode other
  // than the two below gives None.
  py::object mode = kt::dig(data, {"terraform", "tmp_folder_id"});
  if (py::isinstance<py::str>(mode) && kt::str(mode) == "VNET_ID") {
    // The first VNet of the first account stands for the whole input, so both lists must have an
    // entry.
    py::object name = data["account_info"][py::int_(0)]["vnets"][py::int_(0)]["vnet_name"];
    // Called only for its check, which ends the run on a name that cannot be a folder; the
    // returned text is not needed.
    kt_arm::folder_name(name, "vnet_name '" + kt_arm::clipped(name) + "'", log_, "the tmp folder");
    return name;
  }
  if (py::isinstance<py::str>(mode) && kt::str(mode) == "YAML_ID")
    return py::str(yamlFileName).attr("replace")(".", "-");
  return py::none();
}

py::object intLogLocationSpanAdmin(py::object /*cls*/, py::object accounts_data) {
  // log_output is mandatory here and ends the run when absent, whereas getLogFolder falls back to
  // the current folder. The log files go into its "log" subfolder.
  py::object output = kt_arm::required(accounts_data, {"log_output"}, log_);
  std::string folder = kt_arm::output_folder(output, "log_output", log_) + "/log";
  return kt::point_log_files(self.use("tracesetup"), folder);
}

py::object getLogFolder(py::object /*cls*/, py::object yamlObj) {
  if (auto folder = kt::attempt([&] { return py::object(yamlObj["log_output"]); })) return *folder;
  log_.warning("**Alert** output folder attribute log_output not defined, default to \"./\"");
  return py::str("./");
}

py::object getSubscriptionVnets(py::object /*cls*/, py::object subscription) {
  size_t count = 0;
  auto vnets = kt::attempt([&] {
    py::object v = subscription["vnets"];
    // The length is taken inside the attempt so that a vnets value without one, such as None, is
    // handled like a missing key. Callers can loop over the result in every case.
    count = py::len(v);
    return v;
  });
  if (!vnets || count == 0) return py::dict();
  return *vnets;
}

// ------------------------------------------------------------ banners

void logSubscription(py::object /*cls*/, py::object id) {
  // Logged as a warning while the other banners are info, so it still appears when the log level
  // hides info lines.
  kt::log_banner(log_, &kt::Logger::warning, '+', {"    Subscription ID :  " + kt::str(id)});
}

void logVnetHeader(py::object cls, py::object vnet) {
  std::string name = kt::str(vnet.attr("name"));
  std::string region = kt::str(vnet.attr("location"));
  // An Azure resource id starts with a slash, so the split gives an empty part at 0, the
  // subscription id at 2 and the resource group name at RG_I, which is 4.
  std::string rg = kt::str(py::str(vnet.attr("id")).attr("split")("/")[cls.attr("RG_I")]);
  std::string cidrs = kt::str(py::list(vnet.attr("address_space").attr("address_prefixes")));
  kt::log_banner(log_, &kt::Logger::info, '-',
         {"    Vnet Name : " + name, "    CIDRs     : " + cidrs, "    Region    : " + region, "    RG        : " + rg});
}

void logHopSheetHeader(py::object /*cls*/) { kt::log_banner(log_, &kt::Logger::info, '-', {"    Route Tables"}); }

// Maps Azure's short location names to display text. It covers only the regions listed, so a
// reader of REGION has to expect a location that is not in it.
py::dict region_names() {
  py::dict r;
  const std::pair<const char*, const char*> table[] = {
      {"westus", "West US"},           {"eastus", "East US"},           {"centralus", "Central US"},
      {"westus2", "West US 2"},        {"northeurope", "North Europe"}, {"westeurope", "West Europe"},
      {"southeastasia", "South East Asia"}, {"japaneast", "Japan East"}, {"chinaeast2", "China East 2"},
      {"chinanorth2", "China North 2"},
  };
  for (const auto& [name, shown] : table) r[name] = shown;
  return r;
}

// An option added here is picked up by readGlobalConfigOption with no further code. It also
// belongs in the config keys of azure_keys, or warnUnknownKeys will report it as a key that no
// command reads.
py::dict global_attributes() {
  py::dict g;
  for (const char* key :
       {"configure_gw_name", "configure_spoke_advertisement", "enable_spoke_split_cidr", "configure_private_subnet"})
    g[key] = "boolean";
  return g;
}

}  // namespace

PYBIND11_MODULE(groundwork, m) {
  // Has to come first: the bound functions reach the module's names through self.
  self = kt::Module::init(m);
  py::object base = kt::import("kt.Keelbase").attr("Common");
  m.attr("KeelCommon") = base;
  for (const char* name : {"logging", "os", "sys"}) m.attr(name) = kt::import(name);
  m.attr("Path") = kt::import("pathlib").attr("Path");
  m.attr("tracesetup") = kt::import("kt.tracesetup");
  m.attr("Globals") = kt::import("kt.arm.res.Globals").attr("Globals");
  py::module_ config = kt::import("kt.arm.core.config");
  // These two, like Path and tracesetup above, are looked up by name on the module when an input
  // is read or logging is set up, so renaming one here breaks those calls.
  m.attr("load_from_yaml") = config.attr("load_from_yaml");
  m.attr("dump_to_dict") = config.attr("dump_to_dict");
  m.attr("get_ad_cs_credential") = kt::import("kt.arm.lib.arm_utils").attr("get_ad_cs_credential");

  // The _I numbers index a resource id split at "/". In
  // /subscriptions/S/resourceGroups/R/providers/Microsoft.Network/virtualNetworks/V/subnets/N, S
  // is at 2, R at 4, V at 8 and N at 10; -1 takes the last part. Methods called through cls but
  // not bound here, such as getLabel and validateBoolean, have to come from the base class or a
  // subclass.
  kt::ClassBuilder("Common", py::make_tuple(base), "The Azure common class.")
      .attr("SUB_I", py::int_(2))
      .attr("RG_I", py::int_(4))
      .attr("NSG_I", py::int_(8))
      .attr("RT_I", py::int_(8))
      .attr("PEER_I", py::int_(-1))
      .attr("VNET_I", py::int_(8))
      .attr("IP_I", py::int_(8))
      .attr("SUBNET_I", py::int_(10))
      .attr("REGION", region_names())
      .attr("DEFAULT_MODULE_SOURCE", py::str("../module_azure_brownfield_spoke_vnet"))
      .classmethod("convert_yaml_to_json", &convert_yaml_to_json, py::arg("file_path"))
      .attr("GLOBAL_ATTRIBUTE_LIST", global_attributes())
      .classmethod("readGlobalConfigOption", &readGlobalConfigOption, py::arg("data"), py::arg("YAML"))
      .classmethod("getTmpFolderId", &getTmpFolderId, py::arg("data"), py::arg("yamlFileName"))
      .classmethod("logSubscription", &logSubscription, py::arg("id"))
      .classmethod("logVnetHeader", &logVnetHeader, py::arg("vnet"))
      .classmethod("logHopSheetHeader", &logHopSheetHeader)
      .classmethod("getArmAccountName", &getArmAccountName, py::arg("yamlObj"))
      .classmethod("getAzurermSubscriptionInfo", &getAzurermSubscriptionInfo, py::arg("yamlObj"))
      .classmethod("getAzureSubscriptionInfo", &getAzureSubscriptionInfo, py::arg("yamlObj"))
      .classmethod("getSubscription", &getSubscription, py::arg("subscriptionMap"), py::arg("subscriptionId"),
                   py::arg("account") = py::none())
      .classmethod("getControllerPrivateIp", &getControllerPrivateIp, py::arg("yamlObj"))
      .classmethod("expectYamlType", &expectYamlType, py::arg("accounts_data"), py::arg("expectYamlFile"))
      .classmethod("getForerunDefaultHopSheet", &getForerunDefaultHopSheet, py::arg("yamlObj"))
      .classmethod("getLogFolder", &getLogFolder, py::arg("yamlObj"))
      .classmethod("intLogLocationSpanAdmin", &intLogLocationSpanAdmin, py::arg("accounts_data"))
      .classmethod("getVnetCidrSubscriptionInfo", &getVnetCidrSubscriptionInfo, py::arg("yamlObj"))
      .classmethod("getSubscriptionVnets", &getSubscriptionVnets, py::arg("subscription"))
      .classmethod("getTransitPeeringMap", &getTransitPeeringMap, py::arg("yamlObj"))
      .classmethod("getTargetLocation", &getTargetLocation, py::arg("subscriptionInfo"), py::arg("accounts_data"))
      .classmethod("getSWDeleteVnetLock", &getSWDeleteVnetLock, py::arg("accounts_data"))
      .classmethod("getCUDeleteVnetLock", &getCUDeleteVnetLock, py::arg("accounts_data"))
      .classmethod("isMainTfRequired", &isMainTfRequired, py::arg("accounts_data"), py::arg("subsId"))
      .classmethod("getAccountName", &getAccountName, py::arg("account"))
      .classmethod("readVnetOption", &readVnetOption, py::arg("vnetInYaml"), py::arg("vnet"), py::arg("YAML"))
      .classmethod("warnUnknownKeys", &warnUnknownKeys, py::arg("data"))
      .classmethod("knownKeys", &knownKeys, py::arg("label"))
      .build(m);
}
