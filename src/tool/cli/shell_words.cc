/*
 * Cuts a line into words in one pass from left to right. split_words tracks the word being read
 * and hands each backslash inside quotes to read_escape, which appends the decoded byte and says
 * where to go on; the first error ends the split and drops the words found so far.
 */
#include "tool/cli/shell_words.h"

#include <optional>

#include "core/text.h"

namespace kavex::tool {
namespace {

// Reads the escape starting at line[i] (the backslash); appends the byte it
// stands for and returns the index after it.
KResult<size_t> read_escape(std::string_view line, size_t i, std::string& word) {
  if (i + 1 >= line.size()) return KERROR("Invalid escape sequence {}", quoted_form(line.substr(i)));
  switch (line[i + 1]) {
    case '"': word += '"'; return i + 2;
    case '\\': word += '\\'; return i + 2;
    case 'n': word += '\n'; return i + 2;
    case 'r': word += '\r'; return i + 2;
    case 't': word += '\t'; return i + 2;
    case 'x': {
      // A missing digit counts as -1, the same as a character that is no hex digit. With \x2a the
      // two are 2 and 10, and 2 * 16 + 10 gives byte 42, the `*`.
      const int hi = i + 2 < line.size() ? hex_digit_value(line[i + 2]) : -1;
      const int lo = i + 3 < line.size() ? hex_digit_value(line[i + 3]) : -1;
      if (hi < 0 || lo < 0) {
        return KERROR("Invalid escape sequence {}", quoted_form(line.substr(i, 4)));
      }
      word += static_cast<char>(hi * 16 + lo);
      return i + 4;
    }
    default:
      return KERROR("Invalid escape sequence {}", quoted_form(line.substr(i, 2)));
  }
}

bool is_separator(char c) { return c == ' ' || c == '\t'; }

}  // namespace

KResult<std::vector<std::string>> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::optional<std::string> word;  // the word being read, if any
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (is_separator(c)) {
      if (word) words.push_back(std::move(*word));
      word.reset();
      ++i;
      continue;
    }
    // Started before the character is looked at, so that `""` gives an empty word while a run of
    // spaces gives none.
    if (!word) word.emplace();
    if (c != '"') {
      *word += c;
      ++i;
      continue;
    }
    ++i;  // the opening quote
    while (true) {
      if (i >= line.size()) return KERROR("Unterminated quoted word");
      if (line[i] == '"') {
        ++i;
        break;
      }
      if (line[i] == '\\') {
        i = KTRY(read_escape(line, i, *word));
      } else {
        *word += line[i++];
      }
    }
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

}  // namespace kavex::tool
