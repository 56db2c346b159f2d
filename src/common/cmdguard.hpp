// The end of a small AWS command: an AWS failure that the command does not
// handle itself (a role that cannot be assumed, missing credentials, an
// unreachable endpoint, a refused call) or Ctrl-C becomes one ERROR line on
// the `kt` logger and a failing exit status, instead of a traceback.
#pragma once

#include <functional>

#include "ktpy.hpp"

namespace kt {

// Runs body(), which returns the command's exit status, and ends the process
// with that status when it is not 0 (a status of 0 returns normally). An AWS
// error ends it with 1, an interrupt with 130, each after one ERROR line.
void run_aws_command(const std::function<int()>& body);

}  // namespace kt
