#include "rocksdb_backend/db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>

#include "core/text.h"
#include "rocksdb_backend/rocksdb_log.h"

namespace kavex::rocksdb_backend {
namespace {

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

// Why a step before RocksDB's open failed, and the kind of failure.
struct Refusal {
  std::string why;
  ErrorCode code;
};

// The directory of the database, with its missing parents; the reason on
// failure.
std::optional<Refusal> create_db_directory(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (auto nul = native.find('\0'); nul != std::string::npos) {
    return Refusal{
        fmt::format("Failed to convert path to CString: nul byte found in provided data at position: {}", nul),
        ErrorCode::InvalidArgument};
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return Refusal{fmt::format("Failed to create RocksDB directory: `Os {{ code: {}, kind: {}, message: {} }}`.",
                               ec.value(), io_error_kind(ec.value()), quoted_form(std::strerror(ec.value()))),
                   error_code_of_errno(ec.value())};
  }
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is a file RocksDB keeps a database's data or history in:
// table and blob files, write-ahead logs, manifests.
bool is_database_file(std::string_view name) {
  if (name.starts_with("MANIFEST-")) return true;
  for (std::string_view ext : {".sst", ".log", ".blob"}) {
    if (name.size() > ext.size() && name.ends_with(ext) && all_digits(name.substr(0, name.size() - ext.size()))) {
      return true;
    }
  }
  return false;
}

// The database files in a directory without a CURRENT file (sorted, at most
// five named); empty when it has a CURRENT file or no such file.
std::vector<std::string> orphaned_database_files(rocksdb::Env& env, const std::filesystem::path& path) {
  std::vector<std::string> children;
  if (!env.GetChildren(path.native(), &children).ok()) return {};
  if (std::find(children.begin(), children.end(), "CURRENT") != children.end()) return {};
  std::vector<std::string> found;
  for (auto& name : children) {
    if (is_database_file(name)) found.push_back(std::move(name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool has_current_file(rocksdb::Env& env, const std::filesystem::path& path) {
  return env.FileExists((path / "CURRENT").native()).ok();
}

// Whether another user holds the database's lock file now: the lock is
// tried and, when taken, released at once. RocksDB reports a held lock as a
// plain input/output error; this tells it apart without reading its text.
bool lock_is_held(rocksdb::Env& env, const std::filesystem::path& path) {
  rocksdb::FileLock* lock = nullptr;
  const rocksdb::Status status = env.LockFile((path / "LOCK").native(), &lock);
  if (!status.ok()) return true;
  env.UnlockFile(lock).PermitUncheckedError();
  return false;
}

}  // namespace

ErrorCode error_code_of(const rocksdb::Status& status) {
  if (status.ok()) return ErrorCode::Unspecified;
  if (status.IsNoSpace() || status.subcode() == rocksdb::Status::kSpaceLimit) return ErrorCode::NoSpace;
  if (status.IsCorruption()) return ErrorCode::Corruption;
  if (status.IsNotFound() || status.IsPathNotFound()) return ErrorCode::NotFound;
  if (status.IsInvalidArgument()) return ErrorCode::InvalidArgument;
  if (status.IsShutdownInProgress()) return ErrorCode::Closed;
  if (status.IsIOError()) return ErrorCode::Io;
  return ErrorCode::Unspecified;
}

KError rocksdb_err_to_kerr(const rocksdb::Status& status) {
  return KERROR("Rocksdb error: {}", status.ToString()).with_code(error_code_of(status));
}

Db::Db(std::unique_ptr<rocksdb::DB> db, std::vector<rocksdb::ColumnFamilyHandle*> handles,
       std::filesystem::path path, rocksdb::Options options, rocksdb::WriteOptions write_options)
    : db_(std::move(db)),
      markers_(std::make_unique<MarkerIndex>()),
      walks_(std::make_shared<WalkGate>()),
      handles_(std::move(handles)),
      path_(std::move(path)),
      options_(std::move(options)),
      write_options_(write_options) {}

Db::Db(Db&& other) noexcept
    : db_(std::move(other.db_)),
      markers_(std::move(other.markers_)),
      walks_(std::move(other.walks_)),
      handles_(std::exchange(other.handles_, {})),
      path_(std::move(other.path_)),
      options_(std::move(other.options_)),
      write_options_(other.write_options_) {}

Db::~Db() { close().PermitUncheckedError(); }

rocksdb::ColumnFamilyHandle* Db::cf(std::string_view name) const {
  for (auto* h : handles_) {
    if (h->GetName() == name) return h;
  }
  std::fprintf(stderr, "column family %.*s missing from an open database\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}

void WalkGate::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++walks_;
}

void WalkGate::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--walks_ == 0) idle_.notify_all();
}

void WalkGate::wait_until_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return walks_ == 0; });
}

rocksdb::Status Db::close() {
  if (!db_) return rocksdb::Status::OK();
  walks_->wait_until_idle();
  for (auto* h : handles_) db_->DestroyColumnFamilyHandle(h).PermitUncheckedError();
  handles_.clear();
  rocksdb::Status closed = db_->Close();
  db_.reset();
  return closed;
}

DbSetup db_setup(const std::filesystem::path& path, const DbOpenOptions& open) {
  DbSetup setup;
  rocksdb::Options& options = setup.options;
  if (open.env != nullptr) options.env = open.env;
  options.info_log = std::make_shared<RocksdbLogger>(path);
  options.create_if_missing = open.create_if_missing;
  options.create_missing_column_families = true;
  setup.write_options.sync = open.sync;
  // A Bloom filter per table file lets a read of a key that a table does not
  // hold skip that table, so the freshness read of a new key stays cheap as
  // the database grows. Filters are per file: tables written without them
  // open and read as before, and an open without this setting reads tables
  // that have them.
  rocksdb::BlockBasedTableOptions table_options;
  table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(kBloomBitsPerKey));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table_options));
  // Memtables: a column family writes into one of kWriteBufferSize and keeps
  // at most kMaxWriteBufferNumber (the full ones wait for their flush), so a
  // database's memtables hold at most 2 x 2 x 8 MB whatever the ingest,
  // rather than RocksDB's 64 MB per memtable; a host with many storages
  // needs that much per storage. Memory only: the table files are the same,
  // and a database opens and reads whatever memtable sizes wrote it.
  options.write_buffer_size = kWriteBufferSize;
  options.max_write_buffer_number = kMaxWriteBufferNumber;

  if (open.read_only) {
    rocksdb::ColumnFamilyOptions read_only_cf;
    read_only_cf.table_factory = options.table_factory;
    setup.families = {{std::string(kDefaultCf), read_only_cf}, {std::string(kDataInfoCf), read_only_cf}};
    return setup;
  }
  // The records' memtable keeps a Bloom filter of its keys: the freshness
  // read of a key the memtable does not hold (every new key) skips the
  // memtable's search. It lives in memory only.
  rocksdb::ColumnFamilyOptions records_cf(options);
  records_cf.memtable_prefix_bloom_size_ratio = kMemtableBloomRatio;
  records_cf.memtable_whole_key_filtering = true;
  setup.families = {{std::string(kDefaultCf), options}, {std::string(kDataInfoCf), records_cf}};
  return setup;
}

KResult<Db> open_db(const std::filesystem::path& path, const DbOpenOptions& open) {
  const auto failed = [&](std::string_view why, ErrorCode code) {
    return KERROR("Failed to open data-info database from {}: {}", quoted_form(path.native()), why).with_code(code);
  };
  if (auto refused = create_db_directory(path)) return failed(refused->why, refused->code);

  DbSetup setup = db_setup(path, open);
  rocksdb::Options& options = setup.options;

  // RocksDB treats a directory without CURRENT as a new database: it would
  // write a fresh manifest over the old one and later delete the tables.
  if (open.create_if_missing && !open.read_only) {
    const auto orphans = orphaned_database_files(*options.env, path);
    if (!orphans.empty()) {
      const size_t shown = std::min<size_t>(orphans.size(), 5);
      std::string names = fmt::format("{}", fmt::join(orphans.begin(), orphans.begin() + shown, ", "));
      if (orphans.size() > shown) names += fmt::format(" and {} more", orphans.size() - shown);
      return failed(fmt::format(
          "the directory holds RocksDB files ({}) but no CURRENT file: it looks like a damaged database, so "
          "nothing was changed; restore CURRENT or a copy of the database, or move the files away",
          names), ErrorCode::Corruption);
    }
  }
  const bool existed = has_current_file(*options.env, path);

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status;
  if (open.read_only) {
    status = rocksdb::DB::OpenForReadOnly(options, path.native(), setup.families, &handles, &raw,
                                          open.error_if_wal_file_exists);
  } else {
    status = rocksdb::DB::Open(options, path.native(), setup.families, &handles, &raw);
  }
  if (!status.ok()) {
    if (!existed && !open.create_if_missing && !open.read_only) {
      return failed(status.ToString() +
                        "\nTo create a new database, set \"create_db\": true in the storage's volume settings.",
                    status.IsInvalidArgument() ? ErrorCode::NotFound : error_code_of(status));
    }
    ErrorCode code = error_code_of(status);
    // A read-only open takes no lock.
    if (code == ErrorCode::Io && !open.read_only && lock_is_held(*options.env, path)) code = ErrorCode::Locked;
    return failed(status.ToString(), code);
  }
  return Db(std::unique_ptr<rocksdb::DB>(raw), std::move(handles), path, std::move(options), setup.write_options);
}

rocksdb::Status destroy_db(const std::filesystem::path& path, const rocksdb::Options& options) {
  rocksdb::Status status = rocksdb::DestroyDB(path.native(), options);
  // DestroyDB ignores a directory it cannot list and files it cannot delete
  // (it logs them): what is left decides.
  if (status.ok() && has_current_file(*options.env, path)) {
    return rocksdb::Status::IOError("the database is still there after destroying it",
                                    (path / "CURRENT").native());
  }
  return status;
}

}  // namespace kavex::rocksdb_backend
