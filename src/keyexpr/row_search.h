// The row-by-row reachability search that the key-expression fallbacks share
// (intersection, inclusion and the heads of a prefix strip).
//
// A state is a pair (row i, column j): for those searches, a position in the
// left text against a position in the right one. The search starts at (0, 0)
// and every move goes to the next row or to a later column of the same row,
// so the rows are taken in order and each row by rising column. Only the
// current row and the next are kept, and only their window of reached
// columns is scanned: time is at most rows x width visits, memory 2 x width.
//
// Thread-safety: a RowSearch is used by one thread; distinct ones are
// independent.
#ifndef KAVEX_KEYEXPR_ROW_SEARCH_H_
#define KAVEX_KEYEXPR_ROW_SEARCH_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavex::keyexpr_internal {

class RowSearch {
 public:
  // A search over columns 0..width-1 with (0, 0) reached. REQUIRES: width > 0.
  explicit RowSearch(size_t width) : cur_(width, Mark::kNo), next_(width, Mark::kNo) { cur_[0] = Mark::kReached; }

  RowSearch(const RowSearch&) = delete;
  RowSearch& operator=(const RowSearch&) = delete;

  // Visits the reached states of rows 0..rows-1 in order. `visit(i, j)`
  // moves on from (i, j) by to_next_row and along_row, and returns true to
  // end the search there. True iff a visit ended it; false once a row
  // reaches nothing in the next one, or after the last row.
  template <typename Visit>
  bool run(size_t rows, Visit&& visit) {
    const size_t width = cur_.size();
    for (size_t i = 0; i < rows; ++i) {
      next_lo_ = width;
      next_hi_ = 0;
      for (size_t j = lo_; j <= hi_; ++j) {
        if (cur_[j] == Mark::kReached && visit(i, j)) return true;
      }
      if (next_lo_ == width) return false;
      std::fill(cur_.begin() + lo_, cur_.begin() + hi_ + 1, Mark::kNo);
      cur_.swap(next_);
      lo_ = next_lo_;
      hi_ = next_hi_;
    }
    return false;
  }

  // From a state of row i being visited: reaches (i + 1, j).
  void to_next_row(size_t j) {
    next_[j] = Mark::kReached;
    next_lo_ = std::min(next_lo_, j);
    next_hi_ = std::max(next_hi_, j);
  }
  // From the state (i, j0) being visited: reaches (i, j), visited later in
  // this row. REQUIRES: j0 < j < width.
  void along_row(size_t j) {
    cur_[j] = Mark::kReached;
    hi_ = std::max(hi_, j);
  }

 private:
  // Not a character type: stores into the rows then cannot alias the
  // windows, which stay in registers.
  enum class Mark : uint8_t { kNo, kReached };

  std::vector<Mark> cur_;   // the current row
  std::vector<Mark> next_;  // the next row, all kNo outside its window
  size_t lo_ = 0;              // the current row's window of reached columns
  size_t hi_ = 0;
  size_t next_lo_ = 0;         // the next row's window (lo > hi: empty)
  size_t next_hi_ = 0;
};

}  // namespace kavex::keyexpr_internal

#endif  // KAVEX_KEYEXPR_ROW_SEARCH_H_
