// The closing sections of a command's --help: "environment:" with the
// variables the command reads and "exit status:" with its statuses. Every
// command also ends with 2 on a wrong command line and 130 when interrupted,
// which close the list.
#pragma once

#include <string>

namespace kt {

// `environment` and `statuses` are the lines of the two sections, each line
// indented by two blanks, the explanation from column 25 (as argparse sets
// out its options).
std::string help_epilog(const std::string& environment, const std::string& statuses);

}  // namespace kt
