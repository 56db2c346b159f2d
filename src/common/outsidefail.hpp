// Failures outside kt as one line for the operator: AWS credentials that are
// missing or name no profile, an endpoint that cannot be reached or does not
// answer as AWS, a refused call, a file or folder that cannot be written.
#pragma once

#include <optional>
#include <string>

#include "ktpy.hpp"

namespace kt {

// The text of an error on one line of readable length: its first line, and
// for a value botocore refused before any call (ParamValidationError) the
// lines after it that name each parameter and value, joined with "; ".
std::string error_line(py::error_already_set& e);

// The cause of `e` on one line of readable length, or nothing when `e` is
// not such a failure (a fault of kt keeps its traceback).
std::optional<std::string> outside_cause(py::error_already_set& e);

}  // namespace kt
