// Opening a storage: its settings, then the database through open_db.

#include <asio/this_coro.hpp>

#include "core/logging.h"
#include "core/text.h"
#include "rocksdb_backend/gc.h"
#include "rocksdb_backend/settings.h"
#include "rocksdb_backend/storage.h"

namespace kavex::rocksdb_backend {

// Supplies the usual collection period; the overload below does the work.
asio::awaitable<KResult<std::unique_ptr<RocksdbStorage>>> open_storage(std::filesystem::path root,
                                                                       StorageConfig config) {
  co_return co_await open_storage(std::move(root), std::move(config), GC_PERIOD);
}

// Reads the settings, opens the database, and hands it to the storage in a shared cell. `config`
// is moved only in the last statement, because the warnings on the way still need its name.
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
  // Filled by whichever of the two opens below succeeds; it stays empty only when no open did.
  std::optional<Db> opened;
  // Set only when a storage configured as writable had to be opened read-only. It then carries the
  // reason to the storage.
  std::optional<std::string> write_refusal;
  {
    // Leftover log files are an error here only for a read-only open, as RocksDB ignores this
    // option when it opens for writing. The fallback below turns it off: the writable open that
    // just failed may have left logs whose writes should still be readable.
    auto db = open_db(settings->path, DbOpenOptions{.create_if_missing = settings->create_db,
                                                    .read_only = settings->read_only,
                                                    .error_if_wal_file_exists = true,
                                                    .sync = settings->sync,
                                                    .accept_wal_loss = settings->accept_wal_loss,
                                                    .env = env});
    if (db.ok()) {
      opened.emplace(std::move(db).value());
    } else if (!settings->read_only && db.error().code() == ErrorCode::NoSpace) {
      // A writable open writes (a new manifest, the replayed log); a
      // read-only one does not, so what is stored can still be read.
      auto fallback = open_db(settings->path, DbOpenOptions{.read_only = true,
                                                            .error_if_wal_file_exists = false,
                                                            .accept_wal_loss = settings->accept_wal_loss,
                                                            .env = env});
      if (fallback.ok()) {
        // The message is copied, not moved, because `db` must keep its error for the return below
        // in case no database was opened.
        write_refusal = db.error().message();
        logger(kBackendTarget)
            ->warn("Storage {}: the disk is full, so its database is open read-only: reads work, writes fail "
                   "until the storage is opened again with free space ({})",
                   quoted_form(config.name), *write_refusal);
        opened.emplace(std::move(fallback).value());
      }
    }
    // When the fallback fails as well, the caller gets the error of the first open, the full disk,
    // and not that of the fallback.
    if (!opened) co_return std::move(db).error();
  }
  // Read-only by configuration or by the full disk. With read_only false and a write refusal set
  // this is true, so the storage refuses writes and gets no collection timer.
  const bool read_only = settings->read_only || write_refusal.has_value();
  // Shared because both the scheduled collection and the storage use the database through this one
  // cell.
  auto cell = std::make_shared<DbCell>(std::move(opened));
  std::optional<Timer> timer;
  if (!read_only) {
    // Arguments bound first: g++ 12 mishandles temporaries passed to a
    // coroutine inside co_await.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // `cell` is passed without a move, as the storage needs it below.
    timer = co_await schedule_garbage_collection(std::move(executor), cell, gc_period);
  }
  co_return std::make_unique<RocksdbStorage>(std::move(config), std::move(cell), settings->on_closure, read_only,
                                             std::move(timer), std::move(write_refusal));
}

}  // namespace kavex::rocksdb_backend
