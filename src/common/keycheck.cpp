#include "keycheck.hpp"

namespace kt {

KnownKeys::KnownKeys(std::initializer_list<const char*> plain) : open(false) {
  for (const char* key : plain) keys.emplace(key, KnownKeys());
}

KnownKeys::KnownKeys(std::initializer_list<Typed> typed) : open(false) {
  for (const Typed& entry : typed) keys[entry.key].shape = entry.shape;
}

KnownKeys& KnownKeys::with(const char* key, KnownKeys inner, Shape shape) {
  open = false;
  inner.shape = shape;
  keys[key] = std::move(inner);
  return *this;
}

KnownKeys& KnownKeys::copied_from_elsewhere(std::initializer_list<const char*> names) {
  copied.insert(names.begin(), names.end());
  return *this;
}

KnownKeys& KnownKeys::of_each(KnownKeys inner, Shape shape) {
  open = false;
  inner.shape = shape;
  each = std::make_shared<KnownKeys>(std::move(inner));
  return *this;
}

std::string close_key(const std::string& key, const KnownKeys& known) {
  // Compared in lower case: a key in another case is the known key misspelt.
  py::list candidates;
  std::map<std::string, std::string> by_lower;
  for (const auto& entry : known.keys) {
    py::object lower = py::str(entry.first).attr("lower")();
    by_lower.emplace(str(lower), entry.first);
    candidates.append(lower);
  }
  py::list found = import("difflib").attr("get_close_matches")(py::str(key).attr("lower")(), candidates,
                                                                 py::arg("n") = 1, py::arg("cutoff") = 0.75);
  return found.empty() ? std::string() : by_lower[str(found[0])];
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

// A place in the input as a list of steps: keys, and "[n]" for the n-th
// entry of a list ("[]" for any entry, in a place of the known keys; "<name>"
// for any key of a map of free names).
using Trail = std::vector<std::string>;
const char* const kAnyName = "<name>";

bool is_list(Shape shape) {
  return shape == Shape::Texts || shape == Shape::Tags || shape == Shape::Maps || shape == Shape::MapsOrTexts;
}

// The places of `node` (under `trail`) where `key` is read.
void places_of(const std::string& key, const KnownKeys& node, Trail& trail, std::vector<Trail>& found) {
  auto visit = [&](const std::string& name, const KnownKeys& inner) {
    trail.push_back(name);
    if (name == key) found.push_back(trail);
    const bool list = is_list(inner.shape);
    if (list) trail.push_back("[]");
    places_of(key, inner, trail, found);
    if (list) trail.pop_back();
    trail.pop_back();
  };
  for (const auto& [name, inner] : node.keys) visit(name, inner);
  if (node.each) visit(kAnyName, *node.each);
}

// A place of the known keys as a line names it: the entries it shares with
// `here` (the place walked) take their numbers from it.
std::string shown_place(const Trail& place, const Trail& here) {
  std::string text;
  bool shared = true;
  for (size_t i = 0; i < place.size(); ++i) {
    std::string step = place[i];
    shared = shared && i < here.size() &&
             (here[i] == step || (step == "[]" && here[i][0] == '[') || (step == kAnyName && here[i][0] != '['));
    if (shared) step = here[i];
    text += step[0] == '[' || text.empty() ? step : "." + step;
  }
  return text;
}

struct Walk {
  const KnownKeys& root;
  const Logger& log;
  Trail start;  // the steps of the place the walk starts at

  // Where the known keys read `key`, each place as a line names it, or empty text.
  std::string read_at(const std::string& key, const Trail& here) const {
    std::vector<Trail> found;
    Trail trail = start;
    places_of(key, root, trail, found);
    std::string text;
    for (const Trail& place : found) text += (text.empty() ? "" : " and ") + shown_place(place, here);
    return text;
  }

  int unknown(const std::string& key, const std::string& path, const KnownKeys& known, const Trail& here) const {
    if (known.copied.count(key)) {
      log.warning("  **Warning** unknown key " + path + " is not read");
      return 1;
    }
    // A key read at another place, or close to a known one (a typo): the
    // setting it was meant for is not applied, so the run must not end as a
    // success.
    const std::string elsewhere = read_at(key, here);
    if (!elsewhere.empty()) {
      count_near_miss();
      log.error("  **Error** key " + path + " is not read there: kt reads it at " + elsewhere);
      return 1;
    }
    std::string near = close_key(key, known);
    if (near.empty()) {
      log.warning("  **Warning** unknown key " + path + " is not read");
    } else {
      count_near_miss();
      log.error("  **Warning** unknown key " + path + " is not read, did you mean " + near + "?");
    }
    return 1;
  }

  int walk(py::handle value, const KnownKeys& known, const std::string& where, Trail& here) const {
    if (known.open) return 0;
    int count = 0;
    if (py::isinstance<py::list>(value)) {
      size_t i = 0;
      for (auto item : value) {
        here.push_back("[" + std::to_string(i) + "]");
        count += walk(item, known, where + here.back(), here);
        here.pop_back();
        ++i;
      }
      return count;
    }
    if (!py::isinstance<py::dict>(value)) return 0;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      std::string key = str(item.first);
      std::string path = where.empty() ? shown(key) : where + "." + shown(key);
      here.push_back(key);
      auto it = known.keys.find(key);
      if (it != known.keys.end())
        count += walk(item.second, it->second, path, here);
      else if (known.each)
        count += walk(item.second, *known.each, path, here);
      else
        count += unknown(key, path, known, here);
      here.pop_back();
    }
    return count;
  }
};

// ------------------------------------------------------------ shapes

const char* takes(Shape shape) {
  switch (shape) {
    case Shape::Text: return "a text";
    case Shape::Number: return "a number";
    case Shape::Boolean: return "a boolean (true or false)";
    case Shape::Texts: return "a list of texts";
    case Shape::Tags: return "a list of key/value maps";
    case Shape::Map: return "a map";
    case Shape::Maps: return "a list of maps";
    case Shape::MapsOrTexts: return "a list of maps or texts";
    case Shape::Any: break;
  }
  return "any value";
}

bool is_number(py::handle value) {
  return !py::isinstance<py::bool_>(value) && (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value));
}

// What a value is, as a line names it.
std::string kind(py::handle value) {
  if (value.is_none()) return "no value (null)";
  if (py::isinstance<py::bool_>(value)) return "a boolean";
  if (is_number(value)) return "a number";
  if (py::isinstance<py::str>(value)) return "a text";
  if (py::isinstance<py::list>(value)) return "a list";
  if (py::isinstance<py::dict>(value)) return "a map";
  return "a " + str(value.get_type().attr("__name__"));
}

std::string one_of(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return "one of " + text;
}

bool is_word(py::handle value, const std::vector<std::string>& words) {
  if (!py::isinstance<py::str>(value)) return false;
  const std::string text = str(value);
  for (const std::string& word : words)
    if (text == word) return true;
  return false;
}

struct ShapeCheck {
  const std::function<void(const std::string&)>& say;
  int misfits = 0;

  void misfit(const std::string& where, const std::string& wanted, const std::string& got, py::handle value) {
    ++misfits;
    say("  **Error** " + where + " takes " + wanted + ", got " + got + ": " + clipped(value));
  }

  // A text of a node with words: one of them.
  void word(py::handle value, const KnownKeys& node, const std::string& where) {
    if (node.words.empty() || !py::isinstance<py::str>(value) || is_word(value, node.words)) return;
    misfit(where, one_of(node.words), "another text", value);
  }

  // A list entry of `shape`: whether it is of the form the list takes.
  bool entry_fits(Shape shape, py::handle entry, const std::string& where) {
    const bool map = py::isinstance<py::dict>(entry);
    if (shape == Shape::Texts && !py::isinstance<py::str>(entry)) {
      misfit(where, "a text", kind(entry), entry);
      return false;
    }
    if (shape == Shape::Maps && !map) {
      misfit(where, "a map", kind(entry), entry);
      return false;
    }
    if (shape == Shape::MapsOrTexts && !map && !py::isinstance<py::str>(entry)) {
      misfit(where, "a map or a text", kind(entry), entry);
      return false;
    }
    if (shape != Shape::Tags) return true;
    std::string missing;
    for (const char* key : {"key", "value"})
      if (!map || !py::reinterpret_borrow<py::dict>(entry).contains(key))
        missing += (missing.empty() ? "" : " and ") + std::string(key);
    if (missing.empty()) return true;
    misfit(where, "a key/value map", map ? "a map without " + missing : kind(entry), entry);
    return false;
  }

  // `value` against `shape` and, when it is a map or a list of maps, its keys
  // against `node`.
  void check(py::handle value, const KnownKeys& node, Shape shape, const std::string& where) {
    if (value.is_none()) return;
    bool fits = true;
    switch (shape) {
      case Shape::Any: break;
      case Shape::Text: fits = py::isinstance<py::str>(value); break;
      case Shape::Number: fits = is_number(value); break;
      case Shape::Boolean: fits = py::isinstance<py::bool_>(value); break;
      case Shape::Map: fits = py::isinstance<py::dict>(value); break;
      default: fits = py::isinstance<py::list>(value); break;
    }
    if (!fits) return misfit(where, takes(shape), kind(value), value);
    if ((is_list(shape) || shape == Shape::Map) && node.filled && py::len(value) == 0)
      return misfit(where, std::string(takes(shape)) + " with at least one entry",
                    shape == Shape::Map ? "an empty map" : "an empty list", value);
    if (py::isinstance<py::list>(value)) {
      size_t i = 0;
      for (auto entry : value) {
        const std::string at = where + "[" + std::to_string(i++) + "]";
        if (is_list(shape) && !entry_fits(shape, entry, at)) continue;
        word(entry, node, at);
        if (!node.open) check(entry, node, Shape::Any, at);
      }
      return;
    }
    word(value, node, where);
    if (node.open || !py::isinstance<py::dict>(value)) return;
    py::dict map = py::reinterpret_borrow<py::dict>(value);
    if (node.each)
      for (auto item : map)
        check(item.second, *node.each, node.each->shape, (where.empty() ? "" : where + ".") + clipped(item.first, 80));
    for (const auto& [key, inner] : node.keys) {
      if (!map.contains(key)) continue;
      py::object given = map[key.c_str()];
      // One text where a list of texts belongs is a list of one.
      if (inner.shape == Shape::Texts && py::isinstance<py::str>(given)) {
        py::list one;
        one.append(given);
        map[key.c_str()] = one;
        given = one;
      }
      check(given, inner, inner.shape, where.empty() ? key : where + "." + key);
    }
  }
};

}  // namespace

int check_shapes(py::handle map, const KnownKeys& known, const Logger& log) {
  return check_shapes(map, known, [&](const std::string& line) { log.error(line); });
}

int check_shapes(py::handle map, const KnownKeys& known, const std::function<void(const std::string&)>& say,
                 const std::string& where) {
  ShapeCheck check{say};
  check.check(map, known, Shape::Map, where);
  return check.misfits;
}

py::dict describe_keys(const KnownKeys& known) {
  static const char* const names[] = {"any",  "text", "number", "boolean",      "texts",
                                      "tags", "map",  "maps",   "maps_or_texts"};
  py::dict out;
  out["shape"] = names[static_cast<int>(known.shape)];
  py::object keys = py::none();
  if (!known.open && (!known.keys.empty() || !known.each)) {
    py::dict inner;
    for (const auto& [name, node] : known.keys) inner[py::str(name)] = describe_keys(node);
    keys = inner;
  }
  out["keys"] = keys;
  out["each"] = known.each ? py::object(describe_keys(*known.each)) : py::object(py::none());
  out["filled"] = known.filled;
  py::list words, copied;
  for (const std::string& word : known.words) words.append(word);
  for (const std::string& name : known.copied) copied.append(name);
  out["words"] = words;
  out["copied"] = copied;
  return out;
}

void refuse_unread_input(const Logger& log) {
  log.error("**Error** the input holds keys or values that kt cannot read as meant (named above): correct them "
            "and run again; nothing was changed");
  kt::exit(1);
}

int near_misses_logged() {
  py::object package = import("kt");
  return py::hasattr(package, kTally) ? package.attr(kTally).cast<int>() : 0;
}

int warn_unknown_keys(py::handle map, const KnownKeys& known, const Logger& log, const std::string& where) {
  Walk walk{known, log, where.empty() ? Trail() : Trail{where}};
  Trail here = walk.start;
  return walk.walk(map, known, where, here);
}

}  // namespace kt
