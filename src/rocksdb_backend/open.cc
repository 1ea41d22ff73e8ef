// Opening a storage: the volume-specific settings, the database directory and
// the RocksDB open with the two column families.

#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/this_coro.hpp>
#include <rocksdb/options.h>

#include "core/text.h"
#include "datainfo/datainfo.h"
#include "rocksdb_backend/gc.h"
#include "rocksdb_backend/storage.h"

namespace kavex::rocksdb_backend {
namespace {

struct Settings {
  bool read_only = false;
  OnClosure on_closure = OnClosure::DoNothing;
  std::filesystem::path path;
  bool create_db = false;
};

KError not_a_boolean(std::string_view key) {
  return KERROR("Optional property `{}` of rocksdb storage configurations must be a boolean", key);
}

// The settings of `volume_cfg`, checked in a fixed order so the first failing
// check decides the message.
KResult<Settings> read_settings(const std::filesystem::path& root, const nlohmann::json& volume_cfg) {
  if (!volume_cfg.is_object()) return KERROR("rocksdb backed storages need volume-specific configurations");
  Settings s;
  if (auto it = volume_cfg.find("read_only"); it != volume_cfg.end()) {
    if (!it->is_boolean()) return not_a_boolean("read_only");
    s.read_only = it->get<bool>();
  }
  if (auto it = volume_cfg.find("on_closure"); it != volume_cfg.end()) {
    if (it->is_string() && it->get_ref<const std::string&>() == "destroy_db") {
      s.on_closure = OnClosure::DestroyDb;
    } else if (it->is_string() && it->get_ref<const std::string&>() == "do_nothing") {
      s.on_closure = OnClosure::DoNothing;
    } else {
      return KERROR(
          "Optional property `{}` of rocksdb storage configurations must be either \"do_nothing\" (default) "
          "or \"destroy_db\"",
          "on_closure");
    }
  }
  auto dir = volume_cfg.find("dir");
  if (dir == volume_cfg.end() || !dir->is_string()) {
    return KERROR("Required property `{}` for File System Storage must be a string", "dir");
  }
  s.path = root / dir->get_ref<const std::string&>();
  if (auto it = volume_cfg.find("create_db"); it != volume_cfg.end()) {
    if (!it->is_boolean()) return not_a_boolean("create_db");
    s.create_db = it->get<bool>();
  }
  return s;
}

std::string_view io_error_kind(int code) {
  switch (code) {
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    default: return "Uncategorized";
  }
}

// The directory of the database, with its missing parents; the database's
// error text on failure.
std::optional<std::string> create_db_directory(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (auto nul = native.find('\0'); nul != std::string::npos) {
    return fmt::format("Failed to convert path to CString: nul byte found in provided data at position: {}",
                       nul);
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return fmt::format("Failed to create RocksDB directory: `Os {{ code: {}, kind: {}, message: {} }}`.",
                       ec.value(), io_error_kind(ec.value()), quoted_form(std::strerror(ec.value())));
  }
  return std::nullopt;
}

KResult<Db> open_db(const Settings& s) {
  rocksdb::Options options;
  options.create_if_missing = s.create_db;
  options.create_missing_column_families = true;

  const auto failed = [&](std::string_view why) {
    return KERROR("Failed to open data-info database from {}: {}", quoted_form(s.path.native()), why);
  };
  if (auto why = create_db_directory(s.path)) return failed(*why);

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status;
  if (s.read_only) {
    const std::vector<rocksdb::ColumnFamilyDescriptor> cfs = {
        {std::string(kDefaultCf), rocksdb::ColumnFamilyOptions()},
        {std::string(kDataInfoCf), rocksdb::ColumnFamilyOptions()},
    };
    status = rocksdb::DB::OpenForReadOnly(options, s.path.native(), cfs, &handles, &raw,
                                          /*error_if_wal_file_exists=*/true);
  } else {
    const std::vector<rocksdb::ColumnFamilyDescriptor> cfs = {
        {std::string(kDefaultCf), options},
        {std::string(kDataInfoCf), options},
    };
    status = rocksdb::DB::Open(options, s.path.native(), cfs, &handles, &raw);
  }
  if (!status.ok()) return failed(status.ToString());
  return Db(std::unique_ptr<rocksdb::DB>(raw), std::move(handles), s.path);
}

}  // namespace

asio::awaitable<KResult<std::unique_ptr<RocksdbStorage>>> open_storage(std::filesystem::path root,
                                                                       StorageConfig config) {
  co_return co_await open_storage(std::move(root), std::move(config), GC_PERIOD);
}

asio::awaitable<KResult<std::unique_ptr<RocksdbStorage>>> open_storage(std::filesystem::path root,
                                                                       StorageConfig config,
                                                                       std::chrono::nanoseconds gc_period) {
  auto settings = read_settings(root, config.volume_cfg);
  if (!settings.ok()) co_return std::move(settings).error();
  auto db = open_db(*settings);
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
