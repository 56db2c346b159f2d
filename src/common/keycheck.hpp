// Reporting input as an operator reads it: the keys of an input map that no
// command reads (each gets one warning line with its place in the map and,
// when a known key at that place is close, the key it may have meant), and
// input values quoted in a message at a readable length.
#pragma once

#include <map>
#include <string>

#include "ktpy.hpp"

namespace kt {

// The keys a map may hold, each with what its value may hold in turn. A key
// whose node is `open` takes a value that is not looked into (a free map or a
// plain value). A list value is looked into element by element, each map
// element against the key's node.
struct KnownKeys {
  std::map<std::string, KnownKeys> keys;
  bool open = true;

  KnownKeys() = default;
  // A map with these keys; their values are not looked into.
  KnownKeys(std::initializer_list<const char*> plain);
  // Adds `key` with a value checked against `inner`.
  KnownKeys& with(const char* key, KnownKeys inner);
};

// Logs "  **Warning** unknown key <path> is not read" on `log` for every key
// of `map` that `known` does not hold, in the map's order: at WARNING, or, when
// a known key of that map is close (a typo, whose setting is not applied),
// with ", did you mean <known>?" at ERROR. Returns how many.
int warn_unknown_keys(py::handle map, const KnownKeys& known, const Logger& log, const std::string& where = "");

// How many keys close to a known one (typos) the checks above have logged in
// this process so far.
int near_misses_logged();

// The known key closest to `key` (the host's close-match rule), or empty text.
std::string close_key(const std::string& key, const KnownKeys& known);

// A value of the input as a message quotes it: on one line, and cut to
// `limit` characters with its full length noted when longer.
std::string clipped(py::handle value, size_t limit = 60);

}  // namespace kt
