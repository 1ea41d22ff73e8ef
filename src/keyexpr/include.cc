// Inclusion: LTRIncluder and chunk inclusion.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"

namespace kavex {

bool chunk_includes(std::string_view l, std::string_view r) {
  using keyexpr_internal::is_star;
  if (is_star(l) || l == r) return true;
  size_t first = l.find("$*");
  if (first == std::string_view::npos) return false;
  std::string_view head = l.substr(0, first);
  std::string_view tail = l.substr(first + 2);
  size_t last = tail.rfind("$*");
  std::string_view middle;
  std::string_view suffix = tail;
  if (last != std::string_view::npos) {
    middle = tail.substr(0, last);
    suffix = tail.substr(last + 2);
  }
  if (r.size() < head.size() + suffix.size()) return false;
  if (!r.starts_with(head) || !r.ends_with(suffix)) return false;
  if (last == std::string_view::npos) return true;
  std::string_view window = r.substr(head.size(), r.size() - head.size() - suffix.size());
  while (true) {
    size_t cut = middle.find("$*");
    std::string_view piece = middle.substr(0, cut);
    size_t at = window.find(piece);
    if (at == std::string_view::npos) return false;
    window.remove_prefix(at + piece.size());
    if (cut == std::string_view::npos) return true;
    middle.remove_prefix(cut + 2);
  }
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
  std::vector<uint8_t> cur(nr + 1, 0);
  std::vector<uint8_t> next(nr + 1, 0);
  cur[0] = 1;
  size_t lo = 0;
  size_t hi = 0;
  for (size_t i = 0; i < nl; ++i) {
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
      if (l_double) {
        if (i + 1 == nl) return true;
        reach_next(j);
        if (nr - j >= 2) {
          cur[j + 1] = 1;
          hi = std::max(hi, j + 1);
        }
        continue;
      }
      if (j == nr || is_double_star(rc[j]) || !chunk_includes(lc[i], rc[j])) continue;
      if (i + 1 == nl) {
        if (j + 1 == nr) return true;
        continue;
      }
      reach_next(j + 1);
    }
    if (next_lo > nr) return false;
    std::fill(cur.begin() + lo, cur.begin() + hi + 1, 0);
    cur.swap(next);
    lo = next_lo;
    hi = next_hi;
  }
  return false;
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
