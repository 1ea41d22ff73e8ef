// Opening a storage: its settings, then the database through open_db.

#include <asio/this_coro.hpp>

#include "core/logging.h"
#include "core/text.h"
#include "rocksdb_backend/gc.h"
#include "rocksdb_backend/settings.h"
#include "rocksdb_backend/storage.h"

namespace kavex::rocksdb_backend {

asio::awaitable<KResult<std::unique_ptr<RocksdbStorage>>> open_storage(std::filesystem::path root,
                                                                       StorageConfig config) {
  co_return co_await open_storage(std::move(root), std::move(config), GC_PERIOD);
}

asio::awaitable<KResult<std::unique_ptr<RocksdbStorage>>> open_storage(std::filesystem::path root,
                                                                       StorageConfig config,
                                                                       std::chrono::nanoseconds gc_period,
                                                                       rocksdb::Env* env) {
  auto settings = read_settings(root, config.volume_cfg);
  if (!settings.ok()) co_return std::move(settings).error();
  // Unknown members are ignored, but a misspelt setting should not go
  // unnoticed.
  for (const auto& unknown : unknown_settings(config.volume_cfg)) {
    logger(kBackendTarget)
        ->warn("Storage {}: {} in its volume configuration is ignored", quoted_form(config.name),
               unknown.describe());
  }
  auto db = open_db(settings->path, DbOpenOptions{.create_if_missing = settings->create_db,
                                                  .read_only = settings->read_only,
                                                  .error_if_wal_file_exists = true,
                                                  .sync = settings->sync,
                                                  .env = env});
  if (!db.ok()) co_return std::move(db).error();
  auto cell = std::make_shared<DbCell>(std::optional<Db>(std::move(db).value()));
  std::optional<Timer> timer;
  if (!settings->read_only) {
    // Arguments bound first: g++ 12 mishandles temporaries passed to a
    // coroutine inside co_await.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    timer = co_await schedule_garbage_collection(std::move(executor), cell, gc_period);
  }
  co_return std::make_unique<RocksdbStorage>(std::move(config), std::move(cell), settings->on_closure,
                                             settings->read_only, std::move(timer));
}

}  // namespace kavex::rocksdb_backend
