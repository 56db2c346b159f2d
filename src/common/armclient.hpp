// The address of the Azure Resource Manager and the SDK clients that use it.
//
// Every Azure module makes its network, Resource Graph and lock clients here,
// so that one setting, the environment variable KT_ARM_ENDPOINT, points all of
// them (and the REST calls) at the same Resource Manager, and has them ask
// for tokens of it: by default the public one, in tests a loopback fake. Only
// https addresses are taken: the clients send a bearer token with every
// request.
//
//     py::object nc = kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(),
//                                             self.use("NetworkManagementClient"));
//     std::string url = kt::arm::endpoint() + "/subscriptions/" + kt::arm::segment(sub) + ...;
#pragma once

#include "ktpy.hpp"

#include <string>

namespace kt {
namespace arm {

// The name of the setting and its default.
extern const char* const kEndpointVariable;  // "KT_ARM_ENDPOINT"
extern const char* const kDefaultEndpoint;   // "https://management.azure.com"

// The Resource Manager address without a trailing "/": KT_ARM_ENDPOINT when it
// is set and not empty, else the default. Anything but an https URL with a
// host (and no user, query or fragment) raises ValueError naming the setting.
std::string endpoint();

// One piece of a REST path, percent-encoded so that it stays one segment
// ("/" and every other reserved character encoded).
std::string segment(const std::string& piece);

// The scope of a token for the Resource Manager at `address`: address + "/.default".
py::list credential_scopes(const std::string& address);

// The SDK clients, each given base_url=endpoint() and the credential scope of
// that address, so that they ask for tokens of the configured cloud (a token
// of the public cloud is refused elsewhere). `client_class` is the class
// to make (a module's bound alias, so that tests can put a double in its
// place); None makes the SDK's own class.
py::object network_client(py::handle credential, py::handle subscription_id, py::handle client_class = py::none());
py::object resourcegraph_client(py::handle credential, py::handle client_class = py::none());
py::object lock_client(py::handle credential, py::handle subscription_id, py::handle client_class = py::none());
py::object compute_client(py::handle credential, py::handle subscription_id, py::handle client_class = py::none());

}  // namespace arm
}  // namespace kt
