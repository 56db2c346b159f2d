// Legacy VNet utilities: module functions over the classic service-management
// API and the ARM API, used by test code to make sandbox VNets and test
// instances, check connectivity and remove them again.
//
// This file: the module's bindings and constants, the settings, and the small
// address and name helpers. The network-configuration document, the classic
// API access, the test instance and the ARM calls live in legacyops__*.cpp.
#include "legacyops__internal.hpp"

#include <cstdlib>

namespace legacy {

kt::Module self;

namespace {

// Settings, read when an operation runs. None has a built-in secret.
constexpr const char* kHostSetting = "KT_CLASSIC_MANAGEMENT_HOST";  // host or host:port
constexpr const char* kImageSetting = "KT_GATEWAY_IMAGE_URL";       // the gateway's disk image

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The classic management host: the setting when given, else the module's
// MS_MANAGEMENT_HOST (the public host). "host:port" is accepted; anything
// that is not a plain host with an optional port is refused here, before it
// can end up in a URL.
std::string management_host() {
  std::string host = env_text(kHostSetting);
  const char* source = kHostSetting;
  if (host.empty()) {
    host = kt::str(use("MS_MANAGEMENT_HOST"));
    source = "MS_MANAGEMENT_HOST";
  }
  bool ok = !host.empty() && host.find_first_of("/\\@?# \t\r\n") == std::string::npos;
  size_t colon = host.rfind(':');
  if (ok && colon != std::string::npos && host.find(']') == std::string::npos) {
    std::string port = host.substr(colon + 1);
    ok = colon > 0 && !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string::npos && std::stol(port) > 0 && std::stol(port) <= 65535;
  }
  if (!ok) kt::raise(PyExc_ValueError, std::string(source) + " must be a host name with an optional :port, not '" + host + "'");
  return host;
}

py::object split(py::handle text, const char* sep) { return text.attr("split")(py::str(sep)); }

py::object to_int(py::handle value) { return py::module_::import("builtins").attr("int")(value); }

}  // namespace

std::string classic_host() { return management_host(); }

py::object test_settings() {
  py::module_ main = py::module_::import("tests.main");
  if (!py::hasattr(main, "variables")) kt::raise(PyExc_ImportError, "cannot import name 'variables' from 'tests.main'");
  return main.attr("variables");
}

namespace {

// Response hook of the classic client's session: a redirect is refused before
// it is followed. The session would otherwise send the client certificate and
// the request body (a deployment holds the instance password) to whatever
// host the redirect names, and the SDK itself re-targets its host on a 307.
py::object refuse_redirect(py::object response, py::kwargs) {
  const int status = response.attr("status_code").cast<int>();
  py::object location = response.attr("headers").attr("get")("Location");
  if (status < 300 || status > 399 || location.is_none()) return py::none();
  py::module_ parse = py::module_::import("urllib.parse");
  // A URL's host and port, without any user information.
  auto host_of = [&](py::handle url) {
    std::string netloc = kt::str(parse.attr("urlsplit")(url).attr("netloc"));
    const size_t at = netloc.rfind('@');
    return at == std::string::npos ? netloc : netloc.substr(at + 1);
  };
  const std::string host = host_of(parse.attr("urljoin")(response.attr("url"), location));
  const std::string from = host_of(response.attr("url"));
  py::object error = use("AzureHttpError")(
      py::str("The classic management endpoint " + from + " answered " + std::to_string(status) +
              " with a redirect to " + host + ", which is not followed"),
      status);
  response.attr("close")();  // the redirect answer is dropped unread
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

// The SDK's client on a session of our own: it authenticates with the
// management certificate and follows no redirect.
py::object classic_client(py::handle subscription_id, py::handle cert_path) {
  std::string host = management_host();
  py::object session = use("requests").attr("Session")();
  session.attr("cert") = cert_path;
  session.attr("hooks")["response"].attr("append")(py::cpp_function(&refuse_redirect));
  return use("ServiceManagementService")(subscription_id, cert_path, py::arg("host") = host,
                                         py::arg("request_session") = session);
}

std::string error_text(const py::error_already_set& e) { return kt::str(e.value()); }

std::string error_message(const py::error_already_set& e) {
  py::object value = e.value();
  if (py::hasattr(value, "message")) return kt::str(value.attr("message"));
  return kt::str(value);
}

// ---------------------------------------------------------------- addresses

py::object ipstring_to_int(py::object ip_addr) {
  py::object parts = split(ip_addr, ".");
  py::object a = to_int(parts[py::int_(0)]), b = to_int(parts[py::int_(1)]);
  py::object c = to_int(parts[py::int_(2)]), d = to_int(parts[py::int_(3)]);
  return (a << py::int_(24)) + (b << py::int_(16)) + (c << py::int_(8)) + d;
}

py::object int_to_ipstring(py::object number) {
  py::object n = number;
  py::object p1 = n >> py::int_(24);
  py::object p2 = (n - (n & py::int_(0xFF000000UL))) >> py::int_(16);
  py::object p3 = (n - (n & py::int_(0xFFFF0000UL))) >> py::int_(8);
  py::object p4 = n - (n & py::int_(0xFFFFFF00UL));
  return py::str(".").attr("join")(py::make_tuple(py::str(p1), py::str(p2), py::str(p3), py::str(p4)));
}

namespace {

py::object cidrstring_to_ipint(py::object cidr, py::object ipaddr) {
  py::object base = split(split(cidr, "/")[py::int_(0)], ".");
  py::object a = to_int(base[py::int_(0)]), b = to_int(base[py::int_(1)]), c = to_int(base[py::int_(2)]);
  return (a << py::int_(24)) + (b << py::int_(16)) + (c << py::int_(8)) + to_int(ipaddr);
}

int calculate_vpc_subnet_bitlen(py::object local_subnet_size) {
  if (local_subnet_size.equal(py::int_(24))) return 2;
  if (local_subnet_size.equal(py::int_(23))) return 3;
  return 4;
}

bool validate_vnet_name(py::object logger, py::object vnet_name) {
  log(logger, "info", "validate_vnet_name vnet_name=" + kt::str(vnet_name));
  const py::str special("[]~!@#$%^&*()_+{}:;'|?<>\"=./\\");
  const py::str blank(" ");
  bool has_special = false, has_blank = false;
  for (py::handle ch : vnet_name) {
    if (blank.equal(ch)) {
      has_blank = true;
    } else if (special.contains(ch) || !ch.attr("isprintable")().cast<bool>()) {
      has_special = true;
    }
  }
  if (has_special) {
    log(logger, "error", "VNet name should not contain special characters. Aborting...");
    return false;
  }
  if (has_blank) {
    log(logger, "error", "VNet name should not contain white space.  Aborting...");
    return false;
  }
  if (py::len(vnet_name) > 15) {
    log(logger, "error", "VNet name cannot exceed 15 characters");
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- names

py::object get_vnet_name_with_local_ip(py::object vnet_name) {
  py::object ip = test_settings()["skyvane_ip"];
  if (vnet_name.contains(py::str("---"))) return vnet_name;
  return vnet_name + py::str("---") + ip.attr("replace")(py::str("."), py::str("-"));
}

py::object get_image_name(py::object logger) {
  std::string url = env_text(kImageSetting);
  std::string first = url.substr(0, url.find_first_of("\r\n"));
  // The file name of the ".vhd" URL, without its extension.
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t dot = first.find('.', start);
    pieces.push_back(first.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 2) {
    log(logger, "error", "skyvane azure image file parsing error, exiting...");
    return py::str("");
  }
  const std::string& stem = pieces[pieces.size() - 2];
  py::str name(stem.substr(stem.rfind('/') == std::string::npos ? 0 : stem.rfind('/') + 1));
  log(logger, "info", "image name %s", name);
  return std::move(name);
}

}  // namespace legacy

PYBIND11_MODULE(legacyops, m) {
  using namespace legacy;
  self = kt::Module::init(m);

  m.attr("copy") = kt::import("copy");
  kt::import("http.client");
  m.attr("http") = kt::import("http");
  m.attr("json") = kt::import("json");
  m.attr("requests") = kt::import("requests");
  m.attr("ssl") = kt::import("ssl");
  m.attr("time") = kt::import("time");
  m.attr("traceback") = kt::import("traceback");
  m.attr("xmltodict") = kt::import("xmltodict");
  // The current management clients take an azure-identity credential.
  m.attr("ClientSecretCredential") = kt::import("azure.identity").attr("ClientSecretCredential");
  m.attr("ComputeManagementClient") = kt::import("azure.mgmt.compute").attr("ComputeManagementClient");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.attr("AzureHttpError") = kt::import("azure.common").attr("AzureHttpError");
  // The classic SDK's public names (the VM records among them), then the
  // three this module names itself.
  py::module_ classic = kt::import("azure.servicemanagement");
  for (auto item : classic.attr("__dict__").cast<py::dict>()) {
    std::string name = kt::str(item.first);
    if (!name.empty() && name[0] != '_') m.attr(name.c_str()) = item.second;
  }
  for (const char* name : {"LinuxConfigurationSet", "OSVirtualHardDisk", "ServiceManagementService"})
    m.attr(name) = classic.attr(name);

  m.attr("MS_MANAGEMENT_HOST") = classic.attr("MANAGEMENT_HOST");
  // Connect and read time-out of the module's own requests, in seconds.
  m.attr("MS_MANAGEMENT_TIMEOUT") = py::int_(65);
  m.attr("rtb_xml_template") = py::str(
      "\n<RouteTable xmlns=\"http://schemas.microsoft.com/windowsazure\">\n"
      "        <Name>R0uTeTaBlEnAmE</Name>\n"
      "        <Label>R0uTeTaBlEnAmElAbEl</Label>\n"
      "        <Location>R0uTeTaBlEnAmEl0CaTi0N</Location>\n"
      "</RouteTable>");
  m.attr("SHORT_COUNTER") = py::int_(120);
  m.attr("LONG_COUNTER") = py::int_(300);

  m.def("ipstring_to_int", &ipstring_to_int, py::arg("ip_addr"));
  m.def("int_to_ipstring", &int_to_ipstring, py::arg("number"));
  m.def("cidrstring_to_ipint", &cidrstring_to_ipint, py::arg("cidr"), py::arg("ipaddr"));
  m.def("calculate_vpc_subnet_bitlen", &calculate_vpc_subnet_bitlen, py::arg("local_subnet_size"));
  m.def("validate_vnet_name", &validate_vnet_name, py::arg("logger"), py::arg("vnet_name"));
  m.def("get_vnet_name_with_local_ip", &get_vnet_name_with_local_ip, py::arg("vnet_name"));
  m.def("get_image_name", &get_image_name, py::arg("logger"));

  register_document(m);
  register_classic(m);
  register_instance(m);
  register_remote(m);
}
