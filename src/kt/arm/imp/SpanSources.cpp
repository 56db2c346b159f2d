// The two input sources of the VNet CIDR management command: a SPAN_ADMIN input
// written for it, and the Azure input of a migration. Both read through the
// Azure common class; a key the run cannot do without stops it with one line.
#include "ktpy.hpp"

namespace {

kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

bool has(py::handle map, const char* key) {
  return py::isinstance<py::dict>(map) && py::reinterpret_borrow<py::dict>(map).contains(key);
}

[[noreturn]] void stop(const std::string& message) {
  log_.error(message);
  kt::exit(1);
}

// `where` names the map that lacks the key; empty for the top level.
void need(py::handle map, const char* key, const std::string& where) {
  if (!has(map, key)) stop("**Error** YAML " + (where.empty() ? std::string() : where + " ") + "missing '" + key + "'");
}

py::list need_list(py::handle map, const char* key, const std::string& where) {
  need(map, key, where);
  py::object value = py::reinterpret_borrow<py::object>(map)[key];
  if (!py::isinstance<py::list>(value))
    stop("**Error** YAML " + (where.empty() ? std::string() : where + ".") + key + " must be a list");
  return value;
}

py::object common() { return self.use("common"); }

// The operations of a source are bound once its class exists, after the host
// listed the base's abstract operations as missing: list them again.
void settle_abstract(py::object cls) {
  py::set missing;
  for (auto name : cls.attr("__abstractmethods__")) {
    py::object op = cls.attr(name);
    if (py::hasattr(op, "__isabstractmethod__") && py::bool_(op.attr("__isabstractmethod__"))) missing.add(name);
  }
  cls.attr("__abstractmethods__") = py::reinterpret_steal<py::object>(PyFrozenSet_New(missing.ptr()));
}

// ------------------------------------------------------------ SPAN_ADMIN input

py::object clusterLog(py::object /*obj*/, py::object accounts_data) {
  return common().attr("intLogLocationSpanAdmin")(accounts_data);
}

py::object clusterCreds(py::object /*obj*/, py::object accounts_data) {
  return common().attr("getVnetCidrSubscriptionInfo")(accounts_data);
}

// The `vnet_cidr` list itself, once every entry holds the keys the command
// reads, so that no subscription is worked on before a faulty entry is found.
py::object clusterAccounts(py::object /*obj*/, py::object accounts_data) {
  if (!has(accounts_data, "vnet_cidr")) stop("**Error** YAML missing 'vnet_cidr'");
  py::list entries = need_list(accounts_data, "vnet_cidr", "");
  for (size_t i = 0; i < entries.size(); ++i)
    for (const char* key : {"arm_subscription_id", "arm_directory_id", "arm_application_id",
                            "arm_application_secret_env", "vwan"})
      need(entries[i], key, "vnet_cidr[" + std::to_string(i) + "]");
  return accounts_data["vnet_cidr"];
}

// ------------------------------------------------------------ Azure input

py::object migrateLog(py::object /*obj*/, py::object accounts_data) {
  need(accounts_data, "terraform", "");
  need(accounts_data["terraform"], "terraform_output", "terraform");
  return common().attr("initLogLocation")(accounts_data);
}

py::object migrateCreds(py::object /*obj*/, py::object accounts_data) {
  return common().attr("getAzureSubscriptionInfo")(accounts_data);
}

// Every entry and VNet element is checked before the list is built.
void check_accounts(py::list accounts, py::object creds) {
  for (size_t i = 0; i < accounts.size(); ++i) {
    std::string where = "account_info[" + std::to_string(i) + "]";
    py::object entry = accounts[i];
    for (const char* key : {"subscription_id", "vwan"}) need(entry, key, where);
    py::list vnets = need_list(entry, "vnets", where);
    for (size_t v = 0; v < vnets.size(); ++v)
      for (const char* key : {"vnet_name", "qvl_cidr"})
        need(vnets[v], key, where + ".vnets[" + std::to_string(v) + "]");
    py::object sub = entry["subscription_id"];
    if (common().attr("getSubscription")(creds, sub).is_none())
      stop("**Error** YAML azure_cred has no entry for subscription " + kt::str(sub) + " and no 'quorvel' entry");
  }
}

py::list migrateAccounts(py::object /*obj*/, py::object accounts_data) {
  py::object creds = common().attr("getAzureSubscriptionInfo")(accounts_data);
  py::list accounts = need_list(accounts_data, "account_info", "");
  check_accounts(accounts, creds);
  py::list out;
  for (auto item : accounts) {
    py::object entry = py::reinterpret_borrow<py::object>(item);
    py::object record = common().attr("getSubscription")(creds, entry["subscription_id"]);
    py::dict account;
    account["arm_subscription_id"] = entry["subscription_id"];
    account["arm_directory_id"] = record["dir_id"];
    account["arm_application_id"] = record["app_id"];
    account["arm_application_secret_env"] = record["secret_env"];
    account["vwan"] = entry["vwan"];
    py::dict vnets;
    for (auto vnet : entry["vnets"]) vnets[vnet["vnet_name"]] = vnet["qvl_cidr"];
    account["vnets"] = vnets;
    out.append(account);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(SpanSources, m) {
  self = kt::Module::init(m);
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  py::object base = kt::import("kt.arm.inf.SpanSourceBase").attr("SpanSourceBase");
  m.attr("SpanSourceBase") = base;
  py::object cluster = kt::ClassBuilder("ClusterVnetCidrMgmt", py::make_tuple(base), "The source of a SPAN_ADMIN input.")
      .method("getAccountList", &clusterAccounts, py::arg("accounts_data"))
      .method("intLogLocation", &clusterLog, py::arg("accounts_data"))
      .method("getVnetCidrSubscriptionInfo", &clusterCreds, py::arg("accounts_data"))
      .build(m);
  py::object migrate = kt::ClassBuilder("MigrateVnetCidrMgmt", py::make_tuple(base), "The source of an Azure migration input.")
      .method("getAccountList", &migrateAccounts, py::arg("accounts_data"))
      .method("intLogLocation", &migrateLog, py::arg("accounts_data"))
      .method("getVnetCidrSubscriptionInfo", &migrateCreds, py::arg("accounts_data"))
      .build(m);
  settle_abstract(cluster);
  settle_abstract(migrate);
}
