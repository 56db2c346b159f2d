#include "armclient.hpp"

namespace kt {
namespace arm {

const char* const kEndpointVariable = "KT_ARM_ENDPOINT";
const char* const kDefaultEndpoint = "https://management.azure.com";

namespace {

// The address as an error may quote it: a login written into it
// ("https://user:password@host") is masked.
std::string shown(const std::string& value) {
  const size_t scheme = value.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = value.find_first_of("/?#", from);
  if (end == std::string::npos) end = value.size();
  const size_t at = value.rfind('@', end);
  if (at == std::string::npos || at < from) return value;
  return value.substr(0, from) + "***" + value.substr(at);
}

[[noreturn]] void refuse(const std::string& value, const std::string& why) {
  kt::raise(PyExc_ValueError, std::string(kEndpointVariable) + " must be an https address such as " +
                                  kDefaultEndpoint + " (" + why + "): '" + shown(value) + "'");
}

py::object default_class(py::handle client_class, const char* module, const char* name) {
  if (!client_class.is_none()) return py::reinterpret_borrow<py::object>(client_class);
  return kt::import(module).attr(name);
}

}  // namespace

std::string endpoint() {
  py::object environ = kt::import("os").attr("environ");
  std::string value = py::str(environ.attr("get")(kEndpointVariable, ""));
  if (value.empty()) return kDefaultEndpoint;
  py::object parts;
  try {
    parts = kt::import("urllib.parse").attr("urlsplit")(value);
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    refuse(value, "not a URL");
  }
  std::string scheme = py::str(parts.attr("scheme"));
  if (scheme != "https") refuse(value, "scheme is not https");
  bool has_host = false;
  try {
    has_host = !parts.attr("hostname").is_none();
    py::object port = parts.attr("port");  // a port that is not a number raises here
    (void)port;
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    refuse(value, "bad port");
  }
  if (!has_host) refuse(value, "no host");
  if (!parts.attr("username").is_none()) refuse(value, "user name in the address");
  if (!std::string(py::str(parts.attr("query"))).empty() || !std::string(py::str(parts.attr("fragment"))).empty())
    refuse(value, "query or fragment in the address");
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string segment(const std::string& piece) {
  return py::str(kt::import("urllib.parse").attr("quote")(piece, py::arg("safe") = ""));
}

py::list credential_scopes(const std::string& address) {
  py::list scopes;
  scopes.append(py::str(address + "/.default"));
  return scopes;
}

namespace {

// A client of one subscription at the configured address, asking for its tokens.
py::object subscription_client(py::handle credential, py::handle subscription_id, py::object cls) {
  const std::string address = endpoint();
  return cls(credential, subscription_id, py::arg("base_url") = address,
             py::arg("credential_scopes") = credential_scopes(address));
}

}  // namespace

py::object network_client(py::handle credential, py::handle subscription_id, py::handle client_class) {
  return subscription_client(credential, subscription_id,
                             default_class(client_class, "azure.mgmt.network", "NetworkManagementClient"));
}

py::object resourcegraph_client(py::handle credential, py::handle client_class) {
  py::object cls = default_class(client_class, "azure.mgmt.resourcegraph", "ResourceGraphClient");
  const std::string address = endpoint();
  return cls(credential, py::arg("base_url") = address, py::arg("credential_scopes") = credential_scopes(address));
}

py::object lock_client(py::handle credential, py::handle subscription_id, py::handle client_class) {
  return subscription_client(credential, subscription_id,
                             default_class(client_class, "azure.mgmt.resource.locks", "ManagementLockClient"));
}

py::object compute_client(py::handle credential, py::handle subscription_id, py::handle client_class) {
  return subscription_client(credential, subscription_id,
                             default_class(client_class, "azure.mgmt.compute", "ComputeManagementClient"));
}

}  // namespace arm
}  // namespace kt
