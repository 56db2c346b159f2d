// Small helpers shared by the Azure VNet, virtual-WAN and traffic-switch
// modules: resource-id pieces, Resource Graph query literals and error texts.
#pragma once

#include <string>

#include "armclient.hpp"
#include "ktpy.hpp"

namespace kt::arm {

// id.split("/")[index] with Python's indexing: -1 is the last piece, an id
// with too few pieces raises IndexError.
py::object id_part(py::handle id, py::handle index);
py::object id_part(py::handle id, int index);

// A KQL string literal, quotes included: the value can only ever be data in
// the query, never a part of its syntax.
std::string kql_string(const std::string& value);

// The text of a caught Python error, str(error).
std::string error_text(const py::error_already_set& e);

// The first line of that text for a log line (the error's type name when the
// text is empty).
std::string error_line(const py::error_already_set& e);

// The text in ASCII lower case, as Azure ids and names compare.
std::string lower(std::string text);

// ------------------------------------------------------------ names as Azure compares them
//
// Azure resource names (VNets, route tables, hubs, resource groups) and tag
// names ignore letter case: "PLAIN-MAIN-1" is the table plain-main-1.

// Two names (texts; None equals only None) name the same resource.
bool same_name(py::handle a, py::handle b);

// `text` begins with `prefix`, ignoring case.
bool name_starts_with(const std::string& text, const std::string& prefix);

// The key of the map `map` that names `name` (the exact one first), or None.
py::object name_key(py::handle map, py::handle name);

// The value of the tag `key` of `tags` (a map or None), ignoring the case of
// the tag's name; None without it.
py::object tag_value(py::handle tags, const std::string& key);

// Python's `a == b`.
bool eq(py::handle a, py::handle b);

// Python truthiness: false for None, an empty text, list or map.
bool truthy(py::handle value);

// The value, or an empty list when it is None (an SDK list left unset).
py::object list_or_empty(py::handle value);

// The seven settings of an SDK peering kept in the peering records: id,
// name, the four flags and the remote VNet's id.
py::dict peering_properties(py::handle peering);

// ------------------------------------------------------------ address spaces
//
// What the Resource Manager refuses of an address-space change, told before a
// command takes anything down for it. Prefixes and ranges are CIDR texts;
// networks of the other IP version never collide.

// True when `cidr` lies within one of `prefixes`.
bool lies_within_any(py::handle prefixes, py::handle cidr);

// The first of `prefixes` that `cidr` overlaps, or an empty text.
std::string overlapped_prefix(py::handle prefixes, py::handle cidr);

// The subnets that use `cidr` and lie within none of `kept` (the prefixes the
// VNet keeps), as "name (range), ...", or an empty text. `subnets` holds
// (name, [range, ...]) pairs.
std::string subnets_using(py::handle subnets, py::handle kept, py::handle cidr);

// A Resource Graph query of one subscription, one page, rows as maps.
// `graph` is the azure.mgmt.resourcegraph module, `client` a client made
// from it for the credential.
py::object graph_query(py::object graph, py::object client, py::object subscription, py::object query);

}  // namespace kt::arm
