// Text of the values the Azure model and writer put into generated files, and
// the parts the Azure commands' --help texts share.
//
// The Azure SDK hands some fields (a route's next-hop type) as enumerations
// whose str() is the member's name ("RouteNextHopType.VIRTUAL_APPLIANCE"),
// while Terraform and Azure want the member's value ("VirtualAppliance").
#pragma once

#include <string>

#include "ktpy.hpp"

namespace kt {

// The text a value stands for: a text as it is (for a text enumeration its
// value), the value of any other enumeration member, else str(value).
std::string value_text(py::handle value);

// The same as a Python text (a plain str, never an enumeration member).
py::str value_str(py::handle value);

// `count` blanks; none for a count below 1.
std::string blanks(int count);

// The closing sections of an Azure command's --help: "environment:" with the
// command's own variables, and "exit status:" with its own statuses. The parts
// below are the lines several commands share; `epilog` adds the Resource
// Manager's variables to the environment and the statuses 2 and 130 to the
// exit statuses, which every Azure command has.
namespace armhelp {

// The client secret named by each application of an Azure input.
inline constexpr const char* kAppSecrets =
    "  <arm_application_secret_env>\n"
    "                        the client secret of each application of the input's\n"
    "                        azure_cred section, in the variable its\n"
    "                        arm_application_secret_env names\n";

// The AWS credentials of the S3 store; `options` names what uses it.
std::string aws(const std::string& options);

// "0 done" and "40 an error was logged" with where the alert log is.
std::string done_or_logged(const std::string& alert_log, const std::string& after = "");

// `trailing` goes after the Resource Manager's variables.
std::string epilog(const std::string& environment, const std::string& statuses, const std::string& trailing = "");

}  // namespace armhelp

}  // namespace kt
