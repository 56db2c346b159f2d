/*
 * Turns words into shell command lines and names into Terraform identifiers, testing one byte at a
 * time against ASCII ranges. Both shell_line overloads go through join, which hands each word to
 * shell_word, so the choice between plain and quoted is made in one place.
 */
#include "shellquote.hpp"

namespace kt {

namespace {

// Fixed ranges do not depend on the locale, and the bytes of a UTF-8 letter such as "é" fall
// outside them.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <typename Words>
std::string join(const Words& words) {
  std::string out;
  bool first = true;
  for (const std::string& w : words) {
    if (!first) out += ' ';
    first = false;
    out += shell_word(w);
  }
  return out;
}

}  // namespace

bool is_plain_id(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!(ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == ':')) return false;
  }
  return true;
}

std::string shell_word(const std::string& word) {
  if (is_plain_id(word)) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string shell_line(std::initializer_list<std::string> words) { return join(words); }
std::string shell_line(const std::vector<std::string>& words) { return join(words); }

bool is_tf_identifier(const std::string& name) {
  if (name.empty()) return false;
  char first = name[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
  for (char c : name) {
    if (!(ascii_alnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string tf_label(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (!(ascii_alnum(c) || c == '_' || c == '-')) c = '_';
  // Tested after the replacement: ".db" is already "_db" and gets no second "_", "1app" becomes
  // "_1app", and an empty name becomes "_".
  if (out.empty() || !((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z') || out[0] == '_'))
    out = "_" + out;
  return out;
}

}  // namespace kt
