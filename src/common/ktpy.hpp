// Shared plumbing for every kt extension module.
//
// A module builds its namespace classes with ClassBuilder and keeps the modules
// it talks to as module attributes, looked up at call time through Module::use,
// so that a test can put a double in their place:
//
//     static kt::Module self;                      // this module, set in init
//
//     static py::object getThing(py::object cls, py::object data) {
//         kt::Logger(KT_MODULE_NAME).info("- getThing");
//         return self.use("aws").attr("lookup")(data);   // alias read per call
//     }
//
//     PYBIND11_MODULE(thing, m) {
//         self = kt::Module::init(m);                // also enters sys.modules
//         m.attr("aws") = kt::import("kt.aws").attr("Aws");
//         kt::ClassBuilder("Thing")
//             .attr("DryRun", py::bool_(false))
//             .classmethod("getThing", &getThing, py::arg("data"))  // "cls" is implied
//             .build(m);
//     }
//
// Subclassing across modules: pass the base class objects to ClassBuilder.
// Singletons: .staticmethod("__new__", ...). Instance methods on a type()-built
// class (a logging.Handler subclass): .method(...). Process ends go through
// kt::exit, which raises SystemExit like sys.exit.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace kt {

// ---------------------------------------------------------------- modules

py::module_ import(const char* name);

// The module object of an extension module, kept so that its functions can
// read their aliases at call time.
class Module {
 public:
  Module() = default;
  // Remembers `m` and enters it into sys.modules under its dotted name, so an
  // import cycle that reaches this module while it initialises finds it.
  static Module init(py::module_ m);
  py::object use(const char* alias) const;
  py::module_ module() const { return py::reinterpret_borrow<py::module_>(handle_); }

 private:
  py::handle handle_;  // modules live as long as the interpreter
};

// ---------------------------------------------------------------- classes

// Builds a real Python class with type(name, bases, namespace).
class ClassBuilder {
 public:
  explicit ClassBuilder(const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr);

  ClassBuilder& attr(const char* name, py::object value);

  // A class-level operation: f(py::object cls, ...). When argument annotations
  // are given they name the arguments after `cls`.
  template <typename F, typename... Extra>
  ClassBuilder& classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf = make_cls_fn(name, std::forward<F>(f), extra...);
    ns_[name] = builtins().attr("classmethod")(cf);
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder& staticmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    ns_[name] = builtins().attr("staticmethod")(cf);
    return *this;
  }

  // An instance method f(py::object self, ...), bound once the class exists.
  // "__init__" is registered under the function name "init": pybind11 takes a
  // cpp_function named __init__ for one of its own constructors.
  template <typename F, typename... Extra>
  ClassBuilder& method(const char* name, F&& f, const Extra&... extra) {
    std::string attr_name = name;
    std::string fn_name = attr_name == "__init__" ? "init" : attr_name;
    auto func = std::forward<F>(f);
    methods_.emplace_back([attr_name, fn_name, func, extra...](py::object cls) {
      cls.attr(attr_name.c_str()) = make_method(fn_name.c_str(), cls, func, extra...);
    });
    return *this;
  }

  // Creates the class, sets its __module__ to the module's name and binds it
  // as a module attribute of the same name. Returns the class.
  py::object build(py::module_ m);

 private:
  static py::module_ builtins();

  template <typename F, typename... Extra>
  static py::cpp_function make_cls_fn(const char* name, F&& f, const Extra&... extra) {
    if constexpr (sizeof...(Extra) == 0) {
      return py::cpp_function(std::forward<F>(f), py::name(name));
    } else {
      return py::cpp_function(std::forward<F>(f), py::name(name), py::arg("cls"), extra...);
    }
  }

  template <typename F, typename... Extra>
  static py::cpp_function make_method(const char* name, py::object cls, const F& f, const Extra&... extra) {
    // is_method counts `self` itself.
    return py::cpp_function(f, py::name(name), py::is_method(cls), extra...);
  }

  std::string name_;
  py::tuple bases_;
  py::dict ns_;
  std::vector<std::function<void(py::object)>> methods_;
};

// ---------------------------------------------------------------- logging

// A named logger of the host logging facility; each call asks logging for it,
// so a reconfigured logging tree is always honoured.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void debug(const std::string& msg) const { log("debug", msg); }
  void info(const std::string& msg) const { log("info", msg); }
  void warning(const std::string& msg) const { log("warning", msg); }
  void error(const std::string& msg) const { log("error", msg); }
  py::object get() const;

 private:
  void log(const char* level, const std::string& msg) const;
  std::string name_;
};

// print() of the host, to standard output.
void print(const std::string& text);

// ---------------------------------------------------------------- process

// Ends the process through sys.exit: raises SystemExit, which unwinds through
// the C++ frames back to the interpreter.
[[noreturn]] void exit(int status);

// Raises the Python exception `type` (PyExc_...) with `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// ---------------------------------------------------------------- values

// The ordinary string form of a value, str(value).
std::string str(py::handle value);

// True when the pending Python error is an Exception (not SystemExit or
// KeyboardInterrupt), the only kind a fallback may swallow.
bool is_exception(const py::error_already_set& e);

// Runs f(); on an Exception returns nothing, anything else passes through.
template <typename F>
std::optional<py::object> attempt(F&& f) {
  try {
    return py::object(f());
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return std::nullopt;
  }
}

// Reads map[k1][k2]... with Python's item access: a missing key raises KeyError.
py::object dig(py::handle map, std::initializer_list<const char*> keys);

// A boto3 Filters argument: [{"Name": name, "Values": [value]}, ...].
py::list aws_filters(std::initializer_list<std::pair<const char*, py::object>> entries);

// json.dumps(value, indent=indent) (no indent when indent < 0).
std::string json_dumps(py::handle value, int indent = -1);

// ---------------------------------------------------------------- HCL

// An HCL string literal, quotes included: backslash, double quote and control
// characters escaped, characters outside ASCII as \u escapes, and the template
// openers "${" and "%{" doubled so Terraform reads them as plain text.
std::string hcl_string(const std::string& text);

// HCL form of a plain value: text as hcl_string, numbers and booleans as JSON
// writes them, None as null, lists and maps element by element.
std::string hcl_value(py::handle value);

}  // namespace kt
