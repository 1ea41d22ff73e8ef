// keyexpr::strip_prefix and keyexpr::join.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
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
// ones it includes.
void add_remainder(std::vector<keyexpr>& list, keyexpr rem) {
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].includes(rem)) return;
    if (rem.includes(list[i])) {
      list[i] = list.back();
      list.pop_back();
    }
  }
  list.push_back(rem);
}

}  // namespace

std::vector<keyexpr> keyexpr::strip_prefix(keyexpr prefix) const {
  const std::string_view e = text_;
  std::vector<keyexpr> list;
  const size_t chunks = static_cast<size_t>(std::count(e.begin(), e.end(), '/')) + 1;
  std::vector<bool> head_meets;
  if (chunks > kHeadByHeadChunks) head_meets = keyexpr_internal::heads_intersecting(e, prefix.text_);
  auto meets = [&](size_t cut, size_t head_chunks) {
    if (!head_meets.empty()) return static_cast<bool>(head_meets[head_chunks]);
    return intersect(e.substr(0, cut), prefix.text_);
  };
  if (ends_with_double_star(e) && meets(e.size(), chunks)) {
    return {keyexpr::from_str_unchecked(e.substr(e.size() - 2))};
  }
  size_t head_chunks = chunks;
  for (size_t cut = e.size(); cut-- > 0;) {
    if (e[cut] != '/') continue;
    --head_chunks;
    if (!meets(cut, head_chunks)) continue;
    std::string_view head = e.substr(0, cut);
    std::string_view rem = ends_with_double_star(head) ? e.substr(cut - 2) : e.substr(cut + 1);
    if (rem.empty()) continue;
    if (is_double_star(rem)) return {keyexpr::from_str_unchecked(rem)};
    add_remainder(list, keyexpr::from_str_unchecked(rem));
  }
  return list;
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
