// YAML input loading. The loader is YAML's safe one: the input can only give
// maps, lists, texts, numbers, booleans and nothing, never objects of its choice.
#include "ktpy.hpp"

namespace {

kt::Module self;

void config_init(py::object obj, py::object data) { obj.attr("data") = data; }

py::object safe_loader() {
  py::module_ yaml = self.use("yaml");
  if (py::hasattr(yaml, "CSafeLoader")) return yaml.attr("CSafeLoader");
  return yaml.attr("SafeLoader");
}

// Reads the YAML document at `path` into a configuration object.
py::object load_from_yaml(py::object path) {
  py::object f = kt::import("io").attr("open")(path, "r");
  py::object data;
  try {
    data = self.use("yaml").attr("load")(f, py::arg("Loader") = safe_loader());
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return self.use("Config")(data);
}

// The plain nested map held by a configuration object.
py::object dump_to_dict(py::object config) { return config.attr("data"); }

}  // namespace

PYBIND11_MODULE(config, m) {
  self = kt::Module::init(m);
  m.attr("yaml") = kt::import("yaml");
  kt::ClassBuilder("Config", py::tuple(), "A loaded YAML input document.")
      .method("__init__", &config_init, py::arg("data"))
      .build(m);
  m.def("load_from_yaml", &load_from_yaml, py::arg("path"));
  m.def("dump_to_dict", &dump_to_dict, py::arg("config"));
}
