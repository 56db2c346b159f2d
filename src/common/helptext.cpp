/*
 * Joins both sections; `statuses` must end in a newline, since the fixed lines follow it directly.
 */
#include "helptext.hpp"

namespace kt {

std::string help_epilog(const std::string& environment, const std::string& statuses) {
  return "environment:\n" + environment + "\n"
         "exit status:\n" + statuses +
         "  2    wrong command line\n"
         "  130  interrupted (Ctrl-C)";
}

}  // namespace kt
