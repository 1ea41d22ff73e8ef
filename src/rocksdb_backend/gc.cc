#include "rocksdb_backend/gc.h"

#include <rocksdb/write_batch.h>

#include "core/logging.h"
#include "datainfo/datainfo.h"

namespace kavex::rocksdb_backend {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> instance = logger(kBackendTarget);
  return instance;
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

asio::awaitable<void> GarbageCollectionEvent::collect(NTP64 start) {
  // Taken before the lock: a pass that waits for it still uses its start time.
  const uint64_t delay = MIN_DELAY_BEFORE_REMOVAL.as_u64();
  const uint64_t limit = start.as_u64() > delay ? start.as_u64() - delay : 0;

  auto guard = co_await db_->lock();
  if (!guard->has_value()) {
    std::fputs("garbage collection met a closed database\n", stderr);
    std::abort();
  }
  Db& db = **guard;
  rocksdb::ColumnFamilyHandle* cf = db.cf(kDataInfoCf);
  rocksdb::WriteBatch batch;
  size_t count = 0;
  {
    std::unique_ptr<rocksdb::Iterator> it(db.raw().NewIterator(rocksdb::ReadOptions(), cf));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::string_view record = it->value().ToStringView();
      const auto deleted = decode_deleted_flag(record);
      if (!deleted.ok() || !*deleted) continue;
      const auto timestamp = decode_timestamp(record);
      if (!timestamp.ok()) continue;
      if (timestamp->time.as_u64() < limit) {
        if (batch.Delete(cf, it->key()).ok()) ++count;
      }
    }
  }
  if (count > 0) {
    log()->trace("Garbage collect {} old data-info", count);
    rocksdb::Status status = db.raw().Write(db.write_options(), &batch);
    if (!status.ok()) log()->warn("Failed to clean-up old data-info : {}", rocksdb_err_to_kerr(status).to_string());
  }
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
