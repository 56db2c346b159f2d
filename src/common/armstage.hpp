// Small helpers of the Azure pre-stage and stage modules: the tag of the
// resources they make, telling a not-found answer of Azure from other
// failures, and an error's text as one log line.
#pragma once

#include <string>

#include "ktpy.hpp"

namespace kt::arm {

// The tag the pre-stage and the stage put on the route tables they make; only
// a table that carries it is ever changed or deleted by them afterwards.
extern const char* const kCreatedTag;    // "Quorvel-Created-Resource"
extern const char* const kCreatedValue;  // "Do-Not-Delete-Quorvel-Created-Resource"

// True when an SDK resource's tags hold kCreatedTag with kCreatedValue.
bool carries_created_tag(py::handle resource);

// True when a caught error is Azure's answer that the resource does not exist
// (the SDK's ResourceNotFoundError, or any Azure HTTP error with status 404).
bool is_not_found(const py::error_already_set& e);


// The last piece of a resource id ("" for None).
std::string id_name(py::handle id);

// Two resource ids name the same resource: ARM compares them without regard to
// case.
bool same_id(py::handle a, py::handle b);

}  // namespace kt::arm
