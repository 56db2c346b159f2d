// Reporting input as an operator reads it: the keys of an input map that no
// command reads (each gets one warning line with its place in the map and,
// when a known key at that place is close, the key it may have meant), and
// input values quoted in a message at a readable length.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ktpy.hpp"

namespace kt {

// What a key takes. `Any` is not looked at; `Maps` is a list of maps,
// `MapsOrTexts` a list whose entries are maps or a text each (a VPC given by
// its id alone), `Tags` a list of maps holding `key` and `value`.
enum class Shape { Any, Text, Number, Boolean, Texts, Tags, Map, Maps, MapsOrTexts };

// The keys a map may hold, each with what its value may hold in turn. A key
// whose node is `open` takes a value that is not looked into (a free map or a
// plain value). A list value is looked into element by element, each map
// element against the key's node. `shape` is what the key's own value takes.
struct KnownKeys {
  std::map<std::string, KnownKeys> keys;
  bool open = true;
  Shape shape = Shape::Any;
  // Keys an entry copied from another command's input may hold: not read
  // here, named with a plain warning.
  std::set<std::string> copied;
  // A list (or map) that must hold at least one entry.
  bool filled = false;
  // A map whose keys are names of the operator's choosing (an application, a
  // gateway, a VNet): each value is checked against this node.
  std::shared_ptr<KnownKeys> each;
  // The words a text, or each text of a list, may be (none: any text).
  std::vector<std::string> words;
  // A text, or each text of a list of texts, that must not be empty.
  bool no_empty_text = false;
  // Set on a map where a key kt does not read stops the command (a key of it
  // left out widens what a command touches): why, for the line naming it.
  std::string unread_stops;
  // Set on the top of a table: a key read at another place is named with that
  // place only when it is the map's own section or one the map inherits from
  // (on the way from the top to the map); otherwise it gets the plain
  // unknown-key line, as an ERROR.
  bool advice_on_lineage = false;

  struct Typed {
    const char* key;
    Shape shape;
  };

  KnownKeys() = default;
  // A map with these keys; their values are not looked into.
  KnownKeys(std::initializer_list<const char*> plain);
  // A map with these keys, each taking its shape.
  KnownKeys(std::initializer_list<Typed> typed);
  // Adds `key` with a value checked against `inner`, taking `shape`.
  KnownKeys& with(const char* key, KnownKeys inner, Shape shape = Shape::Any);
  // Names the keys an entry copied from another command's input may hold.
  KnownKeys& copied_from_elsewhere(std::initializer_list<const char*> names);
  // Makes this a map of free names, each value checked against `inner`,
  // taking `shape`.
  KnownKeys& of_each(KnownKeys inner, Shape shape = Shape::Any);
};

// Logs a line on `log` for every key of `map` that `known` does not hold, in
// the map's order. A key `known` reads at another place is an ERROR naming
// that place ("  **Error** key <path> is not read there: kt reads it at
// <place>"); a key read nowhere is "  **Warning** unknown key <path> is not
// read", at WARNING, or, when a known key of that map is close (a typo, whose
// setting is not applied), with ", did you mean <known>?" at ERROR. A key an
// entry copied from another input may hold gets the plain warning. Returns
// how many.
int warn_unknown_keys(py::handle map, const KnownKeys& known, const Logger& log, const std::string& where = "");

// How many keys whose setting is not applied (close to a known one, or read
// at another place) the checks above have logged in this process so far.
int near_misses_logged();

// Logs "  **Error** <place> takes <shape>, got <what>: <value>" on `log` for
// every value of `map` that does not fit the shape `known` declares for its
// key (none fits any shape: the key is left out). One text where a list of
// texts belongs is put in the map as a list of one. Returns how many.
int check_shapes(py::handle map, const KnownKeys& known, const Logger& log);

// As above, each line handed to `say` (before logging is set up), the places
// named below `where`. A list that is `filled` must hold an entry; a text of
// a node with `words` must be one of them; the values of a map of free names
// are checked against its `each`.
int check_shapes(py::handle map, const KnownKeys& known, const std::function<void(const std::string&)>& say,
                 const std::string& where = "");

// Ends the process with status 1 after one ERROR line saying that the input
// holds what kt cannot read as meant (named in the lines above it) and that
// nothing was changed.
[[noreturn]] void refuse_unread_input(const Logger& log);

// The known key closest to `key` (the host's close-match rule on the names in
// lower case without "_" and "-"; else one whose name so written is one
// letter added, dropped, changed or swapped away), or empty text.
std::string close_key(const std::string& key, const KnownKeys& known);

// What a key of `shape` takes ("a list of texts"), and what a value is ("a
// number", "no value (null)"), as a line names them.
std::string takes_text(Shape shape);
std::string kind_of(py::handle value);

// The table as nested maps for a caller outside: each key to a map of its
// "shape" (the Shape's name in lower case, "maps_or_texts"), "no_empty_text",
// "filled", "words" and, unless the key's node is open, "keys" (the same for
// its own keys) and "unread_stops"; a map of free names has "each", the map of
// what each of its values takes.
py::dict describe_known_keys(const KnownKeys& known);

// A value of the input as a message quotes it: on one line, and cut to
// `limit` characters with its full length noted when longer.
std::string clipped(py::handle value, size_t limit = 60);

}  // namespace kt
