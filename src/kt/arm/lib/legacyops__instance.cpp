// Test instances over the classic API: the waiters that poll requests,
// deployments and role instances, the creation of a test instance in a
// classic VNet, and the clean-up of what it left.
#include "legacyops__internal.hpp"

#include <cstdlib>
#include <optional>

namespace legacy {

namespace {

// The one error code after which create_user_instance tries again, with the next address; other
// codes end it.
constexpr const char* kAllocationFailure = "Networking.DeploymentVNetAddressAllocationFailure";
constexpr const char* kBlobDomain = "blob.core.windows.net";

// The limit is a Python object and is compared by Python's own rules; one that can't be compared
// with an int raises. The comparison is strict: with a limit of 5, a count of 5 passes and 6 is
// too many.
bool exceeds(long count, py::handle limit) {
  int result = PyObject_RichCompareBool(py::int_(count).ptr(), limit.ptr(), Py_GT);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

void pause(int seconds) { use("time").attr("sleep")(seconds); }

bool is_text(py::handle value, const char* text) { return py::str(text).equal(value); }

// instance_info is a list of such maps with one key, read by position.
py::dict entry(const char* key, py::handle value) {
  py::dict d;
  d[key] = value;
  return d;
}

py::object get_role_instance_status(py::object deployment, py::object role_instance_name) {
  for (py::handle instance : deployment.attr("role_instance_list")) {
    if (equal(instance.attr("instance_name"), role_instance_name)) return instance.attr("instance_status");
  }
  // None for an instance that is not listed. It differs from a status text, so wait_for_role takes
  // it as not ready and goes on polling.
  return py::none();
}

bool wait_for_role(py::object logger, py::object sms, py::object service_name, py::object deployment_name,
                   py::object role_instance_name, py::object max_count, py::object status) {
  // The first look comes before any pause, and a max_count of n allows n pauses and n + 1 looks.
  // With the 720 that wait_for_vm_to_be_ready passes, the pauses add up to 3600 seconds, an hour.
  long count = 0;
  py::object deployment = sms.attr("get_deployment_by_name")(service_name, deployment_name);
  while (!get_role_instance_status(deployment, role_instance_name).equal(status)) {
    if (exceeds(++count, max_count)) {
      log(logger, "error", "Azure timeout waiting for role instance status.");
      return false;
    }
    pause(5);
    // The deployment is a snapshot of one reply, so it has to be fetched anew; without this the
    // loop would test the same old status until the time-out.
    deployment = sms.attr("get_deployment_by_name")(service_name, deployment_name);
  }
  return true;
}

bool wait_for_deployment(py::object logger, py::object sms, py::object service_name, py::object deployment_name,
                         py::object state) {
  log(logger, "info", "vm and cs are %s %s and state is %s", service_name, deployment_name, state);
  long count = 0;
  py::object deployment = sms.attr("get_deployment_by_name")(service_name, deployment_name);
  while (!equal(deployment.attr("status"), state)) {
    // 360 pauses of 5 seconds give half an hour. An error from the SDK call is not caught here and
    // ends the wait in the caller.
    if (++count > 360) {
      log(logger, "error", "Azure timeout waiting for deployment status.");
      return false;
    }
    pause(5);
    deployment = sms.attr("get_deployment_by_name")(service_name, deployment_name);
  }
  return true;
}

}  // namespace

// The answer is "Succeeded", "Failed" or the error code Azure gave. "Failed" covers the time-out
// as well as an end without error details, so callers have to compare with "Succeeded" and not
// merely rule out "Failed". The pauses are 2 seconds: a max_count of 100 waits about 200 seconds
// besides the requests.
py::object wait_for_async(py::object logger, py::object sms, py::object request_id, py::object max_count) {
  long count = 0;
  py::object result = sms.attr("get_operation_status")(request_id);
  while (is_text(result.attr("status"), "InProgress")) {
    if (exceeds(++count, max_count)) {
      log(logger, "error", "timeout for async wait......");
      return py::str("Failed");
    }
    pause(2);
    result = sms.attr("get_operation_status")(request_id);
  }
  if (is_text(result.attr("status"), "Succeeded")) return py::str("Succeeded");
  py::object error = result.attr("error");
  if (PyObject_IsTrue(error.ptr()) == 1) {
    log(logger, "error", "Asynchronous operation error code: " + kt::str(error.attr("code")));
    // The code is handed on as it came, because create_user_instance tells by it whether another
    // address is worth trying.
    return error.attr("code");
  }
  log(logger, "error", "Asynchronous operation did not succeed....." + kt::str(result.attr("status")));
  return py::str("Failed");
}

bool wait_for_vm_to_be_ready(py::object logger, py::object sms, py::object vm_name, py::object state) {
  log(logger, "info", "vm_name is %s and state is %s", vm_name, state);
  // The deployment has to reach its state before the role instance is polled, and the two limits
  // add up: half an hour and then an hour of pauses at most. vm_name serves as the service,
  // deployment and role instance name, so this fits machines that use one name for all three, as
  // create_user_instance does.
  if (!wait_for_deployment(logger, sms, vm_name, vm_name, state)) return false;
  if (!wait_for_role(logger, sms, vm_name, vm_name, vm_name, py::int_(720), py::str("ReadyRole"))) return false;
  log(logger, "info", "VM is ready: %s", vm_name);
  return true;
}

// ---------------------------------------------------------------- test instance

namespace {

std::string traceback_text(const py::error_already_set& e) {
  // format_exception gives pieces that already end in newlines, hence the empty separator.
  py::object lines = use("traceback").attr("format_exception")(e.type(), e.value(), e.trace());
  return py::str("").attr("join")(lines).cast<std::string>();
}

bool create_user_instance(py::object logger, py::object vnet_name, py::object vnet_id, py::object vnet_region,
                          py::object vnet_size, py::list instance_info) {
  // Logs the reason and answers false, so that a refusal below is a single return statement.
  auto refuse = [&](const std::string& message, auto&&... args) {
    log(logger, "error", message, args...);
    return false;
  };
  py::object randint = py::module_::import("random").attr("randint");
  py::object settings = test_settings();

  // randint includes both ends, so a vnet_id of "SV12" can give anything from "INST12-0" to
  // "INST12-1000". The result names the service, the deployment and the role alike.
  py::object name = vnet_id.attr("replace")("SV", "INST") + py::str("-") + py::str(randint(0, 1000));
  // instance_info is the caller's own list and must come in empty: the service name goes to
  // position 0, the reserved address to 1, the subnet address to 2 and the VNet to 3.
  // cleanup_vnet_resources reads position 0, and the retry below rewrites position 2. The name is
  // added before the first check, so it is there even after a refusal.
  instance_info.append(entry("service_name", name));
  py::object vnet = get_vnet_name_with_local_ip(vnet_name);
  for (const char* key : {"azure_subscription_id", "azure_cert_path", "azure_account_name"}) {
    if (is_empty_text(settings[py::str(key)])) return refuse("azure account information is incomplete. Abort ...");
  }
  // The instance user's password comes from the environment only and is
  // never logged; without it no instance is made.
  const char* password = std::getenv("INSTANCE_USER_PASSWORD");
  if (!password || !*password) return refuse("INSTANCE_USER_PASSWORD is not set. Abort ...");

  py::object account = settings["azure_account_name"];
  py::object subscription_id = settings["azure_subscription_id"];
  py::object cert_path = settings["azure_cert_path"];
  py::object sms = classic_client(subscription_id, cert_path);
  log(logger, "info", "Connect to Azure %s", vnet_region);
  if (!azure_api_works(logger, account, subscription_id, cert_path))
    return refuse("Azure API for %s doesn't work. Please check again. Abort.", account);

  py::list sites;
  for (py::handle site : sms.attr("list_virtual_network_sites")()) sites.append(site.attr("name"));
  // vnet is the name with the local address already in it, so it can be compared directly with the
  // names Azure lists.
  if (!sites.contains(vnet)) return refuse("VNet %s does not exist. Please check again. Abort", vnet);
  log(logger, "debug", "VNet %s does exist", vnet);

  py::object linux_config = use("LinuxConfigurationSet")(
      py::arg("host_name") = "ubuntu", py::arg("user_name") = "ubuntu", py::arg("user_password") = py::str(password),
      py::arg("disable_ssh_password_authentication") = false);

  py::object gateway_image = get_image_name(logger);
  // Images are looked up by region, with the blanks replaced: a gateway image "gw" in "West US"
  // becomes "gw-West-US".
  py::object image_name = gateway_image + py::str("-") + vnet_region.attr("replace")(" ", "-");
  log(logger, "info", "Image name " + kt::str(image_name));
  if (is_empty_text(gateway_image)) return refuse("Can not find the cloud gateway image name, exiting...");
  auto image = kt::attempt([&] { return sms.attr("get_os_image")(image_name); });
  if (!image) return refuse("Can not load the Azure cloud gateway image " + kt::str(image_name));
  py::object image_location = image->attr("location");
  if (!image_location.equal(vnet_region))
    return refuse("Vnet Region " + kt::str(vnet_region) + " is different from image location " +
                  kt::str(image_location) +
                  ". Please download Skyvane gateway image to the Vnet region storage through Skyvane Onboarding. "
                  "Abort. ");
  py::object storage = image->attr("media_link").attr("split")(".")[py::int_(0)].attr("split")("//")[py::int_(1)];

  py::object subnets = get_vnet_subnets_in_azure(logger, subscription_id, cert_path, vnet);
  // The last subnet of the VNet is used. A list without subnets raises IndexError here, before
  // anything has been made in Azure.
  py::object subnet = subnets[py::int_(-1)];
  log(logger, "info", "new_subnet_cidr is " + kt::str(subnet[py::str("AddressPrefix")]));

  py::object reserved_name = py::str("ip-") + vnet;
  log(logger, "info", "before create_reserved_ip_address");
  // The first step that leaves something in Azure, which is why the checks come before it. The
  // address is given to the deployment by this name later, and cleanup_vnet_resources builds the
  // same "ip-" name to delete it, so the two must stay in step.
  sms.attr("create_reserved_ip_address")(py::arg("name") = reserved_name, py::arg("label") = reserved_name,
                                         py::arg("location") = vnet_region);
  pause(60);
  log(logger, "info", "after create_reserved_ip_address");
  // The address itself is not taken from the create call but read back by name, after the minute's
  // pause.
  py::object address = sms.attr("get_reserved_ip_address")(reserved_name).attr("address");
  log(logger, "info", "rsv_ip_addr is " + kt::str(reserved_name) + " " + kt::str(address));
  instance_info.append(entry("rsv_ip_addr", address));

  log(logger, "debug", kt::str(vnet) + " " + kt::str(name) + " " + kt::str(name) + " ");
  log(logger, "info", "before create_hosted_service");
  py::list services;
  for (py::handle service : sms.attr("list_hosted_services")()) services.append(service.attr("service_name"));
  // A hosted service that already has this name is used as it is; one is created only when the
  // name is not in the list.
  if (!services.contains(name)) {
    bool created = kt::attempt([&] {
                     log(logger, "info", "%s does not exist. Create a new one ...", name);
                     return sms.attr("create_hosted_service")(
                         py::arg("service_name") = name, py::arg("label") = name,
                         py::arg("description") = "create skyvane VNET from the Windows Azure cloud",
                         py::arg("location") = vnet_region);
                   }).has_value();
    if (!created) {
      // The reserved address was made just before and would stay behind without its service, so it
      // is given back before the refusal. The later refusals have no such step.
      sms.attr("delete_reserved_ip_address")(reserved_name);
      return refuse("the cloud service name " + kt::str(name) + " already exists. abort");
    }
  }
  log(logger, "info", "after create_hosted_service");
  log(logger, "info", "hosted service  " + kt::str(name) + " has been created...");

  py::str disk_link("https://" + kt::str(storage) + "." + kBlobDomain + "/vhds/" + kt::str(name) + "/" +
                    kt::str(image_name));
  py::object os_disk = use("OSVirtualHardDisk")(py::arg("source_image_name") = image_name,
                                                py::arg("media_link") = disk_link);

  py::object base = ipstring_to_int(subnet[py::str("AddressPrefix")].attr("split")("/")[py::int_(0)]);
  long host = 4;
  py::object private_ip = int_to_ipstring(base + py::int_(host));
  log(logger, "info", "vnet_subnet_ip: %s", private_ip);

  py::object network = use("ConfigurationSet")();
  network.attr("configuration_set_type") = "NetworkConfiguration";
  // The SDK sends the static address from this field.
  network.attr("static_virtual_network_ip_address") = private_ip;
  // The name appears twice because the collection object keeps its list in a field of the same
  // name.
  network.attr("input_endpoints").attr("input_endpoints").attr("append")(use("ConfigurationSetInputEndpoint")(
      py::arg("name") = "SSH", py::arg("protocol") = "tcp", py::arg("port") = "22", py::arg("local_port") = "22",
      py::arg("load_balanced_endpoint_set_name") = py::none(), py::arg("enable_direct_server_return") = false));
  network.attr("subnet_names").attr("append")(subnet[py::str("@name")]);

  log(logger, "info", "before create_virtual_machine_deployment");
  instance_info.append(entry("vnet_subnet_ip", private_ip));

  for (long attempts = 1;; ++attempts) {
    // Attempt n uses host n + 3, from host 4 in the first to host 258 in the 255th. The loop goes
    // round again only after an address failure; the other outcomes return or throw.
    if (attempts > 255) return refuse("Azure timeout create_virtual_machine_deployment");
    py::object result;
    try {
      result = sms.attr("create_virtual_machine_deployment")(
          py::arg("service_name") = name, py::arg("deployment_name") = name, py::arg("deployment_slot") = "production",
          py::arg("label") = name, py::arg("role_name") = name, py::arg("system_config") = linux_config,
          py::arg("os_virtual_hard_disk") = os_disk, py::arg("network_config") = network,
          py::arg("role_size") = vnet_size, py::arg("role_type") = "PersistentVMRole",
          py::arg("virtual_network_name") = vnet, py::arg("reserved_ip_name") = reserved_name);
    } catch (py::error_already_set& e) {
      // An error that kt::is_exception does not accept goes on to the caller. The others are
      // logged with their traceback and end the creation without another try.
      if (!kt::is_exception(e)) throw;
      log(logger, "error", "create_virtual_machine_deployment exception. \n" + error_text(e));
      log(logger, "error", traceback_text(e));
      return false;
    }
    log(logger, "info", "after create_virtual_machine_deployment");
    py::object request_id = result.attr("request_id");
    py::object operation = sms.attr("get_operation_status")(request_id);
    log(logger, "info", "Operation status: %s...", operation.attr("status"));
    py::object answer = wait_for_async(logger, sms, request_id, use("LONG_COUNTER"));
    if (is_text(answer, kAllocationFailure)) {
      log(logger, "info", "create_virtual_machine_deployment DeploymentVNetAddressAllocationFailure");
      private_ip = int_to_ipstring(base + py::int_(++host));
      instance_info[2] = entry("vnet_subnet_ip", private_ip);
      network.attr("static_virtual_network_ip_address") = private_ip;
      log(logger, "info", "try new vnet_subnet_ip: " + kt::str(private_ip));
      continue;
    }
    if (is_text(answer, "Failed")) return refuse("create_virtual_machine_deployment wait_for_async failed. \n");
    // Any other error code is a failed deployment too: nothing to wait for.
    if (!is_text(answer, "Succeeded"))
      return refuse("create_virtual_machine_deployment failed with error code %s", answer);
    log(logger, "info", "create_virtual_machine_deployment succeeded.");
    if (!wait_for_vm_to_be_ready(logger, sms, name, py::str("Running"))) return refuse("wait_for_vm_to_be_ready failed.");
    // Added once the machine is ready, so a fourth entry in the list is there only after success.
    instance_info.append(entry("virtual_network_id", vnet));
    return true;
  }
}

// ---------------------------------------------------------------- clean-up

// Runs `call` until it succeeds, at most SHORT_COUNTER times with a pause of
// 5 seconds after each failure. `failed` handles a failure and answers true
// to stop at once. Nothing when the loop gave up.
template <typename Call, typename Failed>
std::optional<py::object> retry_short(py::handle logger, const char* timeout_message, Call call, Failed failed) {
  for (long count = 1;; ++count) {
    // Checked before the call, so with a SHORT_COUNTER of 3 there are three calls with a pause
    // after each failure, and the time-out is reported in the fourth round.
    if (exceeds(count, use("SHORT_COUNTER"))) {
      log(logger, "error", timeout_message);
      return std::nullopt;
    }
    try {
      return py::object(call());
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      // A stop asked for by the handler and a time-out both give nothing; only the time-out
      // message in the log tells them apart.
      if (failed(e)) return std::nullopt;
    }
    pause(5);
  }
}

bool cleanup_vnet_resources(py::object logger, py::object vnet_name, py::object vnet_region, py::object instance_info) {
  py::object settings = test_settings();
  log(logger, "info", "cleanup_vnet_resources " + kt::str(vnet_name));
  // Relies on create_user_instance having put the service name at position 0. An empty list raises
  // here, before any request is made.
  py::object stored = instance_info[py::int_(0)][py::str("service_name")];
  log(logger, "debug", "cloud_service_name is " + kt::str(stored));
  py::object vnet = get_vnet_name_with_local_ip(vnet_name);
  py::object name = stored.attr("strip")();
  py::object reserved_name = py::str("ip-") + vnet;
  std::string disk_pattern = kt::str(name) + "-" + kt::str(name);

  py::object account = settings["azure_account_name"];
  py::object subscription_id = settings["azure_subscription_id"];
  py::object cert_path = settings["azure_cert_path"];
  py::object sms = classic_client(subscription_id, cert_path);
  log(logger, "info", "Connect to Azure %s", vnet_region);
  if (!azure_api_works(logger, account, subscription_id, cert_path)) {
    log(logger, "error", "Azure API for %s doesn't work. Please check again. Abort", account);
    return false;
  }

  // Answers false, which tells retry_short to go on after the message.
  auto log_message = [&](const py::error_already_set& e) {
    log(logger, "error", error_message(e));
    return false;
  };
  auto services = retry_short(logger, "Timeout cleanup_vnet_resources list_hosted_services",
                              [&] { return sms.attr("list_hosted_services")(); }, log_message);
  if (!services) return false;
  std::string missing = "the cloud service " + kt::str(name) + " does not exist. abort";
  bool found = false;
  for (py::handle service : *services) {
    if (equal(service.attr("service_name"), name)) {
      found = true;
      break;
    }
  }
  // An unknown service ends the clean-up before any delete, so the reserved address is not touched
  // in that case.
  if (!found) {
    log(logger, "error", missing);
    return false;
  }
  log(logger, "info", "Cloud Service " + kt::str(name) + " is found... Proceed to deletion...");

  auto properties = retry_short(
      logger, "Timeout cleanup_vnet_resources get_hosted_service_properties",
      [&] { return sms.attr("get_hosted_service_properties")(name, true); },
      [&](const py::error_already_set&) {
        log(logger, "error", missing);
        return false;
      });
  if (!properties) return false;
  log(logger, "info", "cleanup_vnet_resources get_hosted_service_properties done");

  for (py::handle deployment : properties->attr("deployments")) {
    for (size_t i = 0, n = py::len(deployment.attr("role_list")); i < n; ++i) {
      py::object disk = sms.attr("get_role")(name, name, name).attr("os_virtual_hard_disk").attr("disk_name");
      if (disk.contains(py::str(disk_pattern)))
        log(logger, "info", "found disk " + kt::str(disk) + ".  Need to delete it....");
    }
  }

  log(logger, "info", "call sms.delete_deployment(%s, %s)...", name, name);
  try {
    // The deployment goes first and is waited for, because Azure does not delete a hosted service
    // that still has one. The reserved address comes last, as it is in use for as long as the
    // deployment exists.
    py::object request = sms.attr("delete_deployment")(name, name);
    wait_for_async(logger, sms, request.attr("request_id"), use("SHORT_COUNTER"));
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    log(logger, "error", "cloud_service_name %s not found with exception %s...", name, py::str(error_text(e)));
    return false;
  }

  log(logger, "info", "call sms.delete_hosted_service(%s)...", name);
  // Tried once, unlike the listing before and the address after it; a failure ends the clean-up
  // with the reserved address still in place.
  if (!kt::attempt([&] { return sms.attr("delete_hosted_service")(name); })) {
    log(logger, "error", "cloud_service_name %s not found", name);
    return false;
  }
  log(logger, "info", "sms.delete_hosted_service(%s) is DONE...", name);

  log(logger, "info", "Delete reserved IP address %s....", reserved_name);
  auto deleted = retry_short(logger, "Timeout delete_reserved_ip_address",
                             [&] { return sms.attr("delete_reserved_ip_address")(reserved_name); },
                             [&](const py::error_already_set& e) {
                               log(logger, "error", error_message(e));
                               // An address that does not exist won't appear by waiting, so this
                               // stops the retries at once. The clean-up then answers false, the
                               // same as after a time-out.
                               return error_text(e).find("not exist") != std::string::npos;
                             });
  if (!deleted) return false;
  log(logger, "info", "Delete reserved IP address %s DONE....", reserved_name);
  return true;
}

}  // namespace

void register_instance(py::module_& m) {
  m.def("get_role_instance_status", &get_role_instance_status, py::arg("deployment"), py::arg("role_instance_name"));
  m.def("wait_for_async", &wait_for_async, py::arg("logger"), py::arg("sms"), py::arg("request_id"),
        py::arg("max_count"));
  // The "ReadyRole" default holds for Python callers; the C++ call in wait_for_vm_to_be_ready has
  // to pass the status itself.
  m.def("wait_for_role", &wait_for_role, py::arg("logger"), py::arg("sms"), py::arg("service_name"),
        py::arg("deployment_name"), py::arg("role_instance_name"), py::arg("max_count"),
        py::arg("status") = "ReadyRole");
  m.def("wait_for_deployment", &wait_for_deployment, py::arg("logger"), py::arg("sms"), py::arg("service_name"),
        py::arg("deployment_name"), py::arg("state"));
  m.def("wait_for_vm_to_be_ready", &wait_for_vm_to_be_ready, py::arg("logger"), py::arg("sms"), py::arg("vm_name"),
        py::arg("state"));
  m.def("create_user_instance", &create_user_instance, py::arg("logger"), py::arg("vnet_name"), py::arg("vnet_id"),
        py::arg("vnet_region"), py::arg("vnet_size"), py::arg("instance_info"));
  m.def("cleanup_vnet_resources", &cleanup_vnet_resources, py::arg("logger"), py::arg("vnet_name"),
        py::arg("vnet_region"), py::arg("instance_info"));
}

}  // namespace legacy
