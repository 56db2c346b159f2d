/*
 * Loads a command's YAML input and checks it, ending the run with one printed line when it cannot
 * be used. read_input_map returns only a dict; an InputCheck then looks up keys in it, and its
 * need functions record a problem and return None instead of stopping. finish() has to follow the
 * checks, or the recorded problems have no effect.
 */
#include "cmdinput.hpp"

namespace kt {

py::object init_log_location(py::handle common, py::handle accounts_data) {
  try {
    return common.attr("initLogLocation")(accounts_data);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    kt::print("Cannot make the log folder of " + kt::str(kt::dig(accounts_data, {"terraform", "terraform_output"})) +
              ": " + kt::str(e.value()));
    kt::exit(1);
  }
}

std::string command_line(const char* command) {
  std::string text = command;
  py::list argv = py::module_::import("sys").attr("argv");
  // Starts at 1 because argv[0] is the script itself, for which command stands.
  for (size_t i = 1; i < argv.size(); ++i) text += " " + kt::str(argv[i]);
  return text;
}

namespace {

// One line of an error text: parse errors of the YAML reader span several.
std::string one_line(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space) {
      // A run of blanks is only remembered here and written before the next other character, so
      // "a:", a line break and "  b " give "a: b", with no blank at either end.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

[[noreturn]] void stop(const std::string& line) {
  kt::print(line);
  kt::exit(1);
}

}  // namespace

py::object read_input_map(const std::string& path, const std::function<py::object()>& reader) {
  py::object loaded;
  try {
    loaded = reader();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) {
      py::object err = e.value();
      py::object reason = err.attr("strerror");
      // strerror is None for an OSError raised without an error number; the error's own text is
      // used then.
      stop("YAML File " + path + " cannot be read: " + kt::str(reason.is_none() ? err : reason));
    }
    // A decoding error is a ValueError in Python, so the OSError test above does not catch it.
    if (e.matches(PyExc_UnicodeError))
      stop("YAML File " + path + " cannot be read: " + one_line(kt::str(e.value())));
    py::object yaml_error = kt::import("yaml").attr("YAMLError");
    if (e.matches(yaml_error)) stop("YAML File " + path + " is not valid YAML: " + one_line(kt::str(e.value())));
    throw;
  }
  // A reader that gives None, as YAML does for an empty document, ends here too.
  if (!py::isinstance<py::dict>(loaded)) stop("YAML File " + path + " does not hold a map of sections");
  return loaded;
}

std::string InputCheck::at(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}

std::string InputCheck::at(const std::string& where, size_t index) {
  return where + "[" + std::to_string(index) + "]";
}

py::object InputCheck::need(py::handle map, const char* key, const std::string& where, bool allow_null) {
  if (!py::isinstance<py::dict>(map)) {
    problems_.push_back("YAML File " + path_ + ": " + (where.empty() ? "the document" : where) +
                        " must be a map holding " + key);
    return py::none();
  }
  py::dict d = py::reinterpret_borrow<py::dict>(map);
  // With allow_null a null value is returned as None without a problem, but the key itself must
  // still be there.
  if (!d.contains(key) || (!allow_null && d[key].is_none())) {
    problems_.push_back("YAML File " + path_ + " is missing the required key " + at(where, key));
    return py::none();
  }
  return d[key];
}

py::object InputCheck::need_list(py::handle map, const char* key, const std::string& where) {
  py::object value = need(map, key, where);
  if (value.is_none()) return value;
  // An empty list passes; callers that need an element must check for it themselves.
  if (!py::isinstance<py::list>(value)) {
    problems_.push_back("YAML File " + path_ + ": " + at(where, key) + " must be a list");
    return py::none();
  }
  return value;
}

void InputCheck::finish() const {
  // Only the problem recorded first is printed, so the order of the checks decides which one the
  // user sees.
  if (!problems_.empty()) stop(problems_.front());
}

}  // namespace kt
