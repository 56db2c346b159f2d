// The one line a failed controller login ends a run with, and the
// controller's verdict on a request.
#pragma once

#include <string>

#include "ktpy.hpp"

namespace kt::ctrl {

// The line for a login that raised `error`; `where` names the controller
// ("the controller at <address> (<input key>)"). The transport's error
// carries `cause` (the last try's outcome, short) and `reached` (a try got a
// reply); any other error is named by its type and `detail`, its text with
// the secrets masked.
std::string login_failure(py::handle error, const std::string& where, const std::string& detail);

// The controller's verdict on a reply: true when its body's `return` is
// true; else false, with `reason` the controller's reason (or what is wrong
// with a body that is not a JSON object).
bool accepted(py::handle reply, std::string& reason);

}  // namespace kt::ctrl
