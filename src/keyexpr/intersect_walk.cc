// The general intersection search: both expressions walked chunk by chunk
// from the left, a `**` on either side tried by recursion within a budget of
// branch points, handing over to the row search when the budget runs out.

#include <string_view>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"

namespace kavex {
namespace keyexpr_internal {
namespace {

inline bool rest_is_empty_or_double_star(const char* p, const char* end) {
  return p == end || (end - p == 2 && p[0] == '*' && p[1] == '*');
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
    const std::string_view lc(l, p - l);
    const std::string_view rc(r, q - r);
    if (!has_dollar(lc) && !has_dollar(rc)) return false;
    if (!star_dsl_intersect(lc, rc)) return false;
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
  if (l.empty()) return r.empty() || is_double_star(r) ? Tri::kTrue : Tri::kFalse;
  if (r.empty()) return is_double_star(l) ? Tri::kTrue : Tri::kFalse;
  return walk<kInChunk>(l.data(), l.data() + l.size(), r.data(), r.data() + r.size(), budget);
}

template Tri it_intersect_bounded<false>(std::string_view, std::string_view, int&);
template Tri it_intersect_bounded<true>(std::string_view, std::string_view, int&);

}  // namespace keyexpr_internal

template <bool kInChunk>
bool it_intersect(std::string_view left, std::string_view right) {
  using keyexpr_internal::Tri;
  int budget = keyexpr_internal::kBranchBudget;
  Tri t = keyexpr_internal::it_intersect_bounded<kInChunk>(left, right, budget);
  if (t != Tri::kUnknown) return t == Tri::kTrue;
  return keyexpr_internal::it_intersect_rows<kInChunk>(left, right);
}
template bool it_intersect<false>(std::string_view, std::string_view);
template bool it_intersect<true>(std::string_view, std::string_view);

}  // namespace kavex
