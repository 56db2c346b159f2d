// Access to the classic management API of one subscription: the probes through
// the classic SDK, the network configuration read and written over our own
// HTTPS exchange, and the sandbox VNets made and removed with them.
#include "legacyops__internal.hpp"

namespace legacy {

namespace {

// What one exchange brings back, detached from the connection, which is closed by then.
// carries_not_found and raise_error_reply use the body as bytes, so they may follow only an
// exchange made with read_body true; set_vnets_in_azure reads no body and goes by the reason
// alone.
struct Reply {
  int status = 0;
  std::string reason;
  py::object body;  // bytes; none when the body was not read
};

std::string media_path(py::handle subscription_id) {
  // The subscription id is one path segment: quoted, so that no character of
  // it can point the request at another resource.
  py::object quote = py::module_::import("urllib.parse").attr("quote");
  // By default quote leaves a slash as it is; the empty safe argument makes it escape that too. An
  // id of "a/b" thus gives "/a%2Fb/services/networking/media" and still fills one segment.
  return "/" + quote(py::str(subscription_id), py::arg("safe") = "").cast<std::string>() + "/services/networking/media";
}

// One request on the subscription's network configuration. The connection
// checks the server against the system's trusted authorities and its host
// name, authenticates with the management certificate (the file holds the
// certificate and its key), and gives up after the module's time-out; every
// transport failure reaches the caller.
Reply exchange(const char* method, py::handle subscription_id, py::handle cert, py::object body, bool debug,
               bool read_body) {
  py::object context = use("ssl").attr("create_default_context")();
  context.attr("load_cert_chain")(cert, cert);
  py::object connection = use("http").attr("client").attr("HTTPSConnection")(
      classic_host(), py::arg("context") = context, py::arg("timeout") = use("MS_MANAGEMENT_TIMEOUT"));
  // At level 1 http.client prints the exchange to standard output, the request body included. Of
  // the callers here, the PUT in set_vnets_in_azure turns this on and the two GETs leave it off.
  if (debug) connection.attr("set_debuglevel")(1);
  py::dict headers;
  headers["x-ms-version"] = "2015-04-01";
  headers["Content-Type"] = "text/plain";
  Reply reply;
  // Status, reason and body are copied out before the connection is closed, since the body can't
  // be read afterwards. The handler covers the casts as well as the transport: whatever is thrown,
  // the connection is closed first and the same exception goes on to the caller.
  try {
    connection.attr("request")(method, media_path(subscription_id), py::arg("body") = body,
                               py::arg("headers") = headers);
    py::object response = connection.attr("getresponse")();
    reply.status = response.attr("status").cast<int>();
    reply.reason = kt::str(response.attr("reason"));
    reply.body = read_body ? response.attr("read")() : py::none();
  } catch (...) {
    connection.attr("close")();
    throw;
  }
  connection.attr("close")();
  return reply;
}

// Takes 200 to 299. http.client follows no redirects, so a 301 arrives here as it was sent and
// counts as an error reply.
bool is_success(const Reply& reply) { return reply.status >= 200 && reply.status < 300; }

// Looks for the error code as raw bytes anywhere in the body, without parsing it. The status plays
// no part, so callers ask is_success first; otherwise a good document that happened to contain the
// word would pass for a missing configuration.
bool carries_not_found(const Reply& reply) { return reply.body.contains(py::bytes("ResourceNotFound")); }

// An error reply that is not "no configuration yet" is no document: it
// reaches the caller, so that nothing is ever built on top of it.
[[noreturn]] void raise_error_reply(const Reply& reply, py::handle subscription_id) {
  // With "replace", bytes that are not valid UTF-8 become replacement characters. A strict decode
  // would raise its own error here and hide the reply that is being reported.
  std::string text = kt::str(reply.body.attr("decode")("utf-8", "replace"));
  if (text.size() > 2000) text = text.substr(0, 2000) + "...";
  std::string message = "GET " + media_path(subscription_id) + " answered " + std::to_string(reply.status) + " " +
                        reply.reason + ": " + text;
  // error_already_set picks up the Python error that is pending when it is constructed, so
  // PyErr_SetObject has to run before the throw. The type is taken from the instance itself, and
  // Python callers can therefore catch AzureHttpError with its status.
  py::object error = use("AzureHttpError")(message, reply.status);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// The reply body as a network-configuration document. A network configuration
// declares no entities: a document that does is refused (ValueError), stated
// here rather than left to the parser's default, so that entity expansion can
// never blow a small reply up into a huge document.
py::object parse_document(py::handle body) {
  return use("xmltodict").attr("parse")(body, py::arg("disable_entities") = true);
}

// The sites entry of a parsed document, and the map that holds it; none when
// the path to it is not there.
std::pair<py::object, py::object> find_sites(py::handle doc) {
  // holder trails cur by one step, so at the end it is the VirtualNetworkSites map and cur the
  // value of its VirtualNetworkSite key: a list for several sites, a map for one. Both are
  // references into doc, and a write to holder changes the document. An empty element is parsed to
  // none, which is not a map, so the walk then ends with two nones.
  py::object holder, cur = py::reinterpret_borrow<py::object>(doc);
  for (const char* key : {"NetworkConfiguration", "VirtualNetworkConfiguration", "VirtualNetworkSites",
                          "VirtualNetworkSite"}) {
    if (!py::isinstance<py::dict>(cur) || !cur.contains(py::str(key))) return {py::none(), py::none()};
    holder = cur;
    cur = cur[py::str(key)];
  }
  return {holder, cur};
}

// Turns the parsed "@name" into the plain "name" that build_site reads. build_site turns it back
// into "@name", so a subnet that passes through rebuild_site keeps the parsed form.
py::dict subnet_map(py::handle subnet) {
  py::dict entry;
  entry["name"] = subnet[py::str("@name")];
  entry["AddressPrefix"] = subnet[py::str("AddressPrefix")];
  return entry;
}

// The found site rebuilt by the site builder, its subnets always as a list.
py::object rebuild_site(py::object logger, py::handle site, bool in_list) {
  py::object location = site[py::str("@Location")];
  py::object prefix = kt::dig(site, {"AddressSpace", "AddressPrefix"});
  py::list subnets;
  py::object entry = kt::dig(site, {"Subnets", "Subnet"});
  if (py::isinstance<py::list>(entry)) {
    for (py::handle subnet : entry) subnets.append(subnet_map(subnet));
  } else {
    // One subnet, parsed as a single map.
    py::object name = entry[py::str("@name")];
    // in_list tells which branch of get_existing_vnet_json_from_azure found the site. It decides
    // where the subnet's name is reported and has no effect on the result.
    if (in_list)
      kt::print(kt::str(name));
    else
      logger.attr("error")(name);
    subnets.append(subnet_map(entry));
  }
  // The builder that takes the name as given is needed here, because a name read back from Azure
  // is already complete; form_new_vnet_json_with_vnet_name would extend it a second time. The
  // rebuilt site holds the name, location, address prefix and subnets; other elements of the
  // parsed site are not carried over.
  return form_new_vnet_json_with_vnet_name_with_local_ip(logger, site[py::str("@name")], location, prefix, subnets);
}

}  // namespace

bool azure_api_works(py::object logger, py::object account_name, py::object subscription_id,
                     py::object certificate_path) {
  // The client is made outside the attempt, so an error in making it reaches the caller. A failed
  // list_locations call, the actual probe of the credentials and the service, becomes a false
  // answer.
  py::object sms = classic_client(subscription_id, certificate_path);
  bool works = kt::attempt([&] { return sms.attr("list_locations")(); }).has_value();
  log(logger, "debug", works ? "Azure API for %s works" : "Azure API for %s doesn't work", account_name);
  return works;
}

bool vnet_name_in_azure(py::object subscription_id, py::object cert_path, py::object vnet_name) {
  py::object ip = test_settings()["skyvane_ip"];
  py::object sms = classic_client(subscription_id, cert_path);
  py::list names;
  for (py::handle site : sms.attr("list_virtual_network_sites")()) names.append(site.attr("name"));
  py::object wanted = vnet_name + py::str("---") + ip.attr("replace")(py::str("."), py::str("-"));
  return names.contains(wanted);
}

py::object get_all_existing_vnets_json_from_azure(py::object logger, py::object subscription_id, py::object cert_file) {
  Reply reply = exchange("GET", subscription_id, cert_file, py::none(), false, true);
  log(logger, "info", "original xml:");
  logger.attr("info")(reply.body);
  // An error reply that names ResourceNotFound means that the subscription has no configuration
  // yet, and the empty document stands in for it, so the first VNet can be added like a later one.
  // Other error replies throw; were they taken for an empty document, the next PUT would send a
  // configuration without the existing sites.
  if (!is_success(reply)) {
    if (!carries_not_found(reply)) raise_error_reply(reply, subscription_id);
    log(logger, "info", "get_all_existing_vnets_json_from_azure has no existing VNet");
    return get_empty_vnet_json();
  }
  // The decoded text is dropped. What the call adds is that a body which is not valid UTF-8 raises
  // here, before it is parsed and before a caller can write anything back.
  reply.body.attr("decode")("utf-8");
  py::object doc = parse_document(reply.body);
  log(logger, "info", "original vnet json");
  log(logger, "info", kt::json_dumps(doc, 2));
  auto [holder, sites] = find_sites(doc);
  // Several sites are already a list, and a document without sites has nothing to wrap; both are
  // returned as parsed. What remains is the single site.
  if (holder.is_none() || !py::isinstance<py::dict>(sites)) return doc;
  // One site, parsed as a single map: made a list of one.
  py::object node = use("copy").attr("deepcopy")(sites);
  log(logger, "info", "new node json");
  log(logger, "info", kt::json_dumps(node, 2));
  py::list list;
  list.append(node);
  // holder is the map inside doc, so this assignment is what changes the document to be returned.
  // From here on the site has the same list form as in a document with several sites.
  holder[py::str("VirtualNetworkSite")] = list;
  log(logger, "info", "final vnet json");
  log(logger, "info", kt::json_dumps(doc, 2));
  return doc;
}

// The name is compared with the stored "@name", so it must be the full one with its address
// suffix, unlike the bare name that vnet_name_in_azure takes. An empty map is the answer for no
// configuration, no sites and no site of that name alike; a caller can't tell these apart.
py::object get_existing_vnet_json_from_azure(py::object logger, py::object subscription_id, py::object cert_file,
                                             py::object vnet_name) {
  Reply reply = exchange("GET", subscription_id, cert_file, py::none(), false, true);
  if (!is_success(reply)) {
    if (!carries_not_found(reply)) raise_error_reply(reply, subscription_id);
    return py::dict();
  }
  py::object doc = parse_document(reply.body);
  auto [holder, sites] = find_sites(doc);
  if (holder.is_none()) return py::dict();
  if (py::isinstance<py::list>(sites)) {
    for (py::handle site : sites) {
      if (equal(site[py::str("@name")], vnet_name)) return rebuild_site(logger, site, true);
    }
    return py::dict();
  }
  if (!equal(sites[py::str("@name")], vnet_name)) return py::dict();
  return rebuild_site(logger, sites, false);
}

py::object get_vnet_subnets_in_azure(py::object logger, py::object subscription_id, py::object cert_path,
                                     py::object vnet_name) {
  // For a site that was found this is a list even when the VNet has one subnet, since rebuild_site
  // goes through build_site. Its entries have the keys "@name" and "AddressPrefix".
  return kt::dig(get_existing_vnet_json_from_azure(logger, subscription_id, cert_path, vnet_name), {"Subnets", "Subnet"});
}

// vnet_json has to be the whole configuration, not one site: the callers here read the full
// document, change a site in it and send everything back.
bool set_vnets_in_azure(py::object logger, py::object subscription_id, py::object cert_path, py::object vnet_json) {
  py::object xml = get_xml_from_json(vnet_json);
  logger.attr("debug")(xml);
  // The text is encoded here because http.client would encode a str body as Latin-1 and fail on
  // characters outside it. No body is read, since the result rests on the reason phrase.
  Reply reply = exchange("PUT", subscription_id, cert_path, xml.attr("encode")("utf-8"), true, false);
  // Success is the phrase that goes with status 202; a reply of "200 OK" would count as a failure.
  // Accepted means that Azure took the request, not that the change is finished, and nothing here
  // waits for it.
  if (reply.reason == "Accepted") {
    log(logger, "info", "set_vnets_in_azure passed");
    return true;
  }
  log(logger, "error", "set_vnets_in_azure failed");
  return false;
}

// ---------------------------------------------------------------- sandbox VNets

namespace {

bool add_new_vnet_in_azure(py::object logger, py::object subscription_id, py::object cert_path, py::object vnet_name,
                           py::object location, py::object cidr, py::object subnet_arry) {
  py::object config = get_all_existing_vnets_json_from_azure(logger, subscription_id, cert_path);
  log(logger, "info", "add_new_vnet_in_azure get_all_existing_vnets_json_from_azure");
  log(logger, "info", kt::json_dumps(config, 2));
  // False stands for a name already taken as well as for a refused write; only the second logs an
  // error here. The check takes the bare name, as does the builder below, and both add the suffix.
  if (vnet_name_in_azure(subscription_id, cert_path, vnet_name)) return false;
  // The document is changed in place, so the returned value is not needed and config is what goes
  // into the PUT.
  add_one_vnet_json(config, form_new_vnet_json_with_vnet_name(vnet_name, location, cidr, subnet_arry));
  log(logger, "info", "add_new_vnet_in_azure add_one_vnet_json");
  log(logger, "info", kt::json_dumps(config, 2));
  if (set_vnets_in_azure(logger, subscription_id, cert_path, config)) {
    log(logger, "info", "add_new_vnet_in_azure passed.");
    return true;
  }
  log(logger, "error", "add_new_vnet_in_azure failed. Abort.");
  return false;
}

bool create_vnet_sandbox(py::object logger, py::object vnet_name, py::object vnet_region, py::object vnet_cidr) {
  py::object settings = test_settings();
  // The three settings are checked before the first request, so an incomplete account ends here
  // without any traffic.
  for (const char* key : {"azure_subscription_id", "azure_cert_path", "azure_account_name"}) {
    if (is_empty_text(settings[py::str(key)])) {
      log(logger, "error", "azure account information is incomplete. Abort ...");
      return false;
    }
  }
  py::object account = settings["azure_account_name"];
  py::object subscription_id = settings["azure_subscription_id"];
  py::object cert_path = settings["azure_cert_path"];
  log(logger, "info", "Connect to Azure %s", vnet_region);
  if (!azure_api_works(logger, account, subscription_id, cert_path)) {
    log(logger, "error", "Azure API for %s doesn't work. Please check again. Abort.", account);
    return false;
  }
  if (vnet_name_in_azure(subscription_id, cert_path, vnet_name)) {
    log(logger, "error", "VNET " + kt::str(vnet_name) + " has already been taken," + " please use a different name.");
    return false;
  }
  py::dict subnet;
  subnet["name"] = "public-1";
  subnet["AddressPrefix"] = vnet_cidr;
  py::list subnets;
  subnets.append(subnet);
  log(logger, "info", "create subnet %s - %s", subnet["name"], subnet["AddressPrefix"]);
  log(logger, "info", "calling add_new_vnet_in_azure %s, %s, %s...", vnet_name, vnet_region, vnet_cidr);
  if (!add_new_vnet_in_azure(logger, subscription_id, cert_path, vnet_name, vnet_region, vnet_cidr, subnets)) {
    log(logger, "error", "vnet " + kt::str(vnet_name) + " creation failed....");
    return false;
  }
  log(logger, "info", "Azure vnet creation succeeded ......");
  log(logger, "info", "about to return from create_vnet_sandbox ...");
  return true;
}

bool remove_vnet_in_azure(py::object logger, py::object vnet_name) {
  py::object settings = test_settings();
  py::object subscription_id = settings["azure_subscription_id"];
  py::object cert_path = settings["azure_cert_path"];
  py::object config = get_all_existing_vnets_json_from_azure(logger, subscription_id, cert_path);
  // vnet_name is matched against the stored "@name" and so must be the full name with the suffix.
  // When no site matches, the document is written back unchanged, and the result tells whether
  // that write was accepted.
  remove_one_vnet_from_json(config, vnet_name);
  bool written = set_vnets_in_azure(logger, subscription_id, cert_path, config);
  if (written)
    log(logger, "info", "remove_vnet_in_azure %s passed.....", vnet_name);
  else
    log(logger, "error", "remove_vnet_in_azure %s failed.....", vnet_name);
  return written;
}

}  // namespace

void register_classic(py::module_& m) {
  // The py::arg names are the keywords Python callers may use, so renaming one changes the
  // interface even where the C++ signature stays the same.
  m.def("azure_api_works", &azure_api_works, py::arg("logger"), py::arg("account_name"), py::arg("subscription_id"),
        py::arg("certificate_path"));
  m.def("vnet_name_in_azure", &vnet_name_in_azure, py::arg("subscription_id"), py::arg("cert_path"),
        py::arg("vnet_name"));
  m.def("get_all_existing_vnets_json_from_azure", &get_all_existing_vnets_json_from_azure, py::arg("logger"),
        py::arg("subscription_id"), py::arg("cert_file"));
  m.def("get_existing_vnet_json_from_azure", &get_existing_vnet_json_from_azure, py::arg("logger"),
        py::arg("subscription_id"), py::arg("cert_file"), py::arg("vnet_name"));
  m.def("get_vnet_subnets_in_azure", &get_vnet_subnets_in_azure, py::arg("logger"), py::arg("subscription_id"),
        py::arg("cert_path"), py::arg("vnet_name"));
  m.def("set_vnets_in_azure", &set_vnets_in_azure, py::arg("logger"), py::arg("subscription_id"), py::arg("cert_path"),
        py::arg("vnet_json"));
  m.def("add_new_vnet_in_azure", &add_new_vnet_in_azure, py::arg("logger"), py::arg("subscription_id"),
        py::arg("cert_path"), py::arg("vnet_name"), py::arg("location"), py::arg("cidr"), py::arg("subnet_arry"));
  m.def("create_vnet_sandbox", &create_vnet_sandbox, py::arg("logger"), py::arg("vnet_name"), py::arg("vnet_region"),
        py::arg("vnet_cidr"));
  m.def("remove_vnet_in_azure", &remove_vnet_in_azure, py::arg("logger"), py::arg("vnet_name"));
}

}  // namespace legacy
