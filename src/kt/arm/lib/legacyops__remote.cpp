// Checks and changes from outside the classic API: the connectivity checks
// through the test suite's SSH helpers, and VM power and single routes over
// the ARM API.
#include "legacyops__internal.hpp"

#include "armclient.hpp"

#include <cstdlib>

namespace legacy {

namespace {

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

// The compute client, at the same Resource Manager address as the others.
py::object compute_client(py::object credential, py::object subscription_id) {
  return use("ComputeManagementClient")(credential, subscription_id, py::arg("base_url") = kt::arm::endpoint());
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

}  // namespace

void register_remote(py::module_& m) {
  m.def("vpn_ping_user_instance", &vpn_ping_user_instance, py::arg("logger"), py::arg("vnet_name"), py::arg("ssh_ip"),
        py::arg("ssh_username"), py::arg("ssh_pwd"), py::arg("instance_info"));
  m.def("ping_between_vm", &ping_between_vm, py::arg("logger"), py::arg("vnet_name"), py::arg("ssh_ip"),
        py::arg("ssh_username"), py::arg("ssh_pwd") = py::none(), py::arg("instance_ip") = py::none(),
        py::arg("retry") = 10, py::arg("ssh_key_file") = py::none());
  m.def("stop_vm", &stop_vm, py::arg("SUBSCRIPTION_ID"), py::arg("GROUP_NAME"), py::arg("VM_NAME"),
        py::arg("TENANT_ID"), py::arg("CLIENT"), py::arg("KEY"));
  m.def("start_vm", &start_vm, py::arg("SUBSCRIPTION_ID"), py::arg("GROUP_NAME"), py::arg("VM_NAME"),
        py::arg("TENANT_ID"), py::arg("CLIENT"), py::arg("KEY"));
  m.def("del_azure_route_table", &del_azure_route_table, py::arg("LOGGER"), py::arg("SUBSCRIPTION_ID"),
        py::arg("RESOURCE_GROUP_NAME"), py::arg("ROUTE_TABLE_NAME"), py::arg("ROUTE_NAME"), py::arg("TENANT_ID"),
        py::arg("CLIENT"), py::arg("KEY"));
}

}  // namespace legacy
