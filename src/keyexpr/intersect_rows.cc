// The intersection fallback: reachability over pairs of chunk positions, for
// expressions whose `**`s branch more than the walk's budget allows.

#include <string_view>
#include <vector>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"
#include "keyexpr/row_search.h"

namespace kavex::keyexpr_internal {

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

// State (i, j): the left from its chunk i on against the right from its chunk
// j on (j == chunks of right: the right is used up). Row `nl` (the left used
// up) only tells whether the right's rest is empty or a lone `**`.
template <bool kInChunk>
bool it_intersect_rows(std::string_view l, std::string_view r) {
  const std::vector<std::string_view> lc = split_chunks(l);
  const std::vector<std::string_view> rc = split_chunks(r);
  const size_t nl = lc.size();
  const size_t nr = rc.size();
  RowSearch search(nr + 1);
  return search.run(nl + 1, [&](size_t i, size_t j) {
    if (i == nl) return j == nr || (j + 1 == nr && is_double_star(rc[j]));
    const bool l_double = is_double_star(lc[i]);
    if (j == nr) return i + 1 == nl && l_double;
    if (l_double) {
      if (i + 1 == nl) return true;
      search.to_next_row(j);
      search.along_row(j + 1);
    } else if (is_double_star(rc[j])) {
      if (j + 1 == nr) return true;
      search.along_row(j + 1);
      search.to_next_row(j);
    } else if (chunks_match<kInChunk>(lc[i], rc[j])) {
      search.to_next_row(j + 1);
    }
    return false;
  });
}

template bool it_intersect_rows<false>(std::string_view, std::string_view);
template bool it_intersect_rows<true>(std::string_view, std::string_view);

}  // namespace kavex::keyexpr_internal
