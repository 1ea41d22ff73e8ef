/*
 * Splits a line in one pass from left to right. Each turn of the main loop in split_words picks a
 * branch by the character at `i`, consumes one separator, escape, quoted part or plain run, and
 * leaves `i` just after it. Parts are appended to one open word, which a separator or the end of
 * the line closes. The first error ends the split and drops the words read so far.
 */
#include "tool/cli/shell_words.h"

#include <optional>

#include "core/text.h"

namespace kavex::tool {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// A separator, or a character that may start a quote or an escape.
bool is_special(char c) {
  // `#` is not listed, so a plain run reads through it and `a#b` stays one word.
  switch (c) {
    case ' ': case '\t': case '\\': case '\'': case '"': case '$': return true;
    default: return false;
  }
}

KError unclosed(std::string_view quote, size_t opened_at) {
  // `opened_at` is an index from 0: in `put "abc` the quote is at index 4, reported as column 5.
  return KERROR("The {} at column {} is not closed", quote, opened_at + 1);
}

// Reads the escape of a $'...' part starting at line[i] (the backslash);
// appends the byte it stands for and returns the index after it.
KResult<size_t> read_dollar_escape(std::string_view line, size_t i, std::string& word) {
  if (i + 1 >= line.size()) return KERROR("Invalid escape sequence {}", quoted_form(line.substr(i)));
  const char c = line[i + 1];
  switch (c) {
    case '\\': case '\'': case '"': case '?': word += c; return i + 2;
    case 'a': word += '\a'; return i + 2;
    case 'b': word += '\b'; return i + 2;
    case 'e': word += '\x1b'; return i + 2;
    case 'f': word += '\f'; return i + 2;
    case 'n': word += '\n'; return i + 2;
    case 'r': word += '\r'; return i + 2;
    case 't': word += '\t'; return i + 2;
    case 'v': word += '\v'; return i + 2;
    case 'x': {
      size_t end = i + 2;
      int value = 0;
      // Takes at most two digits, so `\x414` gives the byte 0x41 and then a plain `4`.
      while (end < line.size() && end < i + 4 && hex_digit_value(line[end]) >= 0) {
        value = value * 16 + hex_digit_value(line[end]);
        ++end;
      }
      if (end == i + 2) return KERROR("Invalid escape sequence {}", quoted_form(line.substr(i, 3)));
      word += static_cast<char>(value);
      return end;
    }
    default:
      return KERROR("Invalid escape sequence {}", quoted_form(line.substr(i, 2)));
  }
}

}  // namespace

KResult<std::vector<std::string>> split_words(std::string_view line) {
  std::vector<std::string> words;
  words.reserve(8);
  // An engaged but empty optional is an empty word, which is how `''` yields one while a run of
  // spaces yields none.
  std::optional<std::string> word;  // the word being read, if any
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (is_separator(c)) {
      if (word) words.push_back(std::move(*word));
      // Moving from the string leaves the optional engaged; without the reset the next separator
      // would push another word.
      word.reset();
      ++i;
      continue;
    }
    if (!word && c == '#') break;  // a comment to the end of the line
    if (!word) word.emplace();
    if (c == '\\') {
      if (i + 1 >= line.size()) return KERROR("A backslash ends the line: nothing follows it to escape");
      *word += line[i + 1];
      i += 2;
    } else if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return unclosed("single quote", i);
      *word += line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '\'') {
      const size_t opened = i;
      i += 2;
      while (true) {
        if (i >= line.size()) return unclosed("$' quote", opened);
        if (line[i] == '\'') break;
        if (line[i] == '\\') {
          i = KTRY(read_dollar_escape(line, i, *word));
        } else {
          *word += line[i++];
        }
      }
      ++i;
    } else if (c == '"') {
      const size_t opened = i++;
      while (true) {
        if (i >= line.size()) return unclosed("double quote", opened);
        const char inside = line[i];
        if (inside == '"') break;
        // Before any other character, or at the end of the line, the backslash is kept as text; in
        // the latter case the next turn reports the unclosed quote.
        if (inside == '\\' && i + 1 < line.size() && std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos) {
          *word += line[i + 1];
          i += 2;
        } else {
          *word += inside;
          ++i;
        }
      }
      ++i;
    } else {
      // This character and the plain ones after it, at once.
      size_t end = i + 1;
      while (end < line.size() && !is_special(line[end])) ++end;
      *word += line.substr(i, end - i);
      // The run's first character was taken untested, so a `$` that opens no quote becomes text
      // and `i` still advances.
      i = end;
    }
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

}  // namespace kavex::tool
