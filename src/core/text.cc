/*
 * Checks text for valid UTF-8 and rewrites text that may hold invalid bytes, either with
 * replacement characters or as a quoted, escaped form. The checker, the lossy conversion and the
 * quoting all rely on sequence_length, so they agree on where a fault starts and how far it
 * reaches. The checker stops at the first fault; the two rewriters step over it and go on.
 */
#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace kavex {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes
// there do not start one; `*error_len` receives the length of the maximal
// invalid subpart (0 when the text ends inside a valid prefix).
size_t sequence_length(std::string_view s, size_t i, size_t* error_len) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t need;
  // These bounds hold for the second byte alone. Raising the low one after E0 and F0 rejects
  // overlong forms; lowering the high one after ED and F4 rejects surrogates and code points above
  // U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *error_len = 1;
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      *error_len = 0;  // truncated
      return 0;
    }
    const uint8_t b = byte(i + k);
    const uint8_t min = k == 1 ? lo : 0x80;
    const uint8_t max = k == 1 ? hi : 0xBF;
    // The offending byte is left out of the fault, since it may start a sequence itself: E2 82 78
    // gives 2, and the caller resumes at 78.
    if (b < min || b > max) {
      *error_len = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> utf8_check(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time while they last.
    uint64_t word;
    if (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      // A set high bit marks a non-ASCII byte in any byte order. The code below then steps singly
      // towards it.
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t err = 0;
    const size_t n = sequence_length(s, i, &err);
    if (n == 0) {
      return Utf8Error{i, err == 0 ? std::nullopt : std::optional<size_t>(err)};
    }
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t err = 0;
    const size_t n = sequence_length(s, i, &err);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // A truncated tail is one fault reaching the end, so the loop stops after a single
      // replacement.
      i += err == 0 ? s.size() - i : err;
    }
  }
  return out;
}

std::string quoted_form(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t err = 0;
      const size_t n = sequence_length(s, i, &err);
      if (n > 0) {
        // Valid multi-byte text is copied unescaped, even control characters such as U+0085 (C2
        // 85).
        out.append(s.substr(i, n));
        i += n;
      } else {
        const size_t bad = err == 0 ? s.size() - i : err;
        for (size_t k = 0; k < bad; ++k) {
          fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<uint8_t>(s[i + k]));
        }
        i += bad;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace kavex
