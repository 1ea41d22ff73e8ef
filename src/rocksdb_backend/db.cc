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
#include <rocksdb/utilities/checkpoint.h>

#include "core/logging.h"
#include "core/text.h"
#include "rocksdb_backend/rocksdb_log.h"
#include "rocksdb_backend/wal.h"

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
       std::filesystem::path path, rocksdb::Options options, rocksdb::WriteOptions write_options,
       std::shared_ptr<WalMarker> wal_marker)
    : db_(std::move(db)),
      markers_(std::make_unique<MarkerIndex>()),
      walks_(std::make_shared<WalkGate>()),
      handles_(std::move(handles)),
      path_(std::move(path)),
      options_(std::move(options)),
      write_options_(write_options),
      wal_marker_(std::move(wal_marker)) {}

Db::Db(Db&& other) noexcept
    : db_(std::move(other.db_)),
      markers_(std::move(other.markers_)),
      walks_(std::move(other.walks_)),
      handles_(std::exchange(other.handles_, {})),
      path_(std::move(other.path_)),
      options_(std::move(other.options_)),
      write_options_(other.write_options_),
      wal_marker_(std::move(other.wal_marker_)) {}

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
  closing_.store(true, std::memory_order_release);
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
  if (closed.ok() && wal_marker_) wal_marker_->clear_if_flushed();
  return closed;
}

DbSetup db_setup(const std::filesystem::path& path, const DbOpenOptions& open) {
  DbSetup setup;
  rocksdb::Options& options = setup.options;
  if (open.env != nullptr) options.env = open.env;
  options.info_log = std::make_shared<RocksdbLogger>(path);
  options.create_if_missing = open.create_if_missing;
  options.create_missing_column_families = true;
  // The manifest records each write-ahead log the database stops writing
  // into while it still holds unflushed writes, with its size, so an open
  // finds one that went missing or was cut short and refuses. (Read-only
  // opens track too: RocksDB's read-only open without tracking ends the
  // process on a database whose manifest lists logs.)
  options.track_and_verify_wals_in_manifest = true;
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

namespace {

std::string shown_path(const std::filesystem::path& path) { return quoted_form(utf8_lossy(path.native())); }

// The write-ahead logs of an existing database as recovery will read them.
struct LogSurvey {
  std::vector<WalContents> logs;
  // The first log that recovery does not read to its end: recovery keeps
  // what comes before its damage and drops the rest of it and every later
  // log.
  std::optional<size_t> damaged;

  explicit LogSurvey(std::vector<WalContents> all) : logs(std::move(all)) {
    for (size_t i = 0; i < logs.size() && !damaged; ++i) {
      if (logs[i].damaged()) damaged = i;
    }
  }
  bool holds_records() const {
    return damaged || std::any_of(logs.begin(), logs.end(), [](const WalContents& l) { return l.records > 0; });
  }
  // The logs that hold something recovery drops: the damaged one and the
  // later ones that hold writes.
  std::vector<const WalContents*> dropped() const {
    std::vector<const WalContents*> out;
    if (!damaged) return out;
    out.push_back(&logs[*damaged]);
    for (size_t i = *damaged + 1; i < logs.size(); ++i) {
      if (logs[i].writes > 0 || logs[i].damaged()) out.push_back(&logs[i]);
    }
    return out;
  }
  // Whether all that recovery drops is a write that was never finished: the
  // last log with writes ends inside one, and nothing whole comes after.
  bool drops_only_an_unfinished_write() const {
    const auto lost = dropped();
    return lost.size() == 1 && lost[0]->unfinished && lost[0]->writes_after == 0;
  }
  // "N bytes with at least W writes (R records)" for what recovery drops.
  std::string dropped_text() const {
    uint64_t bytes = 0, writes = 0, records = 0;
    for (const WalContents* log : dropped()) {
      if (log == &logs[*damaged]) {
        bytes += log->dropped_bytes();
        writes += log->writes_after;
        records += log->records_after;
      } else {
        bytes += log->size;
        writes += log->writes + log->writes_after;
        records += log->records + log->records_after;
      }
    }
    return fmt::format("{} bytes with at least {} more writes ({} records)", bytes, writes, records);
  }
  // What the damage is and where: "000014.log is damaged at byte 2758 of
  // 275836 (checksum mismatch)".
  std::string damage_text() const {
    const WalContents& log = logs[*damaged];
    return fmt::format("{} is damaged at byte {} of {} ({})", log.name, *log.damage_at, log.size, log.damage);
  }
  // "the rest of the log" and, when later logs hold writes, their names.
  std::string dropped_part() const {
    std::string out = "the rest of the log";
    const auto lost = dropped();
    if (lost.size() > 1) {
      std::vector<std::string_view> names;
      for (size_t i = 1; i < lost.size(); ++i) names.push_back(lost[i]->name);
      out += fmt::format(" and the later logs {}", fmt::join(names, ", "));
    }
    return out;
  }
};

// The hint that follows RocksDB's refusal of a database whose files do not
// match its manifest (a write-ahead log it lists missing or cut short).
constexpr std::string_view kLostLogHint =
    "\nNothing was changed. If a write-ahead log of the database is missing or shorter than it was, restore it (or "
    "a copy of the database); to open the database without the writes it held, set \"accept_wal_loss\": true in the "
    "storage's volume settings";

}  // namespace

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

  // The write-ahead logs, read before recovery reads (and drops) anything.
  std::optional<LogSurvey> survey;
  std::optional<std::string> lost_live_log;
  if (existed) {
    auto logs = read_wal_files(*options.env, path);
    if (!logs.ok()) return failed(logs.error().message(), logs.error().code());
    survey.emplace(std::move(logs).value());
    // The log a session that did not close cleanly wrote into: RocksDB's
    // manifest does not list it, the marker does.
    if (const auto live = WalMarker::read(*options.env, path)) {
      const bool present = std::any_of(survey->logs.begin(), survey->logs.end(),
                                       [&](const WalContents& l) { return l.number >= *live; });
      if (!present) {
        lost_live_log = fmt::format("{:06}.log", *live);
        if (!open.accept_wal_loss) {
          return failed(fmt::format("the write-ahead log {} is missing: the last writable session wrote into it and "
                                    "did not close the database, so the writes it held since the last flush are "
                                    "lost unless the log is restored{}{}",
                                    *lost_live_log, kLostLogHint,
                                    open.read_only ? " and open the storage once without \"read_only\"." : "."),
                        ErrorCode::Corruption);
        }
      }
    }
  }

  // A writable open recovers: before it drops anything, the logs it would
  // drop are copied aside.
  std::vector<std::filesystem::path> copies;
  if (survey && survey->damaged && !open.read_only && !survey->drops_only_an_unfinished_write()) {
    for (const WalContents* log : survey->dropped()) {
      auto copy = copy_to_lost_and_found(*options.env, path, *log);
      if (!copy.ok()) {
        return failed(fmt::format("{} and {}; nothing was changed", survey->damage_text(), copy.error().message()),
                      copy.error().code());
      }
      copies.push_back(std::move(copy).value());
    }
  }

  std::shared_ptr<WalMarker> marker;
  if (!open.read_only) {
    marker = std::make_shared<WalMarker>(*options.env, path);
    options.listeners.push_back(marker);
  }

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status;
  // The failure of the tracked open when an untracked one followed.
  std::optional<rocksdb::Status> tracked_failure;
  // With read_only and error_if_wal_file_exists, RocksDB refuses any log
  // file; a log without a record (every writable session leaves one) holds
  // nothing the tables lack, so only logs with records are refused.
  const bool refuse_logs = open.read_only && open.error_if_wal_file_exists && survey && survey->holds_records();
  if (open.read_only) {
    status = rocksdb::DB::OpenForReadOnly(options, path.native(), setup.families, &handles, &raw, refuse_logs);
  } else {
    status = rocksdb::DB::Open(options, path.native(), setup.families, &handles, &raw);
    if (!status.ok() && status.IsCorruption() && existed && open.accept_wal_loss) {
      // The operator accepts losing what missing or damaged logs held:
      // without tracking, RocksDB opens without them (and forgets what its
      // manifest listed, so the next open tracks afresh), and recovery reads
      // past what does not read instead of stopping there (a log cut short
      // would otherwise leave tables ahead of the logs, which RocksDB
      // refuses).
      tracked_failure = status;
      options.track_and_verify_wals_in_manifest = false;
      options.wal_recovery_mode = rocksdb::WALRecoveryMode::kSkipAnyCorruptedRecords;
      handles.clear();
      status = rocksdb::DB::Open(options, path.native(), setup.families, &handles, &raw);
      options.track_and_verify_wals_in_manifest = true;
      options.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
    }
  }
  if (!status.ok()) {
    // Nothing was dropped: the copies are not needed.
    for (const auto& copy : copies) options.env->DeleteFile(copy.native()).PermitUncheckedError();
    if (!copies.empty()) options.env->DeleteDir((path / kLostAndFound).native()).PermitUncheckedError();
    if (!existed && !open.create_if_missing && !open.read_only) {
      return failed(status.ToString() +
                        "\nTo create a new database, set \"create_db\": true in the storage's volume settings.",
                    status.IsInvalidArgument() ? ErrorCode::NotFound : error_code_of(status));
    }
    ErrorCode code = error_code_of(status);
    // A read-only open takes no lock.
    if (code == ErrorCode::Io && !open.read_only && lock_is_held(*options.env, path)) code = ErrorCode::Locked;
    std::string why = status.ToString();
    if (refuse_logs && survey->damaged) {
      why += fmt::format("\nIts write-ahead log {}: open the storage once without \"read_only\"; that open keeps a "
                         "copy of the damaged log in {}/ and says what recovery drops.",
                         survey->damage_text(), kLostAndFound);
    } else if (refuse_logs) {
      uint64_t records = 0;
      std::vector<std::string_view> names;
      for (const auto& log : survey->logs) {
        records += log.records;
        if (log.records > 0) names.push_back(log.name);
      }
      why += fmt::format("\nIts write-ahead log ({}) holds {} records that are not in its tables yet: open the "
                         "storage once without \"read_only\" to write them into its tables, then open it read-only.",
                         fmt::join(names, ", "), records);
    } else if (status.IsCorruption() && existed && !open.accept_wal_loss) {
      why += kLostLogHint;
      why += open.read_only ? " and open the storage once without \"read_only\"." : ".";
    }
    return failed(why, code);
  }

  const auto log = logger(kBackendTarget);
  if (lost_live_log) {
    log->error("RocksDB {}: opened without the write-ahead log {}, as \"accept_wal_loss\" allows: the last writable "
               "session wrote into it and did not close the database, so the writes it held since the last flush "
               "are lost",
               shown_path(path), *lost_live_log);
  }
  std::vector<std::string> shown_copies;
  for (const auto& copy : copies) shown_copies.push_back(shown_path(copy));
  if (tracked_failure) {
    log->error("RocksDB {}: opened without the write-ahead logs its manifest lists as missing or shorter than they "
               "were, as \"accept_wal_loss\" allows: recovery read past what it could not read, and the writes "
               "those logs held are lost ({}){}",
               shown_path(path), tracked_failure->ToString(),
               copies.empty() ? std::string()
                              : fmt::format("; a copy of the damaged logs is in {}", fmt::join(shown_copies, ", ")));
  } else if (survey && survey->damaged) {
    const WalContents& damaged = survey->logs[*survey->damaged];
    if (open.read_only) {
      log->error("RocksDB {}: the write-ahead log {}: this read-only open reads the {} writes ({} records) before the "
                 "damage and not {}, {}; nothing was changed",
                 shown_path(path), survey->damage_text(), damaged.writes, damaged.records, survey->dropped_part(),
                 survey->dropped_text());
    } else if (copies.empty()) {
      log->warn("RocksDB {}: the write-ahead log {} ends inside a write (its last {} bytes): recovery drops that "
                "unfinished write",
                shown_path(path), damaged.name, damaged.dropped_bytes());
    } else {
      log->error("RocksDB {}: the write-ahead log {}: recovery kept the {} writes ({} records) before the damage and "
                 "dropped {}, {}; a copy of what it dropped is in {}",
                 shown_path(path), survey->damage_text(), damaged.writes, damaged.records, survey->dropped_part(),
                 survey->dropped_text(), fmt::join(shown_copies, ", "));
    }
  }
  Db db(std::unique_ptr<rocksdb::DB>(raw), std::move(handles), path, std::move(options), setup.write_options, marker);
  if (marker) marker->update(db.raw());
  return db;
}

rocksdb::Status destroy_db(const std::filesystem::path& path, const rocksdb::Options& options) {
  // The marker first: DestroyDB removes only RocksDB's own files, then the
  // directory if it is empty. A lost+found/ folder stays, with the directory.
  options.env->DeleteFile((path / kWalMarkerName).native()).PermitUncheckedError();
  rocksdb::Status status = rocksdb::DestroyDB(path.native(), options);
  // DestroyDB ignores a directory it cannot list and files it cannot delete
  // (it logs them): what is left decides.
  if (status.ok() && has_current_file(*options.env, path)) {
    return rocksdb::Status::IOError("the database is still there after destroying it",
                                    (path / "CURRENT").native());
  }
  return status;
}

KResult<void> Db::checkpoint(const std::filesystem::path& target, bool flush) {
  if (flush) {
    const auto status = db_->Flush(rocksdb::FlushOptions(), handles_);
    if (!status.ok()) return KERROR("Failed to flush database {}: {}", shown_path(path_), status.ToString());
  }
  rocksdb::Checkpoint* raw = nullptr;
  auto status = rocksdb::Checkpoint::Create(db_.get(), &raw);
  std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  if (status.ok()) status = checkpoint->CreateCheckpoint(target.string(), /*log_size_for_flush=*/0);
  if (!status.ok()) {
    return KERROR("Failed to create a checkpoint of {} in {}: {}", shown_path(path_), shown_path(target),
                  status.ToString());
  }
  return ok_result();
}

}  // namespace kavex::rocksdb_backend
