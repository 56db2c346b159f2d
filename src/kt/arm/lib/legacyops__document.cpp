// The classic network-configuration document as the nested map xmltodict
// gives and takes: the empty document, the site builders, adding and removing
// a site, and the XML text written back to the API.
#include "legacyops__internal.hpp"

namespace legacy {

namespace {

// Set as the root's "@xmlns" in the empty document. A document read from Azure keeps the namespace
// it was parsed with.
constexpr const char* kNetworkConfigurationNs = "http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration";

// A site entry with its keys in the document's order; the subnet list's
// entries ("name", "AddressPrefix") become "Subnet" entries.
py::dict build_site(py::handle logger, py::object name, py::object location, py::object cidr, py::object subnet_arry) {
  // Python dicts keep insertion order and xmltodict writes elements in that order, so the order of
  // these assignments is the element order in the XML. Keys that start with "@" become attributes.
  py::dict site;
  site["@name"] = name;
  site["@Location"] = location;
  py::dict space;
  space["AddressPrefix"] = cidr;
  site["AddressSpace"] = space;
  size_t count = py::len(subnet_arry);
  // The test is for a null handle, which form_new_vnet_json_with_vnet_name passes because it has
  // no logger. A Python None is not null and would be used as a logger.
  if (logger) log(logger, "info", "Subnets are %s", subnet_arry);
  py::list subnets;
  // New maps are built for the subnets, so the caller's list and its entries stay as they were.
  for (size_t i = 0; i < count; ++i) {
    py::object entry = subnet_arry[py::int_(i)];
    py::dict subnet;
    subnet["@name"] = entry[py::str("name")];
    subnet["AddressPrefix"] = entry[py::str("AddressPrefix")];
    subnets.append(subnet);
  }
  py::dict holder;
  holder["Subnet"] = subnets;
  site["Subnets"] = holder;
  return site;
}

bool truthy(py::handle value) { return PyObject_IsTrue(value.ptr()) == 1; }

// minidom writes the bare declaration, 38 characters for version 1.0 and utf-8. The one added is
// for the newline xmltodict puts after it, which makes 39.
int get_xml_header_length() {
  py::object minidom = py::module_::import("xml.dom.minidom");
  py::object header = minidom.attr("Document")().attr("toxml")(py::arg("encoding") = "utf-8");
  return static_cast<int>(py::len(header)) + 1;
}

}  // namespace

py::object get_empty_vnet_json() {
  py::dict sites, config, network, doc;
  // The list is there from the start, so add_one_vnet_json can append the first site to it.
  sites["VirtualNetworkSite"] = py::list();
  config["VirtualNetworkSites"] = sites;
  network["@xmlns"] = py::str(kNetworkConfigurationNs);
  network["VirtualNetworkConfiguration"] = config;
  doc["NetworkConfiguration"] = network;
  return std::move(doc);
}

py::object form_new_vnet_json_with_vnet_name_with_local_ip(py::object logger, py::object vnet_name, py::object location,
                                                           py::object cidr, py::object subnet_arry) {
  return build_site(logger, vnet_name, location, cidr, subnet_arry);
}

// For new VNets given by their bare name, which is extended here. The builder above stores the
// name unchanged and suits names that come from Azure.
py::object form_new_vnet_json_with_vnet_name(py::object vnet_name, py::object location, py::object cidr,
                                             py::object subnet_arry) {
  return build_site(py::handle(), get_vnet_name_with_local_ip(vnet_name), location, cidr, subnet_arry);
}

py::object add_one_vnet_json(py::object vnet_json, py::object new_node) {
  py::object config = kt::dig(vnet_json, {"NetworkConfiguration", "VirtualNetworkConfiguration"});
  // get answers none for a missing key, the same value an empty VirtualNetworkSites element has
  // after parsing. Both cases pass the test below and end at the new holder at the bottom.
  py::object sites = config.attr("get")("VirtualNetworkSites");
  if (py::isinstance<py::dict>(sites) && sites.contains(py::str("VirtualNetworkSite"))) {
    py::object entry = sites[py::str("VirtualNetworkSite")];
    if (py::isinstance<py::list>(entry)) {
      entry.attr("append")(new_node);
      return vnet_json;
    }
    if (py::isinstance<py::dict>(entry)) {
      // One site as parsed from XML: kept, with the new one after it.
      py::list both;
      both.append(entry);
      both.append(new_node);
      sites[py::str("VirtualNetworkSite")] = both;
      return vnet_json;
    }
    // None or an empty value counts as no site and is replaced below. Anything else, such as stray
    // text, raises instead of being overwritten without notice.
    if (truthy(entry)) kt::raise(PyExc_TypeError, "VirtualNetworkSite is neither a site nor a list of sites");
  }
  py::list fresh;
  fresh.append(new_node);
  py::dict holder;
  holder["VirtualNetworkSite"] = fresh;
  config[py::str("VirtualNetworkSites")] = holder;
  return vnet_json;
}

py::object remove_one_vnet_from_json(py::object vnet_json, py::object vnet_name) {
  py::object sites = kt::dig(vnet_json, {"NetworkConfiguration", "VirtualNetworkConfiguration", "VirtualNetworkSites"});
  // An empty sites element (no VNet left): nothing to remove.
  if (sites.is_none()) return vnet_json;
  // A VirtualNetworkSites map without this key raises KeyError; the forms handled below are one
  // map, none and a list.
  py::object entry = sites[py::str("VirtualNetworkSite")];
  if (py::isinstance<py::dict>(entry)) {
    // One site as parsed from XML.
    if (equal(entry[py::str("@name")], vnet_name)) sites[py::str("VirtualNetworkSite")] = py::list();
    return vnet_json;
  }
  if (entry.is_none()) return vnet_json;
  if (!py::isinstance<py::list>(entry)) kt::raise(PyExc_TypeError, "VirtualNetworkSite is neither a site nor a list of sites");
  py::list list = entry.cast<py::list>();
  for (size_t i = 0; i < py::len(list); ++i) {
    if (equal(list[i][py::str("@name")], vnet_name)) {
      // Removing an entry shifts the later ones down, so the loop stops right after it; of several
      // sites with the same name, the first goes. If the list becomes empty, xmltodict writes no
      // site element for it, and the next read finds the empty sites element handled above.
      list.attr("pop")(py::int_(i));
      break;
    }
  }
  return vnet_json;
}

py::object get_xml_from_json(py::object json_input) {
  int header = get_xml_header_length();
  py::object xml = use("xmltodict").attr("unparse")(json_input, py::arg("pretty") = true);
  // Cuts the XML declaration and its newline, so the text starts with the root element. The cut
  // goes by length alone and is right only as long as the declaration from unparse is as long as
  // the one that was measured.
  return xml[py::slice(py::int_(header), py::none(), py::none())];
}

void register_document(py::module_& m) {
  m.def("get_empty_vnet_json", &get_empty_vnet_json);
  m.def("form_new_vnet_json_with_vnet_name_with_local_ip", &form_new_vnet_json_with_vnet_name_with_local_ip,
        py::arg("logger"), py::arg("vnet_name"), py::arg("location"), py::arg("cidr"), py::arg("subnet_arry"));
  m.def("form_new_vnet_json_with_vnet_name", &form_new_vnet_json_with_vnet_name, py::arg("vnet_name"),
        py::arg("location"), py::arg("cidr"), py::arg("subnet_arry"));
  m.def("add_one_vnet_json", &add_one_vnet_json, py::arg("vnet_json"), py::arg("new_node"));
  m.def("remove_one_vnet_from_json", &remove_one_vnet_from_json, py::arg("vnet_json"), py::arg("vnet_name"));
  m.def("get_xml_header_length", &get_xml_header_length);
  m.def("get_xml_from_json", &get_xml_from_json, py::arg("json_input"));
}

}  // namespace legacy
