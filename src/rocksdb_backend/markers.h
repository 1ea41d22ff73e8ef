// MarkerIndex: the deletion markers of one database that the garbage
// collection knows of, each with its time, so that a pass visits only the
// markers that are old enough instead of every record.
//
// The index is a superset hint, never the truth: a pass re-reads each
// candidate's record before it removes it. What must hold is that every
// marker in the database is in the index once the index is filled: deletes
// add their marker, puts take the key out, and the filling walk adds the
// markers it finds unless the key is already known (a write after the walk's
// snapshot is newer than what the walk saw).
//
// A pass re-reads its candidates' records without the storage's mutex: it
// watches their keys while it reads, and every write of a watched key marks
// it, so the pass reads that one again under the mutex before it decides.
//
// Memory: per marker, one hash-map node (the key as a std::string and its
// time) and one ordered-set node (the time and a view of that key).
//
// Thread-safety: thread-compatible. The storage reaches it only while it
// holds the storage's asynchronous mutex.
#ifndef KAVEX_ROCKSDB_BACKEND_MARKERS_H_
#define KAVEX_ROCKSDB_BACKEND_MARKERS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavex::rocksdb_backend {

class MarkerIndex {
 public:
  // A marker, as the index knows it.
  struct Marker {
    std::string key;
    uint64_t time;  // the NTP64 time of the delete
  };

  // A delete wrote a marker for `key` at `time` (replacing what it had).
  void on_marker(std::string_view key, uint64_t time);
  // A put replaced whatever `key` held: it is no marker any more.
  void on_value(std::string_view key);

  class Found;
  // Moves up to `max` of the markers in `found` into the index, each unless
  // its key is already known (a write after the walk's view is newer than
  // what the walk saw). Allocates nothing but for the first merge of a
  // `found`, which makes room for all of its markers and half as many again
  // at once (the index holds few markers yet, so that rehash is short).
  void merge_found(Found& found, size_t max);
  // Makes room for `more` markers beyond those held, so that adding them does
  // not rehash the whole index (which, at 100 000 markers, takes about 10 ms).
  void reserve_more(size_t more) { time_of_.reserve(time_of_.size() + more); }
  // Whether the filling walk has been merged in.
  bool filled() const { return filled_; }
  void set_filled() { filled_ = true; }

  // Takes out of the index up to `max` markers whose time is below `limit`,
  // oldest first.
  std::vector<Marker> take_expired(uint64_t limit, size_t max);

  size_t size() const { return time_of_.size(); }

  // Starts watching the keys of `markers`: from now on, on_marker and
  // on_value of one of them mark it written. Several passes may watch at
  // once (a key watched by two is marked for both).
  void watch(const std::vector<Marker>& markers);
  // Whether `key` was written since it was watched (false when not watched).
  bool written_since_watch(std::string_view key) const;
  // Ends one watch() of the keys of `markers`.
  void unwatch(const std::vector<Marker>& markers);
  size_t watched() const { return watched_.size(); }

  // Counts the collection's passes over this database and the markers they
  // removed (for the service's metrics, and benchmarks, which report how
  // many passes ran while they measured).
  void note_pass(uint64_t removed) {
    ++passes_;
    removed_ += removed;
  }
  uint64_t passes() const { return passes_; }
  uint64_t removed() const { return removed_; }

 private:
  // Hashes std::string and std::string_view alike, so look-ups by view do
  // not build a string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using TimeOf = std::unordered_map<std::string, uint64_t, KeyHash, std::equal_to<>>;

  using ByTime = std::set<std::pair<uint64_t, std::string_view>>;

 public:
  // Markers found by the filling walk, prepared without the storage's mutex:
  // their index nodes are allocated as they are added, so that merging them
  // under it only links them in. Thread-compatible; no mutex needed.
  class Found {
   public:
    void add(std::string key, uint64_t time);
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

   private:
    friend class MarkerIndex;
    TimeOf made_keys_;  // where the key nodes are made before being extracted
    ByTime made_times_;
    std::vector<TimeOf::node_type> keys_;
    std::vector<ByTime::node_type> times_;
    bool reserved_ = false;
  };

 private:
  void erase(TimeOf::iterator it);
  void note_write(std::string_view key);

  TimeOf time_of_;
  // (time, key) of every entry of time_of_; the views point into its nodes,
  // which do not move.
  ByTime by_time_;
  bool filled_ = false;
  uint64_t passes_ = 0;
  uint64_t removed_ = 0;
  struct Watch {
    int watchers = 0;
    bool written = false;
  };
  // The watched keys: how many watch() calls hold each, and whether it was
  // written since the first of them.
  std::unordered_map<std::string, Watch, KeyHash, std::equal_to<>> watched_;
};

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_MARKERS_H_
