#include "rocksdb_backend/gc.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <rocksdb/write_batch.h>

#include "async/handoff.h"
#include "core/logging.h"
#include "datainfo/datainfo.h"

namespace kavex::rocksdb_backend {
namespace {

// Records per step of the filling walk: one iterator, made under the mutex.
constexpr size_t kFillStep = 16384;
// Found markers merged into the index per take of the mutex: their nodes
// are made beforehand, so each only costs linking a hash-map and an
// ordered-set node (some hundred nanoseconds), and a step holds the mutex for
// some tens of microseconds.
constexpr size_t kMergeStep = 256;
// Markers removed per batch. Their records are re-read without the mutex
// (about 10 us each at 10 M records); under it, a batch only writes its
// deletes (and reads again the few keys written meanwhile).
constexpr size_t kRemovalBatch = 32;

// A pause between two steps of a pass, long against the mutex's hand-over:
// a writer that waited for a step takes the mutex before the next step asks
// for it, and the executor's threads serve other work meanwhile.
constexpr std::chrono::microseconds kStepPause{200};

asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kStepPause);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> GarbageCollectionEvent::run() {
  log()->trace("Start garbage collection of obsolete data-infos");
  const std::optional<NTP64> now = NTP64::now();
  if (!now) {
    log()->warn("Skipping garbage collection of obsolete data-infos: the system clock reads before the UNIX epoch");
    co_return;
  }
  co_await collect(*now);
}

asio::awaitable<void> GarbageCollectionEvent::run_at(NTP64 start) {
  log()->trace("Start garbage collection of obsolete data-infos");
  co_await collect(start);
}

namespace {

// The filling walk's thread and what it found. A step is handed to it with
// an iterator created under the storage's mutex, whose implicit snapshot is
// the database as the mutex left it: every record the step reads was written
// before, under the mutex.
struct FillWalk {
  struct Step {
    std::optional<WalkLease> lease;  // first: outlives the iterator
    std::unique_ptr<rocksdb::Iterator> it;
    bool first = false;
    Handoff done;
  };

  // Walks one step: up to kFillStep records from the resume key, or fewer
  // when the close sequence waits for the step's lease; then releases the
  // iterator and the lease, here, before the pass is woken: the close
  // sequence may be waiting for the lease on the very thread that would
  // resume the pass.
  void walk(Step& step) {
    walk_records(step);
    step.it.reset();
    step.lease.reset();
  }

  void walk_records(Step& step) {
    rocksdb::Iterator* it = step.it.get();
    if (step.first) {
      it->SeekToFirst();
    } else {
      it->Seek(resume);
    }
    for (size_t n = 0; it->Valid() && n < kFillStep; it->Next(), ++n) {
      if (n % 1024 == 0 && step.lease->closing()) {
        stopped = true;
        break;
      }
      const std::string_view record = it->value().ToStringView();
      const auto deleted = decode_deleted_flag(record);
      if (!deleted.ok() || !*deleted) continue;
      const auto timestamp = decode_timestamp(record);
      if (!timestamp.ok()) continue;
      found.add(it->key().ToString(), timestamp->time.as_u64());
    }
    // An iterator error leaves the index unfilled: the next pass walks again.
    if (!it->status().ok()) {
      failure = rocksdb_err_to_kerr(it->status());
    } else if (!it->Valid()) {
      complete = true;
    } else {
      resume = it->key().ToString();
    }
  }

  bool ended() const { return complete || stopped || failure.has_value(); }

  std::mutex mutex;
  std::condition_variable_any handed;
  Step* next = nullptr;  // guarded by mutex
  MarkerIndex::Found found;
  std::string resume;     // the first key of the next step
  bool complete = false;  // the walk reached the end of "data_info"
  bool stopped = false;   // the close sequence waits
  std::optional<KError> failure;
};

}  // namespace

asio::awaitable<std::optional<KError>> GarbageCollectionEvent::fill_index() {
  // The walk runs on a thread of its own, step by step, so that it keeps none
  // of the executor's threads from writers and readers. Under the mutex each
  // step takes a lease and creates its iterator (a few allocations, once per
  // kFillStep records); the pass waits for the step without blocking its
  // executor.
  FillWalk walk;
  std::jthread walker([&walk](std::stop_token stop) {
    while (true) {
      FillWalk::Step* step = nullptr;
      {
        std::unique_lock lock(walk.mutex);
        if (!walk.handed.wait(lock, stop, [&] { return walk.next != nullptr; })) return;
        step = std::exchange(walk.next, nullptr);
      }
      walk.walk(*step);
      step->done.signal();
    }
  });
  for (bool first = true; !walk.ended(); first = false) {
    FillWalk::Step step;
    step.first = first;
    {
      auto guard = co_await db_->lock();
      Db& db = open_db_of(*guard, "garbage collection");
      step.lease.emplace(db.lease_walk());
      rocksdb::ReadOptions options;
      options.fill_cache = false;
      step.it.reset(db.raw().NewIterator(options, db.cf(kDataInfoCf)));
    }
    {
      std::lock_guard lock(walk.mutex);
      walk.next = &step;
    }
    walk.handed.notify_one();
    co_await step.done.wait();
  }
  // Its thread ends before the merge, which may wait for the mutex for good
  // (a storage closed meanwhile).
  walker.request_stop();
  walker.join();
  MarkerIndex::Found& found = walk.found;
  const bool complete = walk.complete;
  std::optional<KError> failure = std::move(walk.failure);
  // Merged in steps, so writers wait for one step at most.
  while (true) {
    {
      auto guard = co_await db_->lock();
      MarkerIndex& markers = open_db_of(*guard, "garbage collection").markers();
      markers.merge_found(found, kMergeStep);
      if (found.empty()) {
        if (complete) markers.set_filled();
        break;
      }
    }
    co_await pause();
  }
  co_return failure;
}

asio::awaitable<void> GarbageCollectionEvent::collect(NTP64 start) {
  // Taken before the lock: a pass that waits for it still uses its start time.
  const uint64_t delay = MIN_DELAY_BEFORE_REMOVAL.as_u64();
  const uint64_t limit = start.as_u64() > delay ? start.as_u64() - delay : 0;

  bool filled = false;
  {
    auto guard = co_await db_->lock();
    filled = open_db_of(*guard, "garbage collection").markers().filled();
  }
  // A walk that fails still merges the markers it found; they are removed
  // below, and the pass then reports the failure.
  std::optional<KError> failure;
  if (!filled) failure = co_await fill_index();

  size_t count = 0;
  for (bool more = true; more;) {
    std::vector<MarkerIndex::Marker> candidates;
    rocksdb::DB* raw = nullptr;
    rocksdb::ColumnFamilyHandle* cf = nullptr;
    // Copies of the records read: a PinnableSlice may pin the database's
    // memory, which only the lease keeps, and the lease cannot be held while
    // waiting for the mutex (the close sequence takes the mutex, then waits
    // for every lease).
    std::vector<std::string> records;
    std::vector<rocksdb::Status> reads;
    {
      std::optional<WalkLease> lease;  // first: outlives the read however it ends
      {
        auto guard = co_await db_->lock();
        Db& db = open_db_of(*guard, "garbage collection");
        MarkerIndex& markers = db.markers();
        candidates = markers.take_expired(limit, kRemovalBatch);
        if (candidates.empty()) break;
        // Writes of these keys from now on are noted, so the records read
        // below without the mutex are known to be current or not.
        markers.watch(candidates);
        lease.emplace(db.lease_walk());
        raw = &db.raw();
        cf = db.cf(kDataInfoCf);
      }
      if (candidates.size() < kRemovalBatch) more = false;
      // The records as they are now: the index may be behind (a marker found
      // by the filling walk and overwritten since). Read without the mutex,
      // which this read would otherwise hold for most of the batch.
      std::vector<rocksdb::Slice> keys;
      keys.reserve(candidates.size());
      for (const auto& candidate : candidates) keys.push_back(as_slice(candidate.key));
      std::vector<rocksdb::PinnableSlice> pinned(candidates.size());
      reads.resize(candidates.size());
      raw->MultiGet(rocksdb::ReadOptions(), cf, keys.size(), keys.data(), pinned.data(), reads.data());
      records.reserve(candidates.size());
      for (const auto& record : pinned) records.emplace_back(record.ToStringView());
    }
    {
      auto guard = co_await db_->lock();
      Db& db = open_db_of(*guard, "garbage collection");
      MarkerIndex& markers = db.markers();
      cf = db.cf(kDataInfoCf);
      // A record written since the read above is read again, under the mutex.
      for (size_t n = 0; n < candidates.size(); ++n) {
        if (!markers.written_since_watch(candidates[n].key)) continue;
        records[n].clear();
        reads[n] = db.raw().Get(rocksdb::ReadOptions(), cf, as_slice(candidates[n].key), &records[n]);
      }
      markers.unwatch(candidates);
      rocksdb::WriteBatch batch;
      std::vector<MarkerIndex::Marker> removing;
      for (size_t n = 0; n < candidates.size(); ++n) {
        auto& candidate = candidates[n];
        const std::string_view record = records[n];
        const rocksdb::Status& read = reads[n];
        if (read.IsNotFound()) continue;
        if (!read.ok()) {
          // Unreadable is not absent: kept for the next pass, which reads it
          // again, and reported.
          markers.on_marker(candidate.key, candidate.time);
          if (!failure) failure = rocksdb_err_to_kerr(read);
          more = false;
          continue;
        }
        const auto deleted = decode_deleted_flag(record);
        if (!deleted.ok() || !*deleted) continue;
        const auto timestamp = decode_timestamp(record);
        if (!timestamp.ok()) continue;
        if (timestamp->time.as_u64() >= limit) {
          markers.on_marker(candidate.key, timestamp->time.as_u64());
          continue;
        }
        if (batch.Delete(cf, candidate.key).ok()) removing.push_back(std::move(candidate));
      }
      if (!removing.empty()) {
        rocksdb::Status status = db.raw().Write(db.write_options(), &batch);
        if (status.ok()) {
          count += removing.size();
        } else {
          // The markers stay; the next pass retries them.
          if (!failure) failure = rocksdb_err_to_kerr(status);
          for (const auto& marker : removing) markers.on_marker(marker.key, marker.time);
          more = false;
        }
      }
    }
    if (more) co_await pause();
  }
  {
    auto guard = co_await db_->lock();
    open_db_of(*guard, "garbage collection").markers().note_pass(count);
  }
  if (count > 0) log()->trace("Garbage collect {} old data-info", count);
  if (failure) log()->warn("Failed to clean-up old data-info : {}", failure->to_string());
  log()->trace("End garbage collection of obsolete data-infos");
}

asio::awaitable<Timer> schedule_garbage_collection(asio::any_io_executor executor, std::shared_ptr<DbCell> db,
                                                   std::chrono::nanoseconds period) {
  Timer timer = Timer::create_default(executor);
  TimedEvent event = TimedEvent::periodic(period, std::make_unique<GarbageCollectionEvent>(std::move(db)));
  co_await timer.add_async(std::move(event));
  co_return timer;
}

}  // namespace kavex::rocksdb_backend
