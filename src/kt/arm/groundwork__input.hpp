// The Azure input file as kt.arm.groundwork reads it: loading, the values that
// must stay text, the defaults of optional keys, the keys no command reads,
// and the one-line stops on keys a command cannot do without.
#pragma once

#include <string>

#include "ktpy.hpp"

namespace kt_arm {

bool has(py::handle map, const char* key);
std::optional<py::object> get(py::handle map, const char* key);

// A value of the input quoted in a message: one line, cut to a readable length.
std::string clipped(py::handle value);

// Logs `message` at ERROR on `log` and ends the process with status 1.
[[noreturn]] void stop(const kt::Logger& log, const std::string& message);

// map[k1][k2]...; a missing level stops the run naming the key.
py::object required(py::handle map, std::initializer_list<const char*> keys, const kt::Logger& log);

// The folder text of an output setting (`where` names it): an empty value,
// one that is not text, or the file-system root stops the run, since the
// account and log folders would land at the root.
std::string output_folder(py::handle value, const std::string& where, const kt::Logger& log);

// A name that becomes one folder below the output folder: empty text, "." or
// "..", or a name holding "/" or NUL stops the run; `what` describes it.
std::string folder_name(py::handle value, const std::string& what, const kt::Logger& log,
                        const char* folder = "an account folder");

// Reads the input file into one nested map. A file that cannot be read, is not
// YAML or holds no map ends the process with one printed line and status 1.
// Every value of an AZURE or SPAN_ADMIN input is checked against the shape
// its key takes (null, or an empty text where a text belongs, counts as not
// given and is taken out; one text where a list of texts belongs is a list of
// one), and so are the repeats and names of the Azure accounts: each misfit
// is one printed line naming its place, and the process ends with status 1
// before any command reads the input.
// In an AZURE or SPAN_ADMIN input an id that YAML read as a number is refused
// the same way; so are, in an AZURE input, an empty or root
// `terraform.terraform_output` (the log folder is made from it first) and an
// `s3.account` read as a number. An AZURE input gets the "not given" value of
// each optional key that its readers look up without a fallback.
py::object read_input(const kt::Module& self, py::object file_path);

// The entries of a SPAN_ADMIN input's `vnet_cidr` list, each checked for the
// keys that make its credential entry; a missing one stops the run.
py::list span_admin_entries(py::object data, const kt::Logger& log);

// One WARNING per key of an AZURE or SPAN_ADMIN input that no command reads.
int warn_unknown_keys(py::object data, const kt::Logger& log);

// The keys of an input of that label ("AZURE", "SPAN_ADMIN") and what each
// takes, as kt::describe_known_keys gives them; None for another label.
py::object known_keys(const std::string& label);

}  // namespace kt_arm
