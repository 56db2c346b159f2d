// Words of the generated shell scripts (terraform import / state rm lines).
//
// A plain id (ASCII letters, digits, "-", "_", ".", "/", ":") is written as it
// is, byte for byte; any other word, the empty one included, is put between
// single quotes, an embedded single quote written '\''. The shell then hands
// the word to the command unchanged, whatever it holds ($, `, ;, blanks, line
// feeds).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace kt {

// True when `word` is non-empty and made of plain-id characters only.
bool is_plain_id(const std::string& word);

// The word as the shell must see it: plain ids unchanged, others quoted.
std::string shell_word(const std::string& word);

// The words joined by single blanks, each through shell_word.
std::string shell_line(std::initializer_list<std::string> words);
std::string shell_line(const std::vector<std::string>& words);

// True when `name` is a Terraform identifier (a resource label, a module
// name, a provider alias): an ASCII letter or "_" followed by letters,
// digits, "_" and "-".
bool is_tf_identifier(const std::string& name);

// `name` as a Terraform identifier, the same text wherever it is written: each
// character an identifier may not hold becomes "_", and "_" goes before a
// first character that may not begin one ("vnet.db" -> "vnet_db", "1app" ->
// "_1app"). A name that is an identifier already is unchanged.
std::string tf_label(const std::string& name);

}  // namespace kt
