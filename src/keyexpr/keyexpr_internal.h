// Internal pieces of the key-expression component, shared by its sources and
// its tests: chunk splitting, the bounded recursive searches and the
// polynomial fallbacks they hand over to.
//
// Each search first runs the plain left-to-right recursion with a budget of
// branch points; when the budget runs out it answers kUnknown and the caller
// runs the fallback, which computes the same boolean without recursion
// (row-by-row reachability over (left position, right position) states, or
// a closed form for single chunks). Results never depend on which one ran.
//
// Thread-safety: pure functions; safe for concurrent use.
#ifndef KAVEX_KEYEXPR_KEYEXPR_INTERNAL_H_
#define KAVEX_KEYEXPR_KEYEXPR_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "keyexpr/keyexpr.h"

namespace kavex::keyexpr_internal {

enum class Tri : uint8_t { kFalse, kTrue, kUnknown };

// Branch points (a `**` or `$*` alternative tried by recursion) a plain search
// may take before it hands over to the fallback. Bounds its stack depth and
// its work to (budget + 1) walks over the texts.
inline constexpr int kBranchBudget = 64;

inline bool is_double_star(std::string_view c) { return c.size() == 2 && c[0] == '*' && c[1] == '*'; }
inline bool is_star(std::string_view c) { return c.size() == 1 && c[0] == '*'; }
inline bool has_byte(std::string_view s, char b) { return !s.empty() && std::memchr(s.data(), b, s.size()) != nullptr; }

// The first chunk of `s` (all of it when it has no `/`) and the rest after
// that `/` (empty when there is none).
struct Split {
  std::string_view first;
  std::string_view rest;
};
inline Split split_first(std::string_view s) {
  // Chunks are short: a plain loop beats a library call here.
  const char* p = s.data();
  const char* end = p + s.size();
  const char* q = p;
  while (q != end && *q != '/') ++q;
  if (q == end) return {s, std::string_view(end, 0)};
  return {std::string_view(p, q - p), std::string_view(q + 1, end - q - 1)};
}

// 0: no wildcard; 1: `*` but no `$`; 2: holds a `$`.
inline int wildcard_class(std::string_view s) {
  // Eight bytes at a time: a word holds a byte b iff (w ^ b...b) has a zero
  // byte, which the usual borrow trick detects exactly.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero_byte = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const char* p = s.data();
  size_t n = s.size();
  int cls = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (has_zero_byte(w ^ (kOnes * '$'))) return 2;
    cls |= has_zero_byte(w ^ (kOnes * '*'));
  }
  for (; n > 0; ++p, --n) {
    if (*p == '$') return 2;
    cls |= *p == '*';
  }
  return cls;
}

inline bool has_dollar(std::string_view s) {
  for (char c : s) {
    if (c == '$') return true;
  }
  return false;
}

// Whether two chunks (neither `**`) have a chunk text in common.
template <bool kInChunk>
inline bool chunks_match(std::string_view l, std::string_view r) {
  if (l == r || is_star(l) || is_star(r)) return true;
  if constexpr (kInChunk) {
    // star_dsl_intersect of two chunks without `$` is byte equality, already
    // known false here.
    if (has_dollar(l) || has_dollar(r)) return star_dsl_intersect(l, r);
  }
  return false;
}

// The chunks of a non-empty text, in order.
std::vector<std::string_view> split_chunks(std::string_view s);

// star_dsl_intersect, plain recursion with `budget` branch points.
Tri star_dsl_intersect_bounded(std::string_view a, std::string_view b, int& budget);
// star_dsl_intersect by its closed form: with `$*` on both sides the chunks
// meet iff their literal heads and tails are compatible; with `$*` on one
// side the other is matched against it by the greedy leftmost search.
bool star_dsl_intersect_closed(std::string_view a, std::string_view b);

// it_intersect, plain recursion with `budget` branch points.
template <bool kInChunk>
Tri it_intersect_bounded(std::string_view l, std::string_view r, int& budget);
// it_intersect by reachability over chunk positions, two rows at a time.
template <bool kInChunk>
bool it_intersect_rows(std::string_view l, std::string_view r);

// LTRIncluder, plain recursion with `budget` branch points, and by rows.
Tri ltr_includes_bounded(std::string_view l, std::string_view r, int& budget);
bool ltr_includes_rows(std::string_view l, std::string_view r);

// For each k in 1..chunks(e), whether the head of `e` made of its first k
// chunks intersects `p` (index k of the result; index 0 is unused). One pass
// over (chunk of e, chunk of p) states instead of one search per head.
std::vector<bool> heads_intersecting(std::string_view e, std::string_view p);

}  // namespace kavex::keyexpr_internal

#endif  // KAVEX_KEYEXPR_KEYEXPR_INTERNAL_H_
