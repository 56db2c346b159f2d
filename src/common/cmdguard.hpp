// The end of a small AWS command: an AWS failure that the command does not
// handle itself (a role that cannot be assumed, missing credentials, an
// unreachable endpoint, an answer that is not AWS's, a refused call) or
// Ctrl-C becomes one ERROR line on the `kt` logger and a failing exit status,
// instead of a traceback.
#pragma once

#include <functional>
#include <string>

#include "ktpy.hpp"

namespace kt {

// Runs body(), which returns the command's exit status, and ends the process
// with that status when it is not 0 (a status of 0 returns normally). An AWS
// error ends it with 1, an interrupt with 130, each after one ERROR line.
// When `region` is given and names a region by then (the command line was
// read), the line names it: "**Error** region <region>: <cause>".
void run_aws_command(const std::function<int()>& body, const std::function<std::string()>& region = {});

// The cause of an AWS error on one line of readable length (error_line of
// outsidefail.hpp).
std::string aws_cause(py::error_already_set& e);

// Whether `e` is an error of the AWS client: an error botocore or boto3
// raises, or an answer it cannot parse (an endpoint that is not AWS).
bool is_aws_error(const py::error_already_set& e);

}  // namespace kt
