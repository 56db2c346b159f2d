/*
 * Turns Python values into the text used in generated files, and assembles help text from fixed
 * blocks into which callers pass their own lines.
 */
#include "armtext.hpp"

#include "helptext.hpp"

namespace kt {

std::string value_text(py::handle value) {
  // A member of a text enumeration is itself a str, so it ends here with its characters, such as
  // VirtualAppliance, where str() could give the member's name.
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance(value, py::module_::import("enum").attr("Enum"))) return str(value.attr("value"));
  return str(value);
}

py::str value_str(py::handle value) { return py::str(value_text(value)); }

// The test comes before the cast, as -1 turned into size_t would ask for an enormous string.
std::string blanks(int count) { return std::string(count > 0 ? static_cast<size_t>(count) : 0, ' '); }

namespace armhelp {

std::string aws(const std::string& options) {
  return "  AWS_* (AWS_PROFILE, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, ...)\n"
         "                        the credentials that assume the S3 store's role\n"
         "                        (" + options + ")\n";
}

std::string done_or_logged(const std::string& alert_log, const std::string& after) {
  return "  0    done, nothing went wrong\n"
         "  40   an error was logged on the way (see " + alert_log + ")" + after + "\n";
}

std::string epilog(const std::string& environment, const std::string& statuses, const std::string& trailing) {
  // The parts are joined as they are, so environment must bring its own line end.
  return kt::help_epilog(environment +
                             "  KT_ARM_ENDPOINT       the Resource Manager address (https only; default\n"
                             "                        https://management.azure.com)\n"
                             "  AZURE_AUTHORITY_HOST  the sign-in authority (default: the public cloud)\n" +
                             trailing,
                         statuses);
}

}  // namespace armhelp

}  // namespace kt
