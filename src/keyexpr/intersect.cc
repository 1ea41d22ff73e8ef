// The classical intersector: whether some key matches two key expressions.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"

namespace kavex {
namespace keyexpr_internal {

std::vector<std::string_view> split_chunks(std::string_view s) {
  std::vector<std::string_view> chunks;
  while (true) {
    Split sp = split_first(s);
    chunks.push_back(sp.first);
    if (sp.first.size() == s.size()) break;
    s = sp.rest;
  }
  return chunks;
}

namespace {

bool is_lone_dollar_star(std::string_view c) { return c.size() == 2 && c[0] == '$'; }

// Whether literal `s` matches the chunk pattern `pat` (which holds `$*`):
// literal head and tail at the ends, the middle pieces found leftmost first.
bool literal_matches_pattern(std::string_view s, std::string_view pat) {
  size_t first = pat.find("$*");
  size_t last = pat.rfind("$*");
  std::string_view head = pat.substr(0, first);
  std::string_view tail = pat.substr(last + 2);
  if (s.size() < head.size() + tail.size()) return false;
  if (!s.starts_with(head) || !s.ends_with(tail)) return false;
  if (first == last) return true;
  std::string_view middle = pat.substr(first + 2, last - first - 2);
  std::string_view window = s.substr(head.size(), s.size() - head.size() - tail.size());
  while (!middle.empty()) {
    size_t cut = middle.find("$*");
    std::string_view piece = middle.substr(0, cut);
    size_t at = window.find(piece);
    if (at == std::string_view::npos) return false;
    window.remove_prefix(at + piece.size());
    if (cut == std::string_view::npos) break;
    middle.remove_prefix(cut + 2);
  }
  return true;
}

}  // namespace

Tri star_dsl_intersect_bounded(std::string_view a, std::string_view b, int& budget) {
  while (!a.empty() && !b.empty()) {
    bool a_wild = a[0] == '$';
    bool b_wild = b[0] == '$';
    if (a_wild && b_wild) {
      if (a.size() == 2 || b.size() == 2) return Tri::kTrue;
      if (--budget < 0) return Tri::kUnknown;
      Tri t = star_dsl_intersect_bounded(a.substr(2), b, budget);
      if (t != Tri::kFalse) return t;
      b.remove_prefix(2);
    } else if (a_wild) {
      if (a.size() == 2) return Tri::kTrue;
      if (--budget < 0) return Tri::kUnknown;
      Tri t = star_dsl_intersect_bounded(a.substr(2), b, budget);
      if (t != Tri::kFalse) return t;
      b.remove_prefix(1);
    } else if (b_wild) {
      if (b.size() == 2) return Tri::kTrue;
      if (--budget < 0) return Tri::kUnknown;
      Tri t = star_dsl_intersect_bounded(a, b.substr(2), budget);
      if (t != Tri::kFalse) return t;
      a.remove_prefix(1);
    } else {
      if (a[0] != b[0]) return Tri::kFalse;
      a.remove_prefix(1);
      b.remove_prefix(1);
    }
  }
  bool meet = (a.empty() && b.empty()) || is_lone_dollar_star(a) || is_lone_dollar_star(b);
  return meet ? Tri::kTrue : Tri::kFalse;
}

// With `$*` on both sides any literal middles fit between the two heads and
// the two tails, so only those must agree: one head a prefix of the other,
// one tail a suffix of the other.
bool star_dsl_intersect_closed(std::string_view a, std::string_view b) {
  bool a_wild = has_byte(a, '$');
  bool b_wild = has_byte(b, '$');
  if (!a_wild && !b_wild) return a == b;
  if (!a_wild) return literal_matches_pattern(a, b);
  if (!b_wild) return literal_matches_pattern(b, a);
  std::string_view head_a = a.substr(0, a.find('$'));
  std::string_view head_b = b.substr(0, b.find('$'));
  std::string_view tail_a = a.substr(a.rfind('*') + 1);
  std::string_view tail_b = b.substr(b.rfind('*') + 1);
  bool heads = head_a.size() <= head_b.size() ? head_b.starts_with(head_a) : head_a.starts_with(head_b);
  bool tails = tail_a.size() <= tail_b.size() ? tail_b.ends_with(tail_a) : tail_a.ends_with(tail_b);
  return heads && tails;
}

namespace {

inline bool empty_or_double_star(std::string_view s) { return s.empty() || is_double_star(s); }

}  // namespace

namespace {

// The chunk-head tests of the walk below, on a position inside a text.
inline bool double_star_at(const char* p, const char* end) {
  return end - p >= 2 && p[0] == '*' && p[1] == '*' && (p + 2 == end || p[2] == '/');
}
inline bool star_at(const char* p, const char* end) { return p[0] == '*' && (p + 1 == end || p[1] == '/'); }
inline const char* chunk_end_from(const char* p, const char* end) {
  while (p != end && *p != '/') ++p;
  return p;
}
// The start of the rest after the chunk ending at `chunk_end` (end if none).
inline const char* rest_after(const char* chunk_end, const char* end) {
  return chunk_end == end ? end : chunk_end + 1;
}
inline bool rest_is_empty_or_double_star(const char* p, const char* end) {
  return p == end || (end - p == 2 && p[0] == '*' && p[1] == '*');
}

inline bool has_dollar_in(const char* p, const char* end) {
  for (; p != end; ++p) {
    if (*p == '$') return true;
  }
  return false;
}

// Whether the chunks at `l` and `r` (neither `*` nor `**`) have a chunk text
// in common; when they do, moves both past their chunk and its "/". Compares
// the bytes while it finds the chunk ends.
template <bool kInChunk>
inline bool pass_chunk_pair(const char*& l, const char* le, const char*& r, const char* re) {
  const char* p = l;
  const char* q = r;
  while (p != le && q != re && *p == *q && *p != '/') {
    ++p;
    ++q;
  }
  const bool p_done = p == le || *p == '/';
  const bool q_done = q == re || *q == '/';
  if (!p_done || !q_done) {
    if constexpr (!kInChunk) return false;
    p = chunk_end_from(p, le);
    q = chunk_end_from(q, re);
    if (!has_dollar_in(l, p) && !has_dollar_in(r, q)) return false;
    if (!star_dsl_intersect(std::string_view(l, p - l), std::string_view(r, q - r))) return false;
  }
  l = rest_after(p, le);
  r = rest_after(q, re);
  return true;
}

// it_intersect on raw positions, comparing each pair of chunks while it
// finds their ends (one pass over the bytes on the common paths).
// REQUIRES: l != le and r != re.
template <bool kInChunk>
Tri walk(const char* l, const char* le, const char* r, const char* re, int& budget) {
  while (true) {
    // A chunk that starts with `*` is `*` or `**`: one test spares literal
    // pairs the wildcard checks.
    if (*l != '*' && *r != '*') {
      if (!pass_chunk_pair<kInChunk>(l, le, r, re)) return Tri::kFalse;
    } else if (double_star_at(l, le)) {
      const char* l_rest = rest_after(l + 2, le);
      if (l_rest == le) return Tri::kTrue;
      if (--budget < 0) return Tri::kUnknown;
      Tri t = walk<kInChunk>(l_rest, le, r, re, budget);
      if (t != Tri::kFalse) return t;
      r = rest_after(chunk_end_from(r, re), re);
      if (r == re) return Tri::kFalse;
      continue;
    } else if (double_star_at(r, re)) {
      const char* r_rest = rest_after(r + 2, re);
      if (r_rest == re) return Tri::kTrue;
      if (--budget < 0) return Tri::kUnknown;
      Tri t = walk<kInChunk>(l, le, r_rest, re, budget);
      if (t != Tri::kFalse) return t;
      l = rest_after(chunk_end_from(l, le), le);
      if (l == le) return Tri::kFalse;
      continue;
    } else if (star_at(l, le) || star_at(r, re)) {
      l = rest_after(chunk_end_from(l, le), le);
      r = rest_after(chunk_end_from(r, re), re);
    } else if (!pass_chunk_pair<kInChunk>(l, le, r, re)) {
      return Tri::kFalse;
    }
    if (l == le) return rest_is_empty_or_double_star(r, re) ? Tri::kTrue : Tri::kFalse;
    if (r == re) return rest_is_empty_or_double_star(l, le) ? Tri::kTrue : Tri::kFalse;
  }
}

}  // namespace

template <bool kInChunk>
Tri it_intersect_bounded(std::string_view l, std::string_view r, int& budget) {
  if (l.empty()) return empty_or_double_star(r) ? Tri::kTrue : Tri::kFalse;
  if (r.empty()) return is_double_star(l) ? Tri::kTrue : Tri::kFalse;
  return walk<kInChunk>(l.data(), l.data() + l.size(), r.data(), r.data() + r.size(), budget);
}

// State (i, j): the left from its chunk i on against the right from its chunk
// j on. Every move raises i or j, so the states are taken row by row (one row
// per i), and within a row by rising j; only two rows are kept.
template <bool kInChunk>
bool it_intersect_rows(std::string_view l, std::string_view r) {
  const std::vector<std::string_view> lc = split_chunks(l);
  const std::vector<std::string_view> rc = split_chunks(r);
  const size_t nl = lc.size();
  const size_t nr = rc.size();
  std::vector<uint8_t> cur(nr + 1, 0);
  std::vector<uint8_t> next(nr + 1, 0);
  cur[0] = 1;
  size_t lo = 0;
  size_t hi = 0;
  for (size_t i = 0;; ++i) {
    if (i == nl) {
      for (size_t j = lo; j <= hi; ++j) {
        if (cur[j] && (j == nr || (j + 1 == nr && is_double_star(rc[j])))) return true;
      }
      return false;
    }
    const bool l_double = is_double_star(lc[i]);
    size_t next_lo = nr + 1;
    size_t next_hi = 0;
    auto reach_next = [&](size_t j) {
      next[j] = 1;
      next_lo = std::min(next_lo, j);
      next_hi = std::max(next_hi, j);
    };
    for (size_t j = lo; j <= hi; ++j) {
      if (!cur[j]) continue;
      if (j == nr) {
        if (i + 1 == nl && l_double) return true;
        continue;
      }
      if (l_double) {
        if (i + 1 == nl) return true;
        reach_next(j);
        cur[j + 1] = 1;
        hi = std::max(hi, j + 1);
      } else if (is_double_star(rc[j])) {
        if (j + 1 == nr) return true;
        cur[j + 1] = 1;
        hi = std::max(hi, j + 1);
        reach_next(j);
      } else if (chunks_match<kInChunk>(lc[i], rc[j])) {
        reach_next(j + 1);
      }
    }
    if (next_lo > nr) return false;
    std::fill(cur.begin() + lo, cur.begin() + hi + 1, 0);
    cur.swap(next);
    lo = next_lo;
    hi = next_hi;
  }
}

template Tri it_intersect_bounded<false>(std::string_view, std::string_view, int&);
template Tri it_intersect_bounded<true>(std::string_view, std::string_view, int&);
template bool it_intersect_rows<false>(std::string_view, std::string_view);
template bool it_intersect_rows<true>(std::string_view, std::string_view);

}  // namespace keyexpr_internal

using keyexpr_internal::Tri;

bool star_dsl_intersect(std::string_view a, std::string_view b) {
  int budget = keyexpr_internal::kBranchBudget;
  Tri t = keyexpr_internal::star_dsl_intersect_bounded(a, b, budget);
  if (t != Tri::kUnknown) return t == Tri::kTrue;
  return keyexpr_internal::star_dsl_intersect_closed(a, b);
}

template <bool kInChunk>
bool it_intersect(std::string_view left, std::string_view right) {
  int budget = keyexpr_internal::kBranchBudget;
  Tri t = keyexpr_internal::it_intersect_bounded<kInChunk>(left, right, budget);
  if (t != Tri::kUnknown) return t == Tri::kTrue;
  return keyexpr_internal::it_intersect_rows<kInChunk>(left, right);
}
template bool it_intersect<false>(std::string_view, std::string_view);
template bool it_intersect<true>(std::string_view, std::string_view);

namespace {

inline bool is_wildcard_byte(char c) { return c == '*' || c == '$'; }

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
// Exact test whether some byte of `v` is zero (the usual borrow trick).
inline bool has_zero_byte(uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }
// The high bit of the zero bytes of `v`: exact up to the lowest zero byte,
// above it a byte may be marked wrongly.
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
  return static_cast<unsigned>(has_zero_byte(w ^ (kOnes * '*'))) |
         static_cast<unsigned>(has_zero_byte(w ^ (kOnes * '$'))) << 1;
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
using keyexpr_internal::rest_after;
using keyexpr_internal::star_at;

// The end of the leftmost occurrence of [w, we) in [s, se), or nullptr.
const char* find_piece_end(const char* s, const char* se, const char* w, const char* we) {
  const size_t n = we - w;
  for (; static_cast<size_t>(se - s) >= n; ++s) {
    size_t i = 0;
    while (i < n && s[i] == w[i]) ++i;
    if (i == n) return s + n;
  }
  return nullptr;
}

// Whether the literal bytes [s, se) match the chunk pattern [p, pe), which
// begins with `$*`. The tail after the last `$*` must end the bytes; the
// pieces between the `$*`s are taken leftmost first, which never loses a
// match against a literal: an earlier end leaves more room to what follows.
bool literal_matches_from_dollar(const char* s, const char* se, const char* p, const char* pe) {
  const char* tail = pe;
  while (tail - p > 2 && tail[-1] != '*') --tail;
  const size_t tail_len = pe - tail;
  if (static_cast<size_t>(se - s) < tail_len) return false;
  se -= tail_len;
  for (size_t i = 0; i < tail_len; ++i) {
    if (se[i] != tail[i]) return false;
  }
  const char* last_dollar = tail - 2;
  for (const char* w = p + 2; w < last_dollar;) {
    const char* we = w;
    while (we < last_dollar && *we != '$') ++we;
    s = find_piece_end(s, se, w, we);
    if (s == nullptr) return false;
    w = we + 2;
  }
  return true;
}

// Settles a key and an expression where a run of equal bytes stopped inside
// two chunks that line up: at the expression's `$`, or at either text's end
// (the other then at a chunk end). False when the chunks cannot match; else
// moves both to their next chunk starts (or text ends).
inline bool settle_in_chunk(const char*& a, const char* ke, const char*& b, const char* pe) {
  if (b != pe && *b == '$') {
    // A key holds no `$`: the run matched the head of this chunk.
    const char* a_end = chunk_end_from(a, ke);
    const char* b_end = chunk_end_from(b, pe);
    if (!literal_matches_from_dollar(a, a_end, b, b_end)) return false;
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
