// Garbage collection of deletion markers: a periodic event on the storage's
// own timer that removes data-info records marked deleted once they are more
// than 5 s old.
//
// A pass visits only the markers that the database's MarkerIndex holds with
// a time below the limit, re-reading each one's record before removing it.
// The first pass fills the index with one walk over "data_info" on a thread
// of its own, in steps of some thousand records: each step takes a lease
// and creates its iterator under the storage's mutex and is walked without
// it, keeping none of the executor's threads; a step ends early once the
// close sequence waits for its lease. The markers found (their index nodes made
// on that thread) are then merged under the mutex in small steps.
// Removals go in batches of a bounded size: the candidates' records are
// re-read without the mutex (under a WalkLease, with the index watching their
// keys), and only the deletes, with a second read of any key written
// meanwhile, are done under it, so writers wait for one batch's write at
// most. A record that is gone is dropped from the index; one that RocksDB
// cannot read stays a candidate for the next pass. A pass that meets a read
// or write failure ends with a warn line "Failed to clean-up old data-info :
// {error}" (its first failure, RocksDB's status in it).
//
// Thread-safety: a GarbageCollectionEvent is run by one timer loop at a time;
// it shares the storage's database cell and locks it for each step.
#ifndef KAVEX_ROCKSDB_BACKEND_GC_H_
#define KAVEX_ROCKSDB_BACKEND_GC_H_

#include <chrono>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "protocol/types.h"
#include "rocksdb_backend/storage.h"
#include "timer/timer.h"

namespace kavex::rocksdb_backend {

// The period of the garbage collection: 5 s.
inline constexpr std::chrono::nanoseconds GC_PERIOD = std::chrono::seconds(5);
// The minimum age of a deletion marker before removal, as NTP64: 5 x 2^32 + 1.
inline constexpr NTP64 MIN_DELAY_BEFORE_REMOVAL = NTP64::from_unix_duration(5, 0);

class GarbageCollectionEvent final : public Timed {
 public:
  explicit GarbageCollectionEvent(std::shared_ptr<DbCell> db) : db_(std::move(db)) {}

  // One pass, starting now by the system clock (skipped, with a warn line,
  // when the clock reads before the UNIX epoch).
  asio::awaitable<void> run() override;

  // One pass that takes `start` as the current time: removes every deletion
  // marker whose time is below start - MIN_DELAY_BEFORE_REMOVAL.
  asio::awaitable<void> run_at(NTP64 start);

 private:
  asio::awaitable<void> collect(NTP64 start);
  // Walks "data_info" and merges the markers it finds into the index; marks
  // the index filled when the walk reached the end. Gives the walk's failure
  // (RocksDB could not read the records) when it ended early.
  asio::awaitable<std::optional<KError>> fill_index();

  std::shared_ptr<DbCell> db_;
};

// Creates the storage's timer on `executor` and adds the periodic garbage
// collection of `db` to it; the first pass is due `period` from now.
asio::awaitable<Timer> schedule_garbage_collection(asio::any_io_executor executor, std::shared_ptr<DbCell> db,
                                                   std::chrono::nanoseconds period = GC_PERIOD);

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_GC_H_
