#include "armids.hpp"

#include <cctype>

namespace kt::arm {

py::object id_part(py::handle id, py::handle index) {
  py::object parts = py::str(id).attr("split")("/");
  return parts.attr("__getitem__")(index);
}

py::object id_part(py::handle id, int index) { return id_part(id, py::int_(index)); }

std::string kql_string(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "'";
}

std::string error_text(const py::error_already_set& e) { return kt::str(e.value()); }

std::string error_line(const py::error_already_set& e) {
  std::string text = kt::str(e.value());
  size_t start = text.find_first_not_of(" \r\n");
  if (start == std::string::npos) return kt::str(e.type().attr("__name__"));
  size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool same_name(py::handle a, py::handle b) {
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  return lower(kt::str(a)) == lower(kt::str(b));
}

bool name_starts_with(const std::string& text, const std::string& prefix) {
  return lower(text).rfind(lower(prefix), 0) == 0;
}

py::object name_key(py::handle map, py::handle name) {
  if (map.is_none() || name.is_none()) return py::none();
  if (map.attr("__contains__")(name).cast<bool>()) return py::reinterpret_borrow<py::object>(name);
  for (py::handle key : map) {
    if (py::isinstance<py::str>(key) && same_name(key, name)) return py::reinterpret_borrow<py::object>(key);
  }
  return py::none();
}

py::object tag_value(py::handle tags, const std::string& key) {
  if (tags.is_none()) return py::none();
  py::object found = name_key(tags, py::str(key));
  return found.is_none() ? py::object(py::none()) : py::object(tags[found]);
}

bool eq(py::handle a, py::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

bool truthy(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

py::object list_or_empty(py::handle value) {
  if (value.is_none()) return py::list();
  return py::reinterpret_borrow<py::object>(value);
}

py::dict peering_properties(py::handle peering) {
  py::dict props;
  props["id"] = peering.attr("id");
  props["name"] = peering.attr("name");
  props["allow_virtual_network_access"] = peering.attr("allow_virtual_network_access");
  props["allow_forwarded_traffic"] = peering.attr("allow_forwarded_traffic");
  props["allow_gateway_transit"] = peering.attr("allow_gateway_transit");
  props["use_remote_gateways"] = peering.attr("use_remote_gateways");
  py::dict remote;
  remote["id"] = peering.attr("remote_virtual_network").attr("id");
  props["remote_virtual_network"] = remote;
  return props;
}

namespace {

py::object network(py::handle text) { return kt::import("ipaddress").attr("ip_network")(py::str(text).attr("strip")()); }

bool same_version(py::handle a, py::handle b) { return eq(a.attr("version"), b.attr("version")); }

}  // namespace

bool lies_within_any(py::handle prefixes, py::handle cidr) {
  py::object wanted = network(cidr);
  for (py::handle prefix : prefixes) {
    py::object have = network(prefix);
    if (same_version(wanted, have) && wanted.attr("subnet_of")(have).cast<bool>()) return true;
  }
  return false;
}

std::string overlapped_prefix(py::handle prefixes, py::handle cidr) {
  py::object wanted = network(cidr);
  for (py::handle prefix : prefixes) {
    py::object have = network(prefix);
    if (same_version(wanted, have) && wanted.attr("overlaps")(have).cast<bool>()) return kt::str(prefix);
  }
  return std::string();
}

std::string subnets_using(py::handle subnets, py::handle kept, py::handle cidr) {
  std::string users;
  for (py::handle subnet : subnets) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(subnet);
    for (py::handle range : pair[1]) {
      py::list one;
      one.append(range);
      if (overlapped_prefix(one, cidr).empty() || lies_within_any(kept, range)) continue;
      users += (users.empty() ? "" : ", ") + kt::str(pair[0]) + " (" + kt::str(range) + ")";
      break;
    }
  }
  return users;
}

py::object graph_query(py::object graph, py::object client, py::object subscription, py::object query) {
  py::object models = graph.attr("models");
  py::object options = models.attr("QueryRequestOptions")(py::arg("result_format") = "objectArray");
  py::list subscriptions;
  subscriptions.append(subscription);
  py::object request = models.attr("QueryRequest")(py::arg("subscriptions") = subscriptions,
                                                   py::arg("query") = query, py::arg("options") = options);
  return client.attr("resources")(request);
}

}  // namespace kt::arm
