#include "armtext.hpp"

namespace kt {

std::string value_text(py::handle value) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance(value, py::module_::import("enum").attr("Enum"))) return str(value.attr("value"));
  return str(value);
}

py::str value_str(py::handle value) { return py::str(value_text(value)); }

std::string blanks(int count) { return std::string(count > 0 ? static_cast<size_t>(count) : 0, ' '); }

}  // namespace kt
