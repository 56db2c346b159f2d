// Pieces shared by the sources of kt.arm.meshkeeper.
#pragma once

#include <string>

#include "armids.hpp"

namespace kt::mesh {

extern kt::Module self;
extern const kt::Logger logger;

// The REST operations on a VNet and its peerings.
py::object getVnetWithRest(py::object cls, py::object cred, py::object rgName, py::object vnetName,
                           py::object apiVersion);
// The VNet's document, or None with the cause ("HTTP 403 AuthorizationFailed:
// ...") when ARM refused the read or could not be reached; nothing is logged.
py::tuple readVnet(py::object cls, py::object cred, py::object rgName, py::object vnetName, py::object apiVersion);
void updateVnetWithRest(py::object cls, py::object cred, py::object rgName, py::object vnetName, py::object prop,
                        py::object apiVersion);
// The re-sync of a peering with its remote VNet's current space: false after
// an ERROR line; a busy refusal (409 AnotherOperationInProgress) is raised.
bool syncVnetPeeringWithRest(py::object cls, py::object cred, py::object rgName, py::object vnetName,
                             py::object vnetPeeringName, py::object prop, py::object apiVersion);
py::object getVnetPeeringWithRest(py::object cls, py::object cred, py::object rgName, py::object vnetName,
                                  py::object vnetPeeringName, py::object apiVersion);

// True when a REST document is ARM's error document.
bool is_error_document(py::handle document);

}  // namespace kt::mesh
