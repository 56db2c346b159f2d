// Requests Azure refuses while the resource is busy with another operation
// (409 AnotherOperationInProgress: a hub, a peering), asked again after a
// pause.
#pragma once

#include <functional>
#include <string>

#include "ktpy.hpp"

namespace kt::arm {

// True when the caught error is Azure's 409 AnotherOperationInProgress: the
// resource is busy, and the same request may be taken once it is done.
bool busy_refusal(const py::error_already_set& e);

// Runs `request`; while Azure answers it busy (busy_refusal) and one of
// `tries` is left, logs a WARNING on `logger` naming `what` and asks again
// after `pause` seconds. `settled`, when given, is asked after each busy
// answer: true when the state shows the request carried out after all (its
// first answer lost, the retry refused while the first still ran), which
// then counts as done. The last refusal, and any other error, reaches the
// caller.
void ask_while_busy(const kt::Logger& logger, const std::string& what, int tries, py::handle pause,
                    const std::function<void()>& request, const std::function<bool()>& settled = nullptr);

}  // namespace kt::arm
