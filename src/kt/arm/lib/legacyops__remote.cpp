// Checks and changes from outside the classic API: the connectivity checks
// through the test suite's SSH helpers, and VM power and single routes over
// the ARM API.
#include "legacyops__internal.hpp"

#include "armclient.hpp"

#include <cstdlib>
#include <vector>

namespace legacy {

namespace {

// The arguments of a call bound to the parameters as the host binds them
// (by position, then by name, then the defaults), for the functions that take
// a password or a client secret. A wrong call is refused with a type error
// that names parameters only: the bindings' own refusal would list every
// value given, the secret among them.
struct Param {
  const char* name;
  py::object fallback;  // none given: the argument is required
};

std::vector<py::object> bind_call(const char* function, const std::vector<Param>& params, const py::args& args,
                                  const py::kwargs& kwargs) {
  const std::string fn = std::string(function) + "()";
  std::vector<py::object> values(params.size());
  if (args.size() > params.size())
    kt::raise(PyExc_TypeError, fn + " takes " + std::to_string(params.size()) + " positional arguments but " +
                                   std::to_string(args.size()) + " were given");
  for (size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (auto item : kwargs) {
    std::string key = kt::str(item.first);
    size_t i = 0;
    while (i < params.size() && key != params[i].name) ++i;
    if (i == params.size()) kt::raise(PyExc_TypeError, fn + " got an unexpected keyword argument '" + key + "'");
    if (values[i]) kt::raise(PyExc_TypeError, fn + " got multiple values for argument '" + key + "'");
    values[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::string missing;
  size_t count = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    if (values[i]) continue;
    if (params[i].fallback) {
      values[i] = params[i].fallback;
      continue;
    }
    missing += std::string(count++ ? ", '" : "'") + params[i].name + "'";
  }
  if (count)
    kt::raise(PyExc_TypeError, fn + " missing " + std::to_string(count) + " required argument" + (count > 1 ? "s" : "") +
                                   ": " + missing);
  return values;
}

// The test suite's SSH helpers, imported when a check runs.
constexpr const char* kSshHelpers = "tests.ssh_helpers";

py::object ssh(const char* name) {
  py::module_ helpers = py::module_::import(kSshHelpers);
  if (!py::hasattr(helpers, name))
    kt::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + kSshHelpers + "'");
  return helpers.attr(name);
}

struct SshHelpers {
  py::object close = ssh("close_ssh_client");
  py::object launch = ssh("launch_ssh_client");
  py::object ping = ssh("ping_aws_user_instance");
};

bool truthy(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

py::object vpn_ping_user_instance(py::object logger, py::object vnet_name, py::object ssh_ip, py::object ssh_username,
                                  py::object ssh_pwd, py::object instance_info) {
  SshHelpers helpers;
  py::object address = instance_info[py::int_(2)][py::str("vnet_subnet_ip")];
  if (!truthy(address)) {
    log(logger, "error", "Can't find a user instance in VNet %s", vnet_name);
    return py::bool_(false);
  }
  py::object client = helpers.launch(logger, ssh_ip, ssh_username, ssh_pwd);
  if (!truthy(client)) {
    log(logger, "error", "Failed to ssh into the instance");
    return py::bool_(false);
  }
  py::object result = helpers.ping(logger, client, address, vnet_name);
  helpers.close(logger, client);
  return result;
}

py::object ping_between_vm(py::object logger, py::object vnet_name, py::object ssh_ip, py::object ssh_username,
                           py::object ssh_pwd, py::object instance_ip, py::object retry, py::object ssh_key_file) {
  SshHelpers helpers;
  if (!truthy(instance_ip)) {
    log(logger, "error", "Can't find a user instance in VNet %s", vnet_name);
    return py::bool_(false);
  }
  py::object client = helpers.launch(logger, ssh_ip, ssh_username, ssh_pwd, ssh_key_file);
  if (!truthy(client)) {
    log(logger, "error", "Failed to ssh into the instance");
    return py::bool_(false);
  }
  py::object result = helpers.ping(logger, client, instance_ip, vnet_name, py::arg("retry") = retry);
  helpers.close(logger, client);
  return result;
}

// ---------------------------------------------------------------- ARM

// The service principal's credential. The secret goes to the credential only.
py::object arm_credential(py::object tenant, py::object client, py::object key) {
  py::dict options;
  const char* authority = std::getenv("AZURE_AUTHORITY_HOST");
  // A private authority host has no public instance metadata to look up.
  if (authority && *authority) options["disable_instance_discovery"] = true;
  return use("ClientSecretCredential")(py::arg("tenant_id") = tenant, py::arg("client_id") = client,
                                       py::arg("client_secret") = key, **options);
}

// The compute client, at the same Resource Manager address as the others and
// asking for that address's tokens.
py::object compute_client(py::object credential, py::object subscription_id) {
  return kt::arm::compute_client(credential, subscription_id, use("ComputeManagementClient"));
}

void stop_vm(py::object SUBSCRIPTION_ID, py::object GROUP_NAME, py::object VM_NAME, py::object TENANT_ID,
             py::object CLIENT, py::object KEY) {
  py::object compute = compute_client(arm_credential(TENANT_ID, CLIENT, KEY), SUBSCRIPTION_ID);
  // Sent, not waited for.
  compute.attr("virtual_machines").attr("begin_power_off")(GROUP_NAME, VM_NAME, py::arg("polling") = false);
}

void start_vm(py::object SUBSCRIPTION_ID, py::object GROUP_NAME, py::object VM_NAME, py::object TENANT_ID,
              py::object CLIENT, py::object KEY) {
  py::object compute = compute_client(arm_credential(TENANT_ID, CLIENT, KEY), SUBSCRIPTION_ID);
  compute.attr("virtual_machines").attr("begin_start")(GROUP_NAME, VM_NAME, py::arg("polling") = false);
}

void del_azure_route_table(py::object LOGGER, py::object SUBSCRIPTION_ID, py::object RESOURCE_GROUP_NAME,
                           py::object ROUTE_TABLE_NAME, py::object ROUTE_NAME, py::object TENANT_ID, py::object CLIENT,
                           py::object KEY) {
  py::object network =
      kt::arm::network_client(arm_credential(TENANT_ID, CLIENT, KEY), SUBSCRIPTION_ID, use("NetworkManagementClient"));
  py::object response = network.attr("routes").attr("begin_delete")(RESOURCE_GROUP_NAME, ROUTE_TABLE_NAME, ROUTE_NAME,
                                                                    py::arg("polling") = false);
  log(LOGGER, "info", "response" + kt::str(response));
}

// The parameters of the functions bound through bind_call, made per call so
// that no Python object outlives the interpreter in a binding.
std::vector<Param> vpn_params() {
  return {{"logger", {}}, {"vnet_name", {}}, {"ssh_ip", {}}, {"ssh_username", {}}, {"ssh_pwd", {}}, {"instance_info", {}}};
}

std::vector<Param> between_params() {
  return {{"logger", {}},          {"vnet_name", {}},          {"ssh_ip", {}},      {"ssh_username", {}},
          {"ssh_pwd", py::none()}, {"instance_ip", py::none()}, {"retry", py::int_(10)}, {"ssh_key_file", py::none()}};
}

std::vector<Param> power_params() {
  return {{"SUBSCRIPTION_ID", {}}, {"GROUP_NAME", {}}, {"VM_NAME", {}}, {"TENANT_ID", {}}, {"CLIENT", {}}, {"KEY", {}}};
}

std::vector<Param> route_params() {
  return {{"LOGGER", {}},     {"SUBSCRIPTION_ID", {}}, {"RESOURCE_GROUP_NAME", {}}, {"ROUTE_TABLE_NAME", {}},
          {"ROUTE_NAME", {}}, {"TENANT_ID", {}},       {"CLIENT", {}},              {"KEY", {}}};
}

}  // namespace

void register_remote(py::module_& m) {
  m.def(
      "vpn_ping_user_instance",
      [](py::args args, py::kwargs kwargs) {
        auto v = bind_call("vpn_ping_user_instance", vpn_params(), args, kwargs);
        return vpn_ping_user_instance(v[0], v[1], v[2], v[3], v[4], v[5]);
      },
      "vpn_ping_user_instance(logger, vnet_name, ssh_ip, ssh_username, ssh_pwd, instance_info)");
  m.def(
      "ping_between_vm",
      [](py::args args, py::kwargs kwargs) {
        auto v = bind_call("ping_between_vm", between_params(), args, kwargs);
        return ping_between_vm(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
      },
      "ping_between_vm(logger, vnet_name, ssh_ip, ssh_username, ssh_pwd=None, instance_ip=None, retry=10, "
      "ssh_key_file=None)");
  m.def(
      "stop_vm",
      [](py::args args, py::kwargs kwargs) {
        auto v = bind_call("stop_vm", power_params(), args, kwargs);
        stop_vm(v[0], v[1], v[2], v[3], v[4], v[5]);
      },
      "stop_vm(SUBSCRIPTION_ID, GROUP_NAME, VM_NAME, TENANT_ID, CLIENT, KEY)");
  m.def(
      "start_vm",
      [](py::args args, py::kwargs kwargs) {
        auto v = bind_call("start_vm", power_params(), args, kwargs);
        start_vm(v[0], v[1], v[2], v[3], v[4], v[5]);
      },
      "start_vm(SUBSCRIPTION_ID, GROUP_NAME, VM_NAME, TENANT_ID, CLIENT, KEY)");
  m.def(
      "del_azure_route_table",
      [](py::args args, py::kwargs kwargs) {
        auto v = bind_call("del_azure_route_table", route_params(), args, kwargs);
        del_azure_route_table(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
      },
      "del_azure_route_table(LOGGER, SUBSCRIPTION_ID, RESOURCE_GROUP_NAME, ROUTE_TABLE_NAME, ROUTE_NAME, TENANT_ID, "
      "CLIENT, KEY)");
}

}  // namespace legacy
