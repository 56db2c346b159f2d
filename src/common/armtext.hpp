// Text of the values the Azure model and writer put into generated files.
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

}  // namespace kt
