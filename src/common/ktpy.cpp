/*
 * Wraps the Python runtime for the C++ code: modules, classes, logging, process exit and
 * exceptions all go through the interpreter, so callers must hold the GIL. Python errors travel as
 * py::error_already_set, including the SystemExit that ends a run. The last part writes Python
 * values as HCL text, recursing through maps and lists down to escaped strings and JSON scalars.
 */
#include "ktpy.hpp"

#include <cstdio>

namespace kt {

py::module_ import(const char* name) { return py::module_::import(name); }

Module Module::init(py::module_ m) {
  Module mod;
  mod.handle_ = m;
  // Registered under its own name, so a later import finds this module object instead of loading
  // another.
  py::module_::import("sys").attr("modules")[m.attr("__name__")] = m;
  return mod;
}

py::object Module::use(const char* alias) const { return handle_.attr(alias); }

ClassBuilder::ClassBuilder(const char* name, py::tuple bases, const char* doc)
    : name_(name), bases_(std::move(bases)) {
  if (doc) ns_["__doc__"] = py::str(doc);
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}

py::module_ ClassBuilder::builtins() { return py::module_::import("builtins"); }

py::object ClassBuilder::build(py::module_ m) {
  ns_["__module__"] = m.attr("__name__");
  ns_["__qualname__"] = py::str(name_);
  // Calling type(name, bases, namespace) creates the class, so attributes must be set before this.
  // The `methods_` callbacks need the finished class and therefore run after it.
  py::object cls = builtins().attr("type")(py::str(name_), bases_, ns_);
  for (auto& add : methods_) add(cls);
  m.attr(name_.c_str()) = cls;
  return cls;
}

py::object Logger::get() const {
  // Looked up on each call; logging returns the same logger for a name, so later configuration
  // applies.
  return py::module_::import("logging").attr("getLogger")(name_);
}

void Logger::log(const char* level, const std::string& msg) const {
  get().attr(level)(py::str(msg));
}

void print(const std::string& text) { py::module_::import("builtins").attr("print")(py::str(text)); }

void exit(int status) {
  py::module_::import("sys").attr("exit")(status);
  // sys.exit always raises; reaching here means it was replaced by something odd.
  throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

std::string str(py::handle value) { return py::str(value).cast<std::string>(); }

// False for SystemExit and KeyboardInterrupt, which derive from BaseException: a handler that
// rethrows on false lets exit() end the process.
bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object dig(py::handle map, std::initializer_list<const char*> keys) {
  py::object cur = py::reinterpret_borrow<py::object>(map);
  // A missing key raises KeyError; with no keys the map itself is returned.
  for (const char* k : keys) cur = cur[py::str(k)];
  return cur;
}

py::list aws_filters(std::initializer_list<std::pair<const char*, py::object>> entries) {
  py::list out;
  for (auto& [name, value] : entries) {
    py::list values;
    // Each value becomes a list of one: {"Name": "vpc-id", "Values": ["vpc-1"]}.
    values.append(value);
    out.append(py::dict(py::arg("Name") = py::str(name), py::arg("Values") = values));
  }
  return out;
}

std::string json_dumps(py::handle value, int indent) {
  py::object json = py::module_::import("json");
  // A negative indent leaves the argument out, giving one line; Python itself would still break
  // lines for a negative number.
  if (indent < 0) return json.attr("dumps")(value).cast<std::string>();
  return json.attr("dumps")(value, py::arg("indent") = indent).cast<std::string>();
}

namespace {

// Decodes one UTF-8 sequence starting at s[i]; advances i.
unsigned long next_code_point(const std::string& s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // Masks the length bits off the lead byte. For C3 A9, extra is 1: 0xC3 & 0x1F = 3, then (3 << 6)
  // | 0x29 = 0xE9.
  unsigned long cp = extra == 0 ? c : c & (0x3F >> extra);
  ++i;
  // The size check stops a sequence cut off at the end of the text from reading past it.
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

}  // namespace

std::string hcl_string(const std::string& text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    // Doubling the sign keeps HCL from starting a template: ${a} is written $${a}. A sign without
    // a brace after it stays single.
    if ((c == '$' || c == '%') && i + 1 < text.size() && text[i + 1] == '{') {
      out += c;
      out += c;
      out += '{';
      i += 2;
      continue;
    }
    unsigned long cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
          std::snprintf(buf, sizeof buf, "\\u%04lx", cp);
          out += buf;
        } else if (cp > 0xFFFF) {
          std::snprintf(buf, sizeof buf, "\\U%08lx", cp);
          out += buf;
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string hcl_value(py::handle value) {
  if (py::isinstance<py::str>(value)) return hcl_string(value.cast<std::string>());
  if (py::isinstance<py::dict>(value)) {
    std::string out = "{";
    bool first = true;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      if (!first) out += ", ";
      first = false;
      // json writes every key as a string; so do we.
      py::handle k = item.first;
      // A key that is not a string is quoted in its JSON form, so True becomes "true" and 1
      // becomes "1".
      std::string key = py::isinstance<py::str>(k) ? k.cast<std::string>() : json_dumps(k);
      out += hcl_string(key) + "= " + hcl_value(item.second);
    }
    return out + "}";
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    std::string out = "[";
    bool first = true;
    for (auto v : value) {
      if (!first) out += ", ";
      first = false;
      out += hcl_value(v);
    }
    return out + "]";
  }
  // Numbers, booleans and None are spelt alike in JSON and HCL (true, null); a type json cannot
  // write raises TypeError.
  return json_dumps(value);
}

}  // namespace kt
