// The Azure credential context of a run: the single InputScope that keeps the
// subscriptions' credential map and the dry-run flag and makes the credentials
// of a subscription on request, and the AzureCredential record it hands out.
// Secrets are read from the environment when a credential is made and go to
// the credential factory only.
#include "ktpy.hpp"

namespace {

// Constructing InputScope hands back one shared instance, so a map and a dry-run flag set on it
// once are seen by later callers. The map has to be set before a credential is asked for, since
// getCred ends the process without one. A request for a subscription runs getCred twice, once per
// factory, and wraps both results with the subscription id in one record. Nothing is cached: a
// further request reads the map and the environment again.
kt::Module self;

// ------------------------------------------------------------ AzureCredential

void cred_init(py::object obj, py::object subId, py::object csc, py::object spc) {
  obj.attr("subId") = subId;
  obj.attr("csc") = csc;
  obj.attr("spc") = spc;
}

py::object getCSC(py::object obj) { return obj.attr("csc"); }
py::object getSPC(py::object obj) { return obj.attr("spc"); }
py::object getSubId(py::object obj) { return obj.attr("subId"); }

// ------------------------------------------------------------ InputScope

py::object scope_new(py::object cls) {
  // The class's own __dict__ is asked, not an inherited attribute, so a subclass would get an
  // instance of its own. With no __init__ defined to run again, a second InputScope() returns the
  // object with its map and flag as they were.
  if (cls.attr("__dict__").contains("instance")) return cls.attr("instance");
  py::object instance = kt::import("builtins").attr("object").attr("__new__")(cls);
  cls.attr("instance") = instance;
  cls.attr("logger") = self.use("logging").attr("getLogger")(KT_MODULE_NAME);
  // These defaults sit on the class; the setters write to the instance, whose attributes then hide
  // them.
  cls.attr("subscriptionMap") = py::none();
  cls.attr("dry_run") = py::bool_(false);
  return instance;
}

void setSubscriptionMap(py::object obj, py::object subscriptionMap) { obj.attr("subscriptionMap") = subscriptionMap; }

// getCred relies on this not returning: past a call to it, entry would be unset or a missing
// credential would reach the caller.
[[noreturn]] void fail(py::object obj, const std::string& message) {
  obj.attr("logger").attr("error")(message);
  kt::exit(1);
}

py::object getCred(py::object obj, py::object subscriptionId, py::object factory) {
  py::object map = obj.attr("subscriptionMap");
  if (map.is_none() || !py::bool_(map)) fail(obj, "**Error** subscription map not defined");
  py::object entry;
  // A subscription's own entry wins, and "quorvel" serves those without one. With {"a": X,
  // "quorvel": Y}, "a" gives X and "b" gives Y; without "quorvel", "b" ends the run.
  if (auto own = kt::attempt([&] { return py::object(map[subscriptionId]); })) {
    entry = *own;
  } else if (map.attr("__contains__")("quorvel").cast<bool>()) {
    entry = map["quorvel"];
  } else {
    fail(obj, "**Error** Missing arm_subscription_id defintion for " + kt::str(subscriptionId));
  }
  py::object dir_id = entry["dir_id"];
  py::object app_id = entry["app_id"];
  // No variable name, or no such variable: no secret, and so no credential.
  py::object env = entry["secret_env"];
  const bool named = py::isinstance<py::str>(env) && py::len(env) > 0;
  py::object secret = named ? self.use("os").attr("environ").attr("get")(env) : py::object(py::none());
  // The factory is called even when the secret is None, and reports failure by returning None; an
  // exception from it passes through to the caller.
  py::object credential = factory(dir_id, app_id, secret);
  if (!credential.is_none()) return credential;
  // The line names what the operator can fix: the variable to set, never
  // its value.
  std::string why;
  // The order of these tests matters: len would raise on None, so an unset variable is ruled out
  // before an empty one.
  if (!named)
    why = ": no environment variable is named for its client secret (arm_application_secret_env)";
  else if (secret.is_none())
    why = ": environment variable " + kt::str(env) + ", which holds its client secret, is not set";
  else if (py::len(secret) == 0)
    why = ": environment variable " + kt::str(env) + ", which holds its client secret, is empty";
  else
    why = ": its arm_directory_id, arm_application_id and the client secret in environment variable " + kt::str(env) +
          " make no credential";
  fail(obj, "**Error** Failed to get Azure account credential for " + kt::str(subscriptionId) + why);
}

py::object scopeGetCSC(py::object obj, py::object subscriptionId) {
  return obj.attr("_getCred")(subscriptionId, self.use("get_ad_cs_credential"));
}

py::object scopeGetSPC(py::object obj, py::object subscriptionId) {
  return obj.attr("_getCred")(subscriptionId, self.use("get_ad_sp_credential"));
}

// Both credentials must be made: if either fails, the process ends, so no half-filled record is
// returned.
py::object generateAzureCredential(py::object obj, py::object subId) {
  py::object csc = obj.attr("getCSC")(subId);
  py::object spc = obj.attr("getSPC")(subId);
  return self.use("AzureCredential")(subId, csc, spc);
}

// No method here clears the flag, so a dry run stays one.
void setDryRun(py::object obj) { obj.attr("dry_run") = py::bool_(true); }
py::object isDryRun(py::object obj) { return obj.attr("dry_run"); }

}  // namespace

PYBIND11_MODULE(InputScope, m) {
  self = kt::Module::init(m);
  m.attr("logging") = kt::import("logging");
  m.attr("os") = kt::import("os");
  py::module_ utils = kt::import("kt.arm.lib.arm_utils");
  m.attr("get_ad_cs_credential") = utils.attr("get_ad_cs_credential");
  m.attr("get_ad_sp_credential") = utils.attr("get_ad_sp_credential");

  kt::ClassBuilder("AzureCredential", py::tuple(), "The credentials of one subscription.")
      .method("__init__", &cred_init, py::arg("subId"), py::arg("csc"), py::arg("spc"))
      .method("getCSC", &getCSC)
      .method("getSPC", &getSPC)
      .method("getSubId", &getSubId)
      .build(m);

  kt::ClassBuilder("InputScope", py::tuple(), "The credential context of a run (one instance per process).")
      .staticmethod("__new__", &scope_new, py::arg("cls"))
      .method("setSubscriptionMap", &setSubscriptionMap, py::arg("subscriptionMap"))
      .method("getCSC", &scopeGetCSC, py::arg("subscriptionId"))
      .method("getSPC", &scopeGetSPC, py::arg("subscriptionId"))
      .method("generateAzureCredential", &generateAzureCredential, py::arg("subId"))
      .method("setDryRun", &setDryRun)
      .method("isDryRun", &isDryRun)
      .method("_getCred", &getCred, py::arg("subscriptionId"), py::arg("getCred"))
      .build(m);
}
