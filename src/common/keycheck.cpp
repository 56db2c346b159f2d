#include "keycheck.hpp"

namespace kt {

KnownKeys::KnownKeys(std::initializer_list<const char*> plain) : open(false) {
  for (const char* key : plain) keys.emplace(key, KnownKeys());
}

KnownKeys& KnownKeys::with(const char* key, KnownKeys inner) {
  open = false;
  keys[key] = std::move(inner);
  return *this;
}

std::string close_key(const std::string& key, const KnownKeys& known) {
  py::list candidates;
  for (const auto& entry : known.keys) candidates.append(py::str(entry.first));
  py::list found = import("difflib").attr("get_close_matches")(key, candidates, py::arg("n") = 1,
                                                                 py::arg("cutoff") = 0.75);
  return found.empty() ? std::string() : str(found[0]);
}

std::string clipped(py::handle value, size_t limit) {
  std::string text = str(value);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.size() > limit) text = text.substr(0, limit) + "... (" + std::to_string(text.size()) + " characters)";
  return text;
}

namespace {

// Near misses logged by this process: a command that changes a cloud stops
// when its input's key check adds to them. The tally lives in the package
// module, as each extension module links its own copy of this file.
const char* const kTally = "_near_misses_logged";

void count_near_miss() { import("kt").attr(kTally) = py::int_(near_misses_logged() + 1); }

// Keys of user input can be any text: a long one is cut for the log line.
std::string shown(const std::string& key) { return clipped(py::str(key), 80); }

int walk(py::handle value, const KnownKeys& known, const Logger& log, const std::string& where) {
  if (known.open) return 0;
  int count = 0;
  if (py::isinstance<py::list>(value)) {
    size_t i = 0;
    for (auto item : value) count += walk(item, known, log, where + "[" + std::to_string(i++) + "]");
    return count;
  }
  if (!py::isinstance<py::dict>(value)) return 0;
  for (auto item : py::reinterpret_borrow<py::dict>(value)) {
    std::string key = str(item.first);
    std::string path = where.empty() ? shown(key) : where + "." + shown(key);
    auto it = known.keys.find(key);
    if (it != known.keys.end()) {
      count += walk(item.second, it->second, log, path);
      continue;
    }
    ++count;
    // A key close to a known one is a typo: the setting it was meant for is
    // not applied, so the run must not end as a success.
    std::string near = close_key(key, known);
    if (near.empty())
      log.warning("  **Warning** unknown key " + path + " is not read");
    else {
      count_near_miss();
      log.error("  **Warning** unknown key " + path + " is not read, did you mean " + near + "?");
    }
  }
  return count;
}

}  // namespace

int near_misses_logged() {
  py::object package = import("kt");
  return py::hasattr(package, kTally) ? package.attr(kTally).cast<int>() : 0;
}

int warn_unknown_keys(py::handle map, const KnownKeys& known, const Logger& log, const std::string& where) {
  return walk(map, known, log, where);
}

}  // namespace kt
