// What the source files of kt.inventory share: the module handle through which
// every operation reaches its collaborators (looked up at call time), the
// module logger, the small text helpers of its log lines, and the operations
// that live in the part files.
#pragma once

#include <string>

#include "ktpy.hpp"

namespace kt_inventory {

// This module; its attributes qv, aws, common, Igw, Route, HopSheet, Subnet,
// Subnets, RangePair, ipaddress and re are read per call.
extern kt::Module self;

// The module logger "kt.inventory".
const kt::Logger& log();

// `value` followed by blanks up to `width` characters; a longer value whole.
std::string field(const std::string& value, size_t width);

// A list shown in a message: Python's text of a list ("['a', 'b']", "[]").
std::string list_text(py::handle seq);

// ipaddress.ip_network(text) with strict parsing; raises ValueError.
py::object ip_network(py::handle text);

// dict.get(key) of a reply map: the value, or None when the key is missing.
py::object get(py::handle map, const char* key);

// --------------------------------------------------- route-table discovery
void discoverHopSheets(py::object cls, py::object ec2_client, py::object vpc, py::object vpc_cidrs,
                       py::object hopSheets, py::object attachmentSubnets, py::object yamlObj);

// --------------------------------------------------- subnets of one VPC
py::tuple discoverSubnetAssociations(py::object cls, py::object hopSheets, py::object rtb,
                                     py::object attachmentSubnets);
py::object discoverSubnets(py::object cls, py::object ec2_client, py::object vpc, py::object hopSheets,
                           py::object regionInfo, py::object attachmentSubnets, py::object yamlObj,
                           py::object args);
void discoverEniInSubnets(py::object cls, py::object vpc, py::object attachmentSubnets);
py::tuple discoverSpokeSubnetHopsheet(py::object cls, py::object ec2_client, py::object vpc,
                                      py::object yamlObj);

// --------------------------------------------------- region listings
void discoverTgw(py::object cls, py::object ec2_client);
void discoverVgw(py::object cls, py::object ec2_client);
void discoverIgw(py::object cls, py::object ec2_client);
void discoverNatGw(py::object cls, py::object ec2_client);
void discoverEndpoint(py::object cls, py::object ec2_client);
void discoverPeering(py::object cls, py::object ec2_client);

}  // namespace kt_inventory
