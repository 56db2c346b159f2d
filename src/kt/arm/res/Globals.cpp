// Process-wide paths of the account being worked on, a dry-run flag and the
// Quorvel provider version, all held as class attributes.
#include "ktpy.hpp"

namespace {

// Reads through `cls`, so a subclass sees the base class's value until a setter called on that
// subclass gives it one of its own.
py::object getTmpPath(py::object cls) { return cls.attr("tmpPath"); }
py::object getRelativeTmpPath(py::object cls) { return cls.attr("relativeTmpPath"); }
py::object getAccountPath(py::object cls) { return cls.attr("accountPath"); }
py::object getDryRun(py::object cls) { return cls.attr("dryRun"); }
py::object getQrvProvider(py::object cls) { return cls.attr("qrvProviderVer"); }

// Sets all three paths together so that they agree; before the first call they are empty strings.
// Only the attributes change: no directory is created here. `target` is stored as passed, while
// the temporary paths are built from its text.
void setupAccountPath(py::object cls, py::object target, py::object tag) {
  cls.attr("accountPath") = target;
  // Only None selects the shared folder; an empty tag still takes the other branch and ends in
  // "tmp/tmp-".
  if (tag.is_none()) {
    cls.attr("tmpPath") = py::str(kt::str(target) + "/tmp");
    cls.attr("relativeTmpPath") = py::str("tmp");
  } else {
    // With target "acc" and tag "7", tmpPath becomes "acc/tmp/tmp-7" and relativeTmpPath
    // "tmp/tmp-7".
    cls.attr("tmpPath") = py::str(kt::str(target) + "/tmp/tmp-" + kt::str(tag));
    cls.attr("relativeTmpPath") = py::str("tmp/tmp-" + kt::str(tag));
  }
}

// The value is kept without conversion to bool, so getDryRun returns the very object given here.
void setDryRun(py::object cls, py::object dryRun) { cls.attr("dryRun") = dryRun; }
void setQrvProvider(py::object cls, py::object ver) { cls.attr("qrvProviderVer") = ver; }

}  // namespace

PYBIND11_MODULE(Globals, m) {
  kt::Module::init(m);
  kt::ClassBuilder("Globals")
      .attr("tmpPath", py::str(""))
      .attr("relativeTmpPath", py::str(""))
      .attr("accountPath", py::str(""))
      .attr("qrvProviderVer", py::str(""))
      .attr("dryRun", py::bool_(false))
      .classmethod("getTmpPath", &getTmpPath)
      .classmethod("getRelativeTmpPath", &getRelativeTmpPath)
      .classmethod("getAccountPath", &getAccountPath)
      .classmethod("setupAccountPath", &setupAccountPath, py::arg("target"), py::arg("tag"))
      .classmethod("setDryRun", &setDryRun, py::arg("dryRun"))
      .classmethod("getDryRun", &getDryRun)
      .classmethod("setQrvProvider", &setQrvProvider, py::arg("ver"))
      .classmethod("getQrvProvider", &getQrvProvider)
      .build(m);
}
