// The configured version of the Quorvel Terraform provider, and the answer
// whether it lies below a given version.
#include "ktpy.hpp"

namespace {

py::object parse(const py::object& text) { return kt::import("packaging.version").attr("Version")(text); }

void init(py::object self, py::object verString) {
  kt::Logger log("kt");
  self.attr("logger") = log.get();
  self.attr("verObj") = parse(py::str("0.0.0"));
  // A leading run of non-word characters, then digits and dotted digits; the
  // match need not reach the end ("~> 2.21.0", ">= 2.22.3, < 3.0").
  std::optional<py::object> version;
  if (py::isinstance<py::str>(verString)) {
    py::object match = kt::import("re").attr("match")(R"(\W*(\d+)((\.\d*){0,}))", verString);
    if (!match.is_none()) {
      py::object text = match.attr("group")(1) + match.attr("group")(2);
      // A text the pattern takes but the version rules refuse ("2.21.")
      // counts as unparsable too.
      version = kt::attempt([&] { return parse(text); });
    }
  }
  // A value that is not text (a YAML number such as 2.10 read as 2.1) is
  // not guessed at.
  if (!version) {
    log.error("- Failed to parse Quorvel provider version " + kt::str(verString));
    return;
  }
  self.attr("verObj") = *version;
  log.info("- Provider version " + kt::str(*version));
}

bool lessThan(py::object self, py::object verString, std::string mesg) {
  py::object other = parse(verString);
  py::object mine = self.attr("verObj");
  bool answer = mine < other;
  py::object logger = self.attr("logger");
  logger.attr("info")(py::str("- Compare Quorvel provider version " + kt::str(mine) + " < " + kt::str(other) +
                              " is " + (answer ? "True" : "False")));
  if (!mesg.empty()) logger.attr("info")(py::str("  " + mesg));
  return answer;
}

}  // namespace

PYBIND11_MODULE(QuorvelReleasePin, m) {
  kt::Module::init(m);
  kt::ClassBuilder("QuorvelReleasePin", py::tuple(), "The configured Quorvel provider version.")
      .method("__init__", &init, py::arg("verString"))
      .method("lessThan", &lessThan, py::arg("verString"), py::arg("mesg") = "")
      .build(m);
}
