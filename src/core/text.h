// Text helpers shared by every component: UTF-8 validation, lossy UTF-8
// conversion and the quoted form used in log lines and messages.
//
// Quoted form: the text between double quote characters, with `"`, `\` and
// control characters written as backslash escapes (\", \\, \n, \r, \t, \0,
// other controls as \u{XX}); bytes that are not valid UTF-8 are written \xNN.
//
// Thread-safety: pure functions; safe for concurrent use.
#ifndef KAVEX_CORE_TEXT_H_
#define KAVEX_CORE_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavex {

// The position and length of the first invalid UTF-8 sequence of a text.
struct Utf8Error {
  size_t valid_up_to;
  std::optional<size_t> error_len;  // nullopt: the text ends inside a sequence
  // The decoder's message, e.g. "invalid utf-8 sequence of 1 bytes from index 3".
  std::string to_string() const;
};

// Returns nullopt when `bytes` is valid UTF-8, else the first error.
std::optional<Utf8Error> utf8_check(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !utf8_check(bytes).has_value(); }

// The value of a hexadecimal digit of either case, or -1 for any other byte.
int hex_digit_value(char c);

// `bytes` with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The quoted form of `text` (see above).
std::string quoted_form(std::string_view text);

// Lazily quoted text for log arguments: formats as quoted_form(text) only when the
// line is actually written.
struct Quoted {
  std::string_view text;
};

}  // namespace kavex

template <>
struct fmt::formatter<kavex::Quoted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kavex::Quoted& q, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kavex::quoted_form(q.text), ctx);
  }
};

#endif  // KAVEX_CORE_TEXT_H_
