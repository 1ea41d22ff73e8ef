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
// Whether `s` holds a `$` (in a valid text, the start of a `$*`).
inline bool has_dollar(std::string_view s) {
  // Chunks are short: a plain loop beats a library call here.
  for (char c : s) {
    if (c == '$') return true;
  }
  return false;
}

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

// The chunk tests of the pointer walks, on a chunk start `p` inside a text
// ending at `end`. REQUIRES: p != end.
inline bool double_star_at(const char* p, const char* end) {
  return end - p >= 2 && p[0] == '*' && p[1] == '*' && (p + 2 == end || p[2] == '/');
}
inline bool star_at(const char* p, const char* end) { return p[0] == '*' && (p + 1 == end || p[1] == '/'); }
// The end of the chunk holding `p`: the next `/`, or `end`.
inline const char* chunk_end_from(const char* p, const char* end) {
  while (p != end && *p != '/') ++p;
  return p;
}
// The start of the rest after the chunk ending at `chunk_end` (end if none).
inline const char* rest_after(const char* chunk_end, const char* end) {
  return chunk_end == end ? end : chunk_end + 1;
}

// Whether the literal [s, se) matches the chunk pattern [p, pe): its literal
// head and tail at the two ends, the pieces between its `$*`s found leftmost
// first. Linear in the sizes for short pieces, never worse than their
// product. REQUIRES: [p, pe) is a valid chunk holding `$*`.
bool literal_matches_pattern(const char* s, const char* se, const char* p, const char* pe);
inline bool literal_matches_pattern(std::string_view s, std::string_view pat) {
  return literal_matches_pattern(s.data(), s.data() + s.size(), pat.data(), pat.data() + pat.size());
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

// Inclusion between the suffixes of one expression that start at its chunk
// starts, as kavex::includes answers it, from one table built from the end:
// LTRIncluder's moves and ends depend only on the two positions in the
// expression, not on where either suffix starts, so a pair of positions
// includes or not whichever suffixes lead to it. The table grows by a row
// and a column at a time towards lower starts and keeps only the lowest of
// each: reaching start a costs (chunks - a)^2 chunk comparisons in all,
// memory is linear.
class SuffixInclusion {
 public:
  // REQUIRES: `chunks` are the chunks of a valid expression, in order.
  explicit SuffixInclusion(std::vector<std::string_view> chunks);

  // The lowest start the table reaches (the chunk count when empty).
  size_t low() const { return low_; }
  // Grows the table down to start `a`. REQUIRES: a <= low().
  void extend_to(size_t a);
  // Whether the suffix from chunk x includes the suffix from chunk y.
  // REQUIRES: min(x, y) == low() and max(x, y) < the chunk count.
  bool includes(size_t x, size_t y) const;

 private:
  // The answer at (i, j) from its three successors (i + 1, j), (i, j + 1)
  // and (i + 1, j + 1). REQUIRES: i < chunk count, j <= chunk count.
  bool step(size_t i, size_t j, bool down, bool right, bool diagonal) const;

  std::vector<std::string_view> chunks_;
  std::vector<uint8_t> double_;  // [k]: chunk k is `**` (n: false)
  std::vector<uint8_t> row_;  // [j]: (low, j), for j in [low, n]
  std::vector<uint8_t> col_;  // [i]: (i, low), for i in [low, n]; (n, low) is false
  size_t low_;
};

}  // namespace kavex::keyexpr_internal

#endif  // KAVEX_KEYEXPR_KEYEXPR_INTERNAL_H_
