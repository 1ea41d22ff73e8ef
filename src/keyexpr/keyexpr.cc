// keyexpr::strip_prefix and keyexpr::join.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"
#include "keyexpr/row_search.h"

namespace kavex {
namespace keyexpr_internal {

// State (i, j): chunk i of e against chunk j of p, as in it_intersect_rows.
// The moves out of a state do not depend on where the head ends, only the
// ways to finish do; so one walk over the states gives, for each head
// length k, whether some path finishes for that k:
//  - a state in row k-1 whose left chunk is `**` (it takes the rest of p);
//  - a state (i, last chunk of p) where p's last chunk is `**` and e's chunk i
//    is not: it finishes for every k > i;
//  - a chunk match out of row k-1 that uses up p, or leaves only a last `**`;
//  - a chunk match out of row k-2 that uses up p when e's chunk k-1 is `**`.
std::vector<bool> heads_intersecting(std::string_view e, std::string_view p) {
  const std::vector<std::string_view> ec = split_chunks(e);
  const std::vector<std::string_view> pc = split_chunks(p);
  const size_t ne = ec.size();
  const size_t np = pc.size();
  std::vector<bool> result(ne + 1, false);
  const bool p_ends_double = is_double_star(pc[np - 1]);
  size_t finish_all_after = ne;  // every k > this finishes
  RowSearch search(np);
  search.run(ne, [&](size_t i, size_t j) {
    if (is_double_star(ec[i])) {
      result[i + 1] = true;
      search.to_next_row(j);
      if (j + 1 < np) search.along_row(j + 1);
    } else if (is_double_star(pc[j])) {
      if (j + 1 == np) {
        // What is left of this row and the rows after it only finish heads
        // longer than i chunks.
        finish_all_after = i;
        return true;
      }
      search.along_row(j + 1);
      search.to_next_row(j);
    } else if (chunks_match<true>(ec[i], pc[j])) {
      if (j + 1 == np) {
        result[i + 1] = true;
        if (i + 2 <= ne && is_double_star(ec[i + 1])) result[i + 2] = true;
      } else {
        if (j + 2 == np && p_ends_double) result[i + 1] = true;
        search.to_next_row(j + 1);
      }
    }
    return false;
  });
  for (size_t k = finish_all_after + 1; k <= ne; ++k) result[k] = true;
  return result;
}

SuffixInclusion::SuffixInclusion(std::vector<std::string_view> chunks)
    : chunks_(std::move(chunks)),
      double_(chunks_.size() + 1, 0),
      row_(chunks_.size() + 1, 0),
      col_(chunks_.size() + 1, 0),
      low_(chunks_.size()) {
  for (size_t k = 0; k < chunks_.size(); ++k) double_[k] = is_double_star(chunks_[k]);
}

// State (i, j) as in ltr_includes_rows, on positions of the one expression
// (j == n: the right is used up): whether it reaches an accepting end. The
// chunks are compared last, only where a way on is open.
inline bool SuffixInclusion::step(size_t i, size_t j, bool down, bool right, bool diagonal) const {
  const size_t n = chunks_.size();
  if (double_[i]) return i + 1 == n || down || (j + 2 <= n && right);
  if (j == n || double_[j]) return false;
  const bool on = i + 1 == n ? j + 1 == n : diagonal;
  return on && chunk_includes(chunks_[i], chunks_[j]);
}

void SuffixInclusion::extend_to(size_t a) {
  const size_t n = chunks_.size();
  while (low_ > a) {
    const size_t s = low_ - 1;
    const bool corner_diagonal = row_[low_];  // (s + 1, s + 1)
    // Column s, upwards from the last row: (i + 1, s) is the new column,
    // (i, s + 1) and (i + 1, s + 1) the old one.
    bool old_below = false;  // (n, s + 1)
    for (size_t i = n; i-- > low_;) {
      const bool old_here = col_[i];
      col_[i] = step(i, s, col_[i + 1], old_here, old_below);
      old_below = old_here;
    }
    // Row s, leftwards from j = n: (s + 1, j) and (s + 1, j + 1) are the old
    // row, (s, j + 1) the new one.
    bool old_right = false;  // (s + 1, n + 1) is never used
    for (size_t j = n + 1; j-- > low_;) {
      const bool old_here = row_[j];
      row_[j] = step(s, j, old_here, j < n && row_[j + 1], old_right);
      old_right = old_here;
    }
    const bool corner = step(s, s, col_[low_], row_[low_], corner_diagonal);
    row_[s] = corner;
    col_[s] = corner;
    low_ = s;
  }
}

bool SuffixInclusion::includes(size_t x, size_t y) const {
  if (x == y) return true;
  return x == low_ ? row_[y] != 0 : col_[x] != 0;
}

}  // namespace keyexpr_internal

namespace {

using keyexpr_internal::is_double_star;

// Expressions with at most this many chunks test each head on its own (the
// allocation-free intersector); longer ones test all heads in one walk.
constexpr size_t kHeadByHeadChunks = 16;

bool ends_with_double_star(std::string_view s) {
  return is_double_star(s) || (s.size() > 3 && s.ends_with("/**"));
}

// Adds `rem` to the remainders unless one of them includes it, dropping the
// ones it includes; `includes(l, r)` answers as keyexpr::includes.
template <typename Includes>
void add_remainder(std::vector<keyexpr>& list, keyexpr rem, const Includes& includes) {
  for (size_t i = list.size(); i-- > 0;) {
    if (includes(list[i], rem)) return;
    if (includes(rem, list[i])) {
      list[i] = list.back();
      list.pop_back();
    }
  }
  list.push_back(rem);
}

// The remainders of a long expression, whose heads were all tested in one
// walk. Every remainder is a suffix of `e` from a chunk start, and each comes
// no later in `e` than the ones before. Two costs are kept in check:
//  - A remainder without `**` neither includes nor is included by a
//    later-starting one (an expression without `**` includes only
//    expressions of as many chunks), so it is added as it stands.
//  - The other inclusions are first tested one by one; once those tests have
//    walked as many chunks as a SuffixInclusion table down to the current
//    start costs, or one of them runs out of branch points, the rest are read
//    off such a table, grown towards the front as the remainders come. Either
//    way the whole strip stays within a constant times (chunks of e)^2 chunk
//    comparisons.
class LongRemainders {
 public:
  explicit LongRemainders(std::string_view e) : e_(e), chunks_(keyexpr_internal::split_chunks(e)) {
    n_ = chunks_.size();
    starts_.reserve(n_);
    for (size_t k = 0; k < n_; ++k) {
      starts_.push_back(static_cast<size_t>(chunks_[k].data() - e.data()));
      if (is_double_star(chunks_[k])) last_double_ = k;
    }
  }

  // Adds `rem`, the suffix of `e` from chunk `start`. REQUIRES: start is no
  // later than that of any remainder added before.
  void add(keyexpr rem, size_t start) {
    if (list_.empty() || last_double_ == kNone || start > last_double_) {
      list_.push_back(rem);
      return;
    }
    start_ = start;
    add_remainder(list_, rem, [this](keyexpr l, keyexpr r) { return includes(l, r); });
  }

  std::vector<keyexpr> take() && { return std::move(list_); }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // keyexpr::includes on two remainders, one of them the one being added.
  bool includes(keyexpr l, keyexpr r) {
    using keyexpr_internal::Tri;
    if (l == r || is_double_star(l.as_str())) return true;
    const size_t x = chunk_of(l);
    const size_t y = chunk_of(r);
    if (!table_) {
      int budget = keyexpr_internal::kBranchBudget;
      const Tri t = keyexpr_internal::ltr_includes_bounded(l.as_str(), r.as_str(), budget);
      // A known answer took at most kBranchBudget + 1 walks over both: the
      // tests one by one stay within a constant times the table's cost.
      tested_ += (n_ - x) + (n_ - y);
      const bool dear = tested_ > (n_ - start_) * (n_ - start_);
      if (t != Tri::kUnknown && !dear) return t == Tri::kTrue;
      table_.emplace(std::move(chunks_));
      if (t != Tri::kUnknown) return t == Tri::kTrue;
    }
    table_->extend_to(start_);
    return table_->includes(x, y);
  }

  size_t chunk_of(keyexpr suffix) const {
    const size_t offset = static_cast<size_t>(suffix.as_str().data() - e_.data());
    return static_cast<size_t>(std::lower_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }

  std::string_view e_;
  size_t n_ = 0;                          // the chunks of e
  std::vector<std::string_view> chunks_;  // moved into the table once it is needed
  std::vector<size_t> starts_;            // the offset of each chunk in e
  size_t last_double_ = kNone;            // the last `**` chunk of e
  size_t start_ = 0;                      // the start of the remainder being added
  size_t tested_ = 0;                     // chunks walked by tests one by one
  std::optional<keyexpr_internal::SuffixInclusion> table_;
  std::vector<keyexpr> list_;
};

// The remainders of a short expression, each inclusion tested on the texts.
class ShortRemainders {
 public:
  void add(keyexpr rem, size_t /*start*/) {
    add_remainder(list_, rem, [](keyexpr l, keyexpr r) { return l.includes(r); });
  }
  std::vector<keyexpr> take() && { return std::move(list_); }

 private:
  std::vector<keyexpr> list_;
};

// Takes off each head of `e` (chunks long) that `meets(cut, head chunks)`,
// from the longest head down, into `list`.
template <typename Meets, typename List>
std::vector<keyexpr> strip_heads(std::string_view e, size_t chunks, const Meets& meets, List list) {
  if (ends_with_double_star(e) && meets(e.size(), chunks)) {
    return {keyexpr::from_str_unchecked(e.substr(e.size() - 2))};
  }
  size_t head_chunks = chunks;
  for (size_t cut = e.size(); cut-- > 0;) {
    if (e[cut] != '/') continue;
    --head_chunks;
    if (!meets(cut, head_chunks)) continue;
    // A head that ends in `**` leaves that `**` at the front of the remainder.
    const bool head_double = ends_with_double_star(e.substr(0, cut));
    const std::string_view rem = head_double ? e.substr(cut - 2) : e.substr(cut + 1);
    if (is_double_star(rem)) return {keyexpr::from_str_unchecked(rem)};
    list.add(keyexpr::from_str_unchecked(rem), head_double ? head_chunks - 1 : head_chunks);
  }
  return std::move(list).take();
}

}  // namespace

std::vector<keyexpr> keyexpr::strip_prefix(keyexpr prefix) const {
  const std::string_view e = text_;
  const std::string_view p = prefix.text_;
  const size_t chunks = static_cast<size_t>(std::count(e.begin(), e.end(), '/')) + 1;
  if (chunks <= kHeadByHeadChunks) {
    auto meets = [&](size_t cut, size_t) { return intersect(e.substr(0, cut), p); };
    return strip_heads(e, chunks, meets, ShortRemainders());
  }
  const std::vector<bool> head_meets = keyexpr_internal::heads_intersecting(e, p);
  auto meets = [&](size_t, size_t head_chunks) { return static_cast<bool>(head_meets[head_chunks]); };
  return strip_heads(e, chunks, meets, LongRemainders(e));
}

KResult<OwnedKeyExpr> keyexpr::join(std::string_view other) const {
  std::string text;
  text.reserve(text_.size() + 1 + other.size());
  text.append(text_);
  text.push_back('/');
  text.append(other);
  canonize(text);
  return OwnedKeyExpr::try_from(std::move(text));
}

}  // namespace kavex
