// Inclusion: LTRIncluder and chunk inclusion.

#include <string_view>
#include <vector>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"
#include "keyexpr/row_search.h"

namespace kavex {

bool chunk_includes(std::string_view l, std::string_view r) {
  // A chunk of one byte is `*` or a literal; a pattern needs the two bytes
  // of a `$*`.
  if (l.size() == 1) return l[0] == '*' || l == r;
  return l == r || (keyexpr_internal::has_dollar(l) && keyexpr_internal::literal_matches_pattern(r, l));
}

namespace keyexpr_internal {

Tri ltr_includes_bounded(std::string_view l, std::string_view r, int& budget) {
  while (true) {
    Split ls = split_first(l);
    if (is_double_star(ls.first)) {
      if (ls.rest.empty()) return Tri::kTrue;
      if (--budget < 0) return Tri::kUnknown;
      Tri t = ltr_includes_bounded(ls.rest, r, budget);
      if (t != Tri::kFalse) return t;
      // The `**` takes the right's first chunk, which must not be its last.
      Split rs = split_first(r);
      if (rs.rest.empty()) return Tri::kFalse;
      r = rs.rest;
      continue;
    }
    if (r.empty()) return Tri::kFalse;
    Split rs = split_first(r);
    if (rs.first.empty() || is_double_star(rs.first)) return Tri::kFalse;
    if (!chunk_includes(ls.first, rs.first)) return Tri::kFalse;
    if (ls.rest.empty()) return rs.rest.empty() ? Tri::kTrue : Tri::kFalse;
    l = ls.rest;
    r = rs.rest;
  }
}

// State (i, j): the left from its chunk i on against the right from its chunk
// j on (j == chunks of right: the right is used up). Only a left `**` moves
// within a row.
bool ltr_includes_rows(std::string_view l, std::string_view r) {
  const std::vector<std::string_view> lc = split_chunks(l);
  const std::vector<std::string_view> rc = split_chunks(r);
  const size_t nl = lc.size();
  const size_t nr = rc.size();
  RowSearch search(nr + 1);
  return search.run(nl, [&](size_t i, size_t j) {
    if (is_double_star(lc[i])) {
      if (i + 1 == nl) return true;
      search.to_next_row(j);
      // The `**` takes the right's chunk j, which must not be its last.
      if (nr - j >= 2) search.along_row(j + 1);
      return false;
    }
    if (j == nr || is_double_star(rc[j]) || !chunk_includes(lc[i], rc[j])) return false;
    if (i + 1 == nl) return j + 1 == nr;
    search.to_next_row(j + 1);
    return false;
  });
}

}  // namespace keyexpr_internal

bool LTRIncluder::includes(keyexpr left, keyexpr right) const {
  using keyexpr_internal::Tri;
  int budget = keyexpr_internal::kBranchBudget;
  Tri t = keyexpr_internal::ltr_includes_bounded(left.as_str(), right.as_str(), budget);
  if (t != Tri::kUnknown) return t == Tri::kTrue;
  return keyexpr_internal::ltr_includes_rows(left.as_str(), right.as_str());
}

bool includes(std::string_view left, std::string_view right) {
  if (left == right || keyexpr_internal::is_double_star(left)) return true;
  return LTRIncluder().includes(keyexpr::from_str_unchecked(left), keyexpr::from_str_unchecked(right));
}

bool keyexpr::includes(keyexpr other) const { return kavex::includes(text_, other.text_); }

}  // namespace kavex
