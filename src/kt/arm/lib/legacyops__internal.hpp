// Shared pieces of the legacy VNet utilities (kt.arm.lib.legacyops), split
// over several sources: the module object, logging on the caller's logger and
// the few values every part needs.
#pragma once

#include "ktpy.hpp"

#include <string>
#include <utility>

namespace legacy {

// The module itself: every binding (the SDK client, time, xmltodict, ...) is
// read from it at call time, so a test can put a double in its place.
extern kt::Module self;

inline py::object use(const char* name) { return self.use(name); }

// logger.<level>(message, *args): the arguments are handed to logging, which
// formats them, as the caller's own code would.
template <typename... Args>
void log(py::handle logger, const char* level, const std::string& message, Args&&... args) {
  logger.attr(level)(py::str(message), std::forward<Args>(args)...);
}

// `from tests.main import variables`: the test settings, read afresh per call.
py::object test_settings();

// The classic management host, "host" or "host:port", from the settings.
std::string classic_host();

// The classic management client for one subscription, on the configured host.
py::object classic_client(py::handle subscription_id, py::handle cert_path);

// a == b with the host's equality.
inline bool equal(py::handle a, py::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// True when `value` is the empty text.
inline bool is_empty_text(py::handle value) { return py::isinstance<py::str>(value) && py::len(value) == 0; }

// Texts of an error caught from the SDK: its `message` when it has one (the
// current SDK errors have none), else its own text.
std::string error_message(const py::error_already_set& e);
std::string error_text(const py::error_already_set& e);

// Functions of one part that another part calls.
py::object get_vnet_name_with_local_ip(py::object vnet_name);
py::object get_image_name(py::object logger);
py::object ipstring_to_int(py::object ip_addr);
py::object int_to_ipstring(py::object number);
py::object get_empty_vnet_json();
py::object form_new_vnet_json_with_vnet_name_with_local_ip(py::object logger, py::object vnet_name, py::object location,
                                                           py::object cidr, py::object subnet_arry);
py::object form_new_vnet_json_with_vnet_name(py::object vnet_name, py::object location, py::object cidr,
                                             py::object subnet_arry);
py::object add_one_vnet_json(py::object vnet_json, py::object new_node);
py::object remove_one_vnet_from_json(py::object vnet_json, py::object vnet_name);
py::object get_xml_from_json(py::object json_input);

bool azure_api_works(py::object logger, py::object account_name, py::object subscription_id,
                     py::object certificate_path);
bool vnet_name_in_azure(py::object subscription_id, py::object cert_path, py::object vnet_name);
py::object get_all_existing_vnets_json_from_azure(py::object logger, py::object subscription_id, py::object cert_file);
py::object get_vnet_subnets_in_azure(py::object logger, py::object subscription_id, py::object cert_path,
                                     py::object vnet_name);
bool set_vnets_in_azure(py::object logger, py::object subscription_id, py::object cert_path, py::object vnet_json);

py::object wait_for_async(py::object logger, py::object sms, py::object request_id, py::object max_count);
bool wait_for_vm_to_be_ready(py::object logger, py::object sms, py::object vm_name, py::object state);

// Registration of each part's functions on the module.
void register_document(py::module_& m);
void register_classic(py::module_& m);
void register_instance(py::module_& m);
void register_remote(py::module_& m);

}  // namespace legacy
