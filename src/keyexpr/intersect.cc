// The classical intersector's entry: equality and the wildcard classes of two
// texts by words, then a key (no wildcard) against an expression by one
// greedy loop, or the general walk for two wildcard expressions.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"

namespace kavex {
namespace {

inline bool is_wildcard_byte(char c) { return c == '*' || c == '$'; }

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
// The high bit of the zero bytes of `v` (the usual borrow trick): exact up to
// the lowest zero byte, above it a byte may be marked wrongly; so it is zero
// exactly when no byte of `v` is.
inline uint64_t zero_bytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }
// The high bit of every byte of `v` that is not zero, exactly.
inline uint64_t nonzero_bytes(uint64_t v) { return (((v & ~kHighs) + ~kHighs) | v) & kHighs; }
// Marks where `a` and `b` differ or `a` holds `*` or `$`; the lowest mark is
// exact, as every wrong mark lies above an exact one.
inline uint64_t stop_bytes(uint64_t a, uint64_t b) {
  return nonzero_bytes(a ^ b) | zero_bytes(a ^ (kOnes * '*')) | zero_bytes(a ^ (kOnes * '$'));
}
inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// Bytes 0..3 and n-4..n-1 of a text of 4..7 bytes, the first four low.
inline uint64_t load_4_to_7(const char* p, size_t n) {
  uint32_t lo;
  uint32_t hi;
  std::memcpy(&lo, p, 4);
  std::memcpy(&hi, p + n - 4, 4);
  return lo | static_cast<uint64_t>(hi) << 32;
}
inline size_t lowest_byte(uint64_t marks) { return static_cast<size_t>(__builtin_ctzll(marks)) / 8; }

// The length of the longest common prefix of `l` and `r` free of `*` and `$`:
// where the two texts first differ, one ends, or a wildcard byte appears.
// Works by words; the last word overlaps the one before, whose bytes are
// known clean, so its lowest mark is still the first stop.
size_t literal_common_prefix(std::string_view l, std::string_view r) {
  const size_t n = std::min(l.size(), r.size());
  const char* a = l.data();
  const char* b = r.data();
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (uint64_t m = stop_bytes(load8(a + i), load8(b + i))) return i + lowest_byte(m);
    }
    if (i == n) return n;
    uint64_t m = stop_bytes(load8(a + n - 8), load8(b + n - 8));
    return m ? n - 8 + lowest_byte(m) : n;
  }
  if (n >= 4) {
    // Byte j of the word is text byte j below 4 and n - 8 + j above.
    uint64_t m = stop_bytes(load_4_to_7(a, n), load_4_to_7(b, n));
    if (m == 0) return n;
    const size_t j = lowest_byte(m);
    return j < 4 ? j : n - 8 + j;
  }
  size_t i = 0;
  while (i < n && a[i] == b[i] && !is_wildcard_byte(a[i])) ++i;
  return i;
}

// Bit 1 when the word holds a `*`, bit 2 when it holds a `$`.
inline unsigned wildcard_bits_of_word(uint64_t w) {
  return static_cast<unsigned>(zero_bytes(w ^ (kOnes * '*')) != 0) |
         static_cast<unsigned>(zero_bytes(w ^ (kOnes * '$')) != 0) << 1;
}

// The wildcard bits of a text of 8 bytes or more, by words, the last one
// overlapping the one before.
unsigned wildcard_bits_by_words(const char* p, size_t n) {
  unsigned bits = 0;
  for (size_t i = 0; i + 8 < n; i += 8) bits |= wildcard_bits_of_word(load8(p + i));
  return bits | wildcard_bits_of_word(load8(p + n - 8));
}
// Bit 1 when `s` holds a `*`, bit 2 when it holds a `$`. A short text is read
// as one word of overlapping loads: a byte read twice changes no answer, and
// the zero bytes that fill the word are neither wildcard.
inline unsigned wildcard_bits(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) return wildcard_bits_by_words(p, n);
  uint64_t w = 0;
  if (n >= 4) {
    w = load_4_to_7(p, n);
  } else if (n > 0) {
    w = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  }
  return wildcard_bits_of_word(w);
}

// The start of the chunk holding position `i` of `s`.
inline size_t chunk_start_before(std::string_view s, size_t i) {
  while (i > 0 && s[i - 1] != '/') --i;
  return i;
}

// --- A key (no wildcard) against an expression, without recursion. ---

using keyexpr_internal::chunk_end_from;
using keyexpr_internal::double_star_at;
using keyexpr_internal::literal_matches_pattern;
using keyexpr_internal::rest_after;
using keyexpr_internal::star_at;

// Settles a key and an expression where a run of equal bytes stopped inside
// two chunks that line up: at the expression's `$`, or at either text's end
// (the other then at a chunk end). False when the chunks cannot match; else
// moves both to their next chunk starts (or text ends).
inline bool settle_in_chunk(const char*& a, const char* ke, const char*& b, const char* pe) {
  if (b != pe && *b == '$') {
    // A key holds no `$`: the run matched the head of this chunk.
    const char* a_end = chunk_end_from(a, ke);
    const char* b_end = chunk_end_from(b, pe);
    if (!literal_matches_pattern(a, a_end, b, b_end)) return false;
    a = a_end;
    b = b_end;
  }
  if (a == ke) {
    if (b != pe) {
      if (*b != '/') return false;
      ++b;
    }
    return true;
  }
  if (b == pe || *a != '/' || *b != '/') return false;
  ++a;
  ++b;
  return true;
}

// Passes the key and the expression over their equal bytes from two chunk
// starts (the expression's chunk neither `*` nor `**`), across chunk ends,
// then settles where the run stopped.
// REQUIRES: k != ke and p != pe.
inline bool pass_literal_run(const char*& k, const char* ke, const char*& p, const char* pe) {
  const char* a = k;
  const char* b = p;
  const char* stop = a + std::min(ke - a, pe - b);
  while (a != stop && *a == *b) {
    ++a;
    ++b;
  }
  if (a != ke && b != pe && *b != '$') {
    // Differing bytes: fine only at a chunk start the run reached past a
    // "/", where the expression's next chunk is `*` or `**`.
    if (a == k || a[-1] != '/') return false;
  } else if (!settle_in_chunk(a, ke, b, pe)) {
    return false;
  }
  k = a;
  p = b;
  return true;
}

// Whether the key [k, ke) matches the expression [p, pe). On a miss only the
// last `**` met takes one more key chunk and the match resumes after it: any
// way the earlier chunks could line up, the part after the last `**` is found
// at its leftmost place, so earlier `**` never need a second try. At most
// (key chunks) x (expression chunks) chunk comparisons, no recursion.
// REQUIRES: k and p at chunk starts (or text ends).
bool key_matches(const char* k, const char* ke, const char* p, const char* pe) {
  const char* retry_p = nullptr;  // the expression after the last `**` met
  const char* retry_k = nullptr;  // the key where that `**` stopped taking
  while (true) {
    if (p == pe) {
      if (k == ke) return true;
    } else if (*p == '*' && double_star_at(p, pe)) {
      p = rest_after(p + 2, pe);
      if (p == pe) return true;
      retry_p = p;
      retry_k = k;
      continue;
    } else if (k != ke) {
      if (*p == '*' && star_at(p, pe)) {
        k = rest_after(chunk_end_from(k, ke), ke);
        p = rest_after(p + 1, pe);
        continue;
      }
      if (pass_literal_run(k, ke, p, pe)) continue;
    }
    if (retry_p == nullptr || retry_k == ke) return false;
    retry_k = rest_after(chunk_end_from(retry_k, ke), ke);
    k = retry_k;
    p = retry_p;
  }
}

// Whether `key` matches `expr`, given that their first `common` bytes are
// equal and free of wildcards: the walk starts where they part.
inline bool key_matches(std::string_view key, std::string_view expr, size_t common) {
  const char* ke = key.data() + key.size();
  const char* pe = expr.data() + expr.size();
  const char* k = key.data() + common;
  const char* p = expr.data() + common;
  if (common != 0 && k[-1] != '/') {
    // Inside two chunks: a byte that differs there, unless it is the
    // expression's `$`, or a text end, parts them for good.
    if (k != ke && p != pe && *p != '$') return false;
    if (!settle_in_chunk(k, ke, p, pe)) return false;
  }
  return key_matches(k, ke, p, pe);
}

}  // namespace

// Equality, then the wildcard class of both texts, in one pass: the common
// literal prefix is compared once and only the two remainders are classified.
// Whole literal chunks of that prefix can only match each other, so the walk
// starts at the chunk where the texts part. A key against an expression (the
// common case) is matched by one greedy loop instead of the general search.
bool intersect(std::string_view left, std::string_view right) {
  const size_t common = literal_common_prefix(left, right);
  if (left.size() == right.size()) {
    // Stopped at a wildcard both texts hold at the same place: the rest may
    // still be equal.
    if (common == left.size()) return true;
    if (left[common] == right[common] && left.substr(common) == right.substr(common)) return true;
  }
  const unsigned left_bits = wildcard_bits(left.substr(common));
  const unsigned right_bits = wildcard_bits(right.substr(common));
  if ((left_bits | right_bits) == 0) return false;
  if (left_bits == 0) return key_matches(left, right, common);
  if (right_bits == 0) return key_matches(right, left, common);
  const size_t skip = chunk_start_before(left, common);
  left.remove_prefix(skip);
  right.remove_prefix(skip);
  if ((left_bits | right_bits) == 1) return it_intersect<false>(left, right);
  return it_intersect<true>(left, right);
}

bool keyexpr::intersects(keyexpr other) const { return intersect(text_, other.text_); }

}  // namespace kavex
