#include "keycheck.hpp"

#include <cctype>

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

namespace {

// A key's name as the close-match rule compares it: in lower case, without
// "_" and "-" (`VPCs`, `gw-zones`).
std::string folded(const std::string& key) {
  std::string out;
  for (char c : key)
    if (c != '_' && c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether `a` is `b` with one letter added, dropped or changed, or two
// neighbours swapped.
bool one_apart(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == b) return false;
  const std::string& longer = a.size() >= b.size() ? a : b;
  const std::string& shorter = a.size() >= b.size() ? b : a;
  if (longer.size() - shorter.size() > 1) return false;
  size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i]) ++i;
  if (longer.size() != shorter.size()) return shorter.compare(i, std::string::npos, longer, i + 1) == 0;
  if (shorter.compare(i + 1, std::string::npos, longer, i + 1) == 0) return true;
  return i + 1 < shorter.size() && shorter[i] == longer[i + 1] && shorter[i + 1] == longer[i] &&
         shorter.compare(i + 2, std::string::npos, longer, i + 2) == 0;
}

}  // namespace

std::string close_key(const std::string& key, const KnownKeys& known) {
  // Compared in lower case: a key in another case is the known key misspelt.
  py::list candidates;
  std::map<std::string, std::string> names;  // folded -> the known key
  for (const auto& entry : known.keys) {
    names.emplace(folded(entry.first), entry.first);
    candidates.append(py::str(folded(entry.first)));
  }
  const std::string mine = folded(key);
  py::list found = import("difflib").attr("get_close_matches")(mine, candidates, py::arg("n") = 1,
                                                                 py::arg("cutoff") = 0.75);
  if (!found.empty()) return names[str(found[0])];
  for (const auto& [name, original] : names)
    if (one_apart(mine, name)) return original;
  return std::string();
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

// Whether a step of a place of the known keys and a step walked are one.
bool same_step(const std::string& a, const std::string& b) {
  return a == b || (a == "[]" && b[0] == '[') || (b == "[]" && a[0] == '[');
}

// Whether the maps at `a` and `b` (places without their keys) lie on one line
// from the top: one holds the other, or they are one.
bool on_one_line(const Trail& a, const Trail& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (!same_step(a[i], b[i])) return false;
  return true;
}

struct Walk {
  const KnownKeys& root;
  const Logger& log;
  Trail start;  // the steps of the place the walk starts at

  struct Elsewhere {
    std::string named;  // the places a line names, as it names them
    bool read = false;  // whether the known keys read the key anywhere
  };

  // Where the known keys read `key`, each place that is named as a line names it.
  Elsewhere read_at(const std::string& key, const Trail& here) const {
    std::vector<Trail> found;
    Trail trail = start;
    places_of(key, root, trail, found);
    Elsewhere out;
    out.read = !found.empty();
    const Trail map_here(here.begin(), here.end() - 1);
    for (const Trail& place : found) {
      if (root.advice_on_lineage && !on_one_line(Trail(place.begin(), place.end() - 1), map_here)) continue;
      out.named += (out.named.empty() ? "" : " and ") + shown_place(place, here);
    }
    return out;
  }

  int unknown(const std::string& key, const std::string& path, const KnownKeys& known, const Trail& here) const {
    if (known.copied.count(key)) {
      log.warning("  **Warning** unknown key " + path + " is not read");
      return 1;
    }
    // A key read at another place, or close to a known one (a typo): the
    // setting it was meant for is not applied, so the run must not end as a
    // success.
    const Elsewhere elsewhere = read_at(key, here);
    if (!elsewhere.named.empty()) {
      count_near_miss();
      log.error("  **Error** key " + path + " is not read there: kt reads it at " + elsewhere.named);
      return 1;
    }
    std::string near = close_key(key, known);
    if (!near.empty()) {
      count_near_miss();
      log.error("  **Warning** unknown key " + path + " is not read, did you mean " + near + "?");
    } else if (elsewhere.read || !known.unread_stops.empty()) {
      // Read at a place that is not this map's to name, or in a map where a
      // key left out widens what a command touches.
      count_near_miss();
      log.error("  **Error** unknown key " + path + " is not read" +
                (elsewhere.read ? std::string() : ": " + known.unread_stops));
    } else {
      log.warning("  **Warning** unknown key " + path + " is not read");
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
    const std::string shown = value.is_none() ? std::string() : clipped(value);
    say("  **Error** " + where + " takes " + wanted + ", got " + got + (shown.empty() ? "" : ": " + shown));
  }

  // A text of a node with words: one of them.
  void word(py::handle value, const KnownKeys& node, const std::string& where) {
    if (node.words.empty() || !py::isinstance<py::str>(value) || is_word(value, node.words)) return;
    misfit(where, one_of(node.words), "another text", value);
  }

  // A list entry of `shape`: whether it is of the form the list takes.
  bool entry_fits(Shape shape, bool no_empty, py::handle entry, const std::string& where) {
    const bool map = py::isinstance<py::dict>(entry);
    if (shape == Shape::Texts && !py::isinstance<py::str>(entry)) {
      misfit(where, "a text", kind(entry), entry);
      return false;
    }
    if (shape == Shape::Texts && no_empty && py::len(entry) == 0) {
      misfit(where, "a text that is not empty", "an empty text", entry);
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
    if (shape == Shape::Text && node.no_empty_text && py::len(value) == 0)
      return misfit(where, "a text that is not empty", "an empty text", value);
    if (py::isinstance<py::list>(value)) {
      size_t i = 0;
      for (auto entry : value) {
        const std::string at = where + "[" + std::to_string(i++) + "]";
        if (is_list(shape) && !entry_fits(shape, node.no_empty_text, entry, at)) continue;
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
      if ((inner.shape == Shape::Texts || inner.shape == Shape::MapsOrTexts) && py::isinstance<py::str>(given)) {
        py::list one;
        one.append(given);
        map[key.c_str()] = one;
        given = one;
      }
      check(given, inner, inner.shape, where.empty() ? key : where + "." + key);
    }
  }
};

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::Text: return "text";
    case Shape::Number: return "number";
    case Shape::Boolean: return "boolean";
    case Shape::Texts: return "texts";
    case Shape::Tags: return "tags";
    case Shape::Map: return "map";
    case Shape::Maps: return "maps";
    case Shape::MapsOrTexts: return "maps_or_texts";
    case Shape::Any: break;
  }
  return "any";
}

}  // namespace

std::string takes_text(Shape shape) { return takes(shape); }

std::string kind_of(py::handle value) { return kind(value); }

py::dict describe_known_keys(const KnownKeys& known) {
  py::dict out;
  for (const auto& [key, inner] : known.keys) {
    py::dict entry;
    entry["shape"] = shape_name(inner.shape);
    entry["no_empty_text"] = inner.no_empty_text;
    entry["filled"] = inner.filled;
    if (!inner.open) {
      entry["keys"] = describe_known_keys(inner);
      entry["unread_stops"] = !inner.unread_stops.empty();
    }
    if (inner.each) {
      KnownKeys named;
      named.keys.emplace("<name>", *inner.each);
      entry["each"] = describe_known_keys(named)["<name>"];
    }
    py::list words;
    for (const std::string& word : inner.words) words.append(word);
    entry["words"] = words;
    out[py::str(key)] = entry;
  }
  return out;
}

int check_shapes(py::handle map, const KnownKeys& known, const Logger& log) {
  return check_shapes(map, known, [&](const std::string& line) { log.error(line); });
}

int check_shapes(py::handle map, const KnownKeys& known, const std::function<void(const std::string&)>& say,
                 const std::string& where) {
  ShapeCheck check{say};
  check.check(map, known, Shape::Map, where);
  return check.misfits;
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
