// Validation (keyexpr::try_from) and canonization.

#include <bit>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"

namespace kavex {
namespace {

using keyexpr_internal::is_double_star;
using keyexpr_internal::is_star;

[[gnu::cold]] KError validation_error(std::string_view text, int8_t code, std::source_location loc) {
  const char* what = "";
  switch (code) {
    case -1: what = "lone `$*`s must be replaced by `*` to reach canon-form"; break;
    case -2: what = "`**/*` must be replaced by `*/**` to reach canon-form"; break;
    case -3: what = "`**/**` must be replaced by `**` to reach canon-form"; break;
    case -4: what = "empty chunks are forbidden, as well as leading and trailing slashes"; break;
    case -5: what = "`*` and `**` may only be preceded an followed by `/`"; break;
    case -6: what = "`$` is not allowed after `$*`"; break;
    case -7: what = "`#` and `?` are forbidden characters"; break;
    case -8: what = "`$` is only allowed in `$*`"; break;
  }
  return KError(fmt::format("Invalid Key Expr `{}`: {}", text, what), loc, NegativeI8(code));
}

// 0x80 in each byte of `word` that equals `c`, 0 in the others (exact: no
// carry crosses a byte).
inline uint64_t bytes_equal_to(uint64_t word, char c) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  const uint64_t x = word ^ (uint64_t{static_cast<unsigned char>(c)} * 0x0101010101010101ull);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Whether `text` holds none of `*`, `$`, `#`, `?`, no empty chunk and no
// leading or trailing slash (and, with kAsciiOnly, no byte above 0x7f): such
// a text (every plain key) passes both passes below, which then need not
// run. Reads eight bytes at a time.
template <bool kAsciiOnly>
bool is_plain_valid(std::string_view text) {
  static_assert(std::endian::native == std::endian::little);
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  uint64_t slash_before = 0;  // 0x80 when the byte before the word is a slash
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    uint64_t special =
        bytes_equal_to(word, '*') | bytes_equal_to(word, '$') | bytes_equal_to(word, '#') | bytes_equal_to(word, '?');
    if constexpr (kAsciiOnly) special |= word & 0x8080808080808080ull;
    const uint64_t slashes = bytes_equal_to(word, '/');
    // A slash whose byte before is a slash: an empty chunk.
    if ((special | (slashes & ((slashes << 8) | slash_before))) != 0) return false;
    slash_before = slashes >> 56;
  }
  char previous = slash_before != 0 ? '/' : 0;
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '*' || c == '$' || c == '#' || c == '?' || (c == '/' && previous == '/')) return false;
    if constexpr (kAsciiOnly) {
      if (static_cast<unsigned char>(c) > 0x7f) return false;
    }
    previous = c;
  }
  return true;
}

// Pass 1 over the chunks; 0 when every chunk passes, else the error code.
int8_t check_chunks(std::string_view text) {
  bool after_double_star = false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (true) {
    const char* slash = static_cast<const char*>(std::memchr(p, '/', end - p));
    const char* chunk_end = slash ? slash : end;
    std::string_view chunk(p, chunk_end - p);
    if (chunk.empty()) return -4;
    if (chunk.size() == 2 && chunk[0] == '$' && chunk[1] == '*') return -1;
    if (is_double_star(chunk)) {
      if (after_double_star) return -3;
      after_double_star = true;
    } else if (is_star(chunk)) {
      if (after_double_star) return -2;
      after_double_star = false;
    } else {
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] == '*' && (i == 0 || chunk[i - 1] != '$')) return -5;
      }
      after_double_star = false;
    }
    if (slash == nullptr) return 0;
    p = slash + 1;
  }
}

// Pass 2 over the bytes; 0 when every byte passes, else the error code.
int8_t check_bytes(std::string_view text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '#' || c == '?') return -7;
    if (c == '$') {
      if (i + 1 >= n || text[i + 1] != '*') return -8;
      if (i + 2 < n && text[i + 2] == '$') return -6;
    }
  }
  return 0;
}

// Collapses every run of two or more `$*` into one; returns the new length.
size_t collapse_repeated_dollar_stars(char* s, size_t n) {
  size_t w = 0;
  size_t r = 0;
  while (r < n) {
    if (s[r] == '$' && r + 1 < n && s[r + 1] == '*') {
      s[w++] = '$';
      s[w++] = '*';
      r += 2;
      while (r + 1 < n && s[r] == '$' && s[r + 1] == '*') r += 2;
    } else {
      s[w++] = s[r++];
    }
  }
  return w;
}

// Writes the wildcard chunks back in canonical order; returns the new length.
// The write position never passes the read position.
class ChunkWriter {
 public:
  explicit ChunkWriter(char* s) : s_(s) {}
  void put(std::string_view lit) {
    std::memcpy(s_ + w_, lit.data(), lit.size());
    w_ += lit.size();
  }
  // `prefix` then the chunk at `chunk` (which may overlap the destination).
  void put_chunk(std::string_view prefix, const char* chunk, size_t len) {
    std::memmove(s_ + w_ + prefix.size(), chunk, len);
    std::memcpy(s_ + w_, prefix.data(), prefix.size());
    w_ += prefix.size() + len;
  }
  size_t written() const { return w_; }

 private:
  char* s_;
  size_t w_ = 0;
};

bool is_star_like(std::string_view c) { return is_star(c) || (c.size() == 2 && c[0] == '$' && c[1] == '*'); }

size_t reorder_wildcard_chunks(char* s, size_t n) {
  if (n == 0) return 0;
  ChunkWriter out(s);
  bool pending = false;
  bool first_stage = true;
  size_t r = 0;
  while (true) {
    size_t e = r;
    while (e < n && s[e] != '/') ++e;
    std::string_view chunk(s + r, e - r);
    if (first_stage) {
      if (chunk.empty()) {
        first_stage = false;
      } else if (pending && is_star_like(chunk)) {
        out.put("*");
        first_stage = false;
      } else if (pending && is_double_star(chunk)) {
      } else if (pending) {
        out.put_chunk("**/", chunk.data(), chunk.size());
        pending = false;
        first_stage = false;
      } else if (is_double_star(chunk)) {
        pending = true;
      } else {
        out.put_chunk("", chunk.data(), chunk.size());
        first_stage = false;
      }
    } else {
      if (chunk.empty()) {
        out.put("/");
      } else if (pending && is_star_like(chunk)) {
        out.put("/*");
      } else if (pending && is_double_star(chunk)) {
      } else if (pending) {
        out.put_chunk("/**/", chunk.data(), chunk.size());
        pending = false;
      } else if (is_double_star(chunk)) {
        pending = true;
      } else {
        out.put_chunk("/", chunk.data(), chunk.size());
      }
    }
    if (e >= n) break;
    r = e + 1;
  }
  if (pending) {
    if (out.written() > 0) out.put("/");
    out.put("**");
  }
  return out.written();
}

size_t canonize_bytes(char* s, size_t n) {
  n = collapse_repeated_dollar_stars(s, n);
  return reorder_wildcard_chunks(s, n);
}

}  // namespace

KResult<keyexpr> keyexpr::try_from(std::string_view text) {
  if (is_plain_valid<false>(text)) return keyexpr(text);
  int8_t code = check_chunks(text);
  if (code == 0) code = check_bytes(text);
  if (code != 0) return validation_error(text, code, std::source_location::current());
  return keyexpr(text);
}

bool keyexpr::is_plain_ascii(std::string_view text) { return is_plain_valid<true>(text); }

void canonize(std::span<char>& text) {
  size_t n = canonize_bytes(text.data(), text.size());
  text = text.first(n);
}

void canonize(std::string& text) {
  size_t n = canonize_bytes(text.data(), text.size());
  text.resize(n);
}

}  // namespace kavex
