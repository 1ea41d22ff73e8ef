// The on-disk layout of a storage's database and the one way to open it.
//
// A database has exactly two column families, "default" (payloads) and
// "data_info" (data-info records), both keyed by the storage key. open_db is
// the only place that opens one: the plug-in's storages and the host tool's
// inspect and checkpoint commands all go through it, so they agree on the
// column families, the options and the checks made before RocksDB touches the
// directory. Every database gets a RocksdbLogger: no LOG file is written.
//
// Db owns every RocksDB handle of one open database: the column family
// handles are destroyed before the database is closed.
//
// Thread-safety: open_db and destroy_db may be called concurrently for
// distinct directories. Db is thread-compatible; the storage reaches it only
// while it holds the storage's asynchronous mutex — alone, or shared with
// other holders for what is safe for concurrent use (snapshots, leases,
// iterators, reads, properties) — except through iterators and snapshots
// covered by a WalkLease (below) taken under that mutex, which may be used
// after the mutex is released.
#ifndef KAVEX_ROCKSDB_BACKEND_DB_H_
#define KAVEX_ROCKSDB_BACKEND_DB_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/snapshot.h>

#include "core/kresult.h"
#include "rocksdb_backend/markers.h"

namespace kavex::rocksdb_backend {

class WalMarker;

inline constexpr std::string_view kDefaultCf = "default";
inline constexpr std::string_view kDataInfoCf = "data_info";
// Bits per key of the Bloom filter in the table files of both column families.
inline constexpr double kBloomBitsPerKey = 10;
// The size at which a memtable of either column family is switched for a new
// one and flushed, and how many memtables a column family may have (the one
// written and those waiting for their flush; writes wait when all are full).
// In memory only.
inline constexpr size_t kWriteBufferSize = size_t{8} << 20;
inline constexpr int kMaxWriteBufferNumber = 2;
// The share of a memtable's size given to the Bloom filter of the records'
// memtable (in memory only; nothing on disk depends on it).
inline constexpr double kMemtableBloomRatio = 0.02;

inline rocksdb::Slice as_slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

// The error code of a RocksDB status: NoSpace for a full disk (or
// RocksDB's space limit), Corruption, NotFound (a missing key or path),
// InvalidArgument, Closed for a shutdown in progress, Io for other input/output
// errors, Unspecified for the rest (ok included).
ErrorCode error_code_of(const rocksdb::Status& status);

// An error with the message "Rocksdb error: {RocksDB's text}", the status's
// code (error_code_of) and no source.
// REQUIRES: !status.ok().
KError rocksdb_err_to_kerr(const rocksdb::Status& status);

struct DbOpenOptions {
  // Create the database when the directory holds none.
  bool create_if_missing = false;
  // Open read-only: nothing in the directory is written.
  bool read_only = false;
  // With read_only: fail when a write-ahead log file is present (its
  // records would not be seen).
  bool error_if_wal_file_exists = true;
  // Wait for the write-ahead log's fsync on each write.
  bool sync = false;
  // Open even when a write-ahead log that held writes is missing or shorter
  // than it was (its writes are lost, and an error line says so); without
  // it such an open is refused.
  bool accept_wal_loss = false;
  // The environment RocksDB reaches the disk through; nullptr for the
  // default one. Not owned: it must outlive the Db. Tests pass one that
  // injects faults.
  rocksdb::Env* env = nullptr;
};

// Counts the walks of a database that run without the storage's mutex.
// Thread-safety: safe for concurrent use.
class WalkGate {
 public:
  void enter();
  void leave();
  // Blocks until no walk is in progress; from its call on, closing() holds.
  void wait_until_idle();
  // Whether the close sequence waits for the walks: a long walk that can
  // stop early (the collection's filling walk) does so.
  bool closing() const { return closing_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t walks_ = 0;
  std::atomic<bool> closing_{false};
};

// Keeps the database open while an iterator created under the storage's
// mutex is walked after the mutex was released. The close sequence waits for
// every lease, possibly on a thread the walk would need, so a walk suspends
// while it holds one only where no close can come: a query's scan waits for
// its querier between batches of replies, and a listing for its sink between
// batches of entries, and the host releases a storage only once its
// operations have ended; the collection's filling walk runs on a thread of
// its own and stops once closing() holds. Other walks must not suspend
// while they hold a lease. Move-only; ends when destroyed.
class WalkLease {
 public:
  explicit WalkLease(std::shared_ptr<WalkGate> gate) : gate_(std::move(gate)) { gate_->enter(); }
  WalkLease(WalkLease&& other) noexcept = default;
  WalkLease& operator=(WalkLease&&) = delete;
  ~WalkLease() {
    if (gate_) gate_->leave();
  }
  // Whether the database's close sequence waits for this lease (see
  // WalkGate::closing).
  bool closing() const { return gate_->closing(); }

 private:
  std::shared_ptr<WalkGate> gate_;
};

class Db {
 public:
  // `wal_marker` (null for a read-only database) is told when the database
  // has been closed.
  Db(std::unique_ptr<rocksdb::DB> db, std::vector<rocksdb::ColumnFamilyHandle*> handles,
     std::filesystem::path path, rocksdb::Options options, rocksdb::WriteOptions write_options,
     std::shared_ptr<WalMarker> wal_marker = nullptr);
  Db(Db&& other) noexcept;
  Db& operator=(Db&&) = delete;
  Db(const Db&) = delete;
  ~Db();

  rocksdb::DB& raw() { return *db_; }
  const std::filesystem::path& path() const { return path_; }
  // The options the database was opened with (its environment and logger
  // included).
  const rocksdb::Options& options() const { return options_; }
  // The options of every write (sync as configured).
  const rocksdb::WriteOptions& write_options() const { return write_options_; }

  // The handle of the column family called `name`. Ends the process when the
  // database has none: every open database has both column families.
  rocksdb::ColumnFamilyHandle* cf(std::string_view name) const;
  std::vector<rocksdb::ColumnFamilyHandle*> handles() const { return handles_; }

  // The deletion markers known to the garbage collection.
  MarkerIndex& markers() { return *markers_; }

  // Writes a checkpoint of the database (every column family, one
  // consistent state) to `target`, which must not exist yet: table files
  // hard-linked where they can be, the rest copied. With `flush`, both
  // column families are flushed first, so that the copy holds no log to
  // replay. Fails with "Failed to flush database {}: {}" or "Failed to
  // create a checkpoint of {} in {}: {}".
  KResult<void> checkpoint(const std::filesystem::path& target, bool flush);

  // A lease for a walk that goes on after the storage's mutex is released.
  // REQUIRES: the caller holds the storage's mutex (shared will do).
  WalkLease lease_walk() { return WalkLease(walks_); }

  // Waits until no walk holds a lease, destroys the column family handles,
  // then closes the database; a writable database whose logs hold no record
  // then (everything was flushed) drops its write-ahead log marker (see
  // WalMarker). Idempotent. Returns the close's status (ok when already
  // closed).
  rocksdb::Status close();

 private:
  std::unique_ptr<rocksdb::DB> db_;
  std::unique_ptr<MarkerIndex> markers_;
  std::shared_ptr<WalkGate> walks_;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;  // owned; released by close()
  std::filesystem::path path_;
  rocksdb::Options options_;
  rocksdb::WriteOptions write_options_;
  std::shared_ptr<WalMarker> wal_marker_;
};

// What a read or a walk that runs after the storage's mutex is released
// takes under it: a WalkLease that keeps the database open and a snapshot of
// the database as it is then, so that it sees exactly what it would have
// seen under the mutex. The snapshot is released before the lease ends.
// Not movable: hold it in a std::optional, declared before the iterators
// that read it.
class SnapshotLease {
 public:
  explicit SnapshotLease(Db& db) : lease_(db.lease_walk()), snapshot_(&db.raw()), db_(&db) {}

  Db& db() const { return *db_; }
  // Read options that read in the snapshot.
  rocksdb::ReadOptions read_options() {
    rocksdb::ReadOptions options;
    options.snapshot = snapshot_.snapshot();
    return options;
  }
  // An iterator over the column family `cf_name` that reads the snapshot; it
  // must be destroyed before this lease.
  std::unique_ptr<rocksdb::Iterator> iterator(std::string_view cf_name) {
    return std::unique_ptr<rocksdb::Iterator>(db_->raw().NewIterator(read_options(), db_->cf(cf_name)));
  }

 private:
  WalkLease lease_;  // first: outlives the snapshot
  rocksdb::ManagedSnapshot snapshot_;
  Db* db_;
};

// Everything open_db opens a database with: the database's options (its
// environment, logger, table and memtable settings), the descriptors of its
// two column families, and the options of every write. The one owner of
// these settings: benchmarks open their raw reference databases with them.
struct DbSetup {
  rocksdb::Options options;
  std::vector<rocksdb::ColumnFamilyDescriptor> families;  // "default", then "data_info"
  rocksdb::WriteOptions write_options;
};
DbSetup db_setup(const std::filesystem::path& path, const DbOpenOptions& options);

// Opens the database at `path` with the column families "default" and
// "data_info" (a writable open adds a missing one). The directory and its
// missing parents are created first, even for a read-only open.
// Fails with "Failed to open data-info database from {quoted path}: {why}",
// `why` being (the error's code after the dash):
//   "Failed to convert path to CString: nul byte found in provided data at
//    position: {n}" — the path holds a zero byte (InvalidArgument);
//   "Failed to create RocksDB directory: `Os { code, kind, message }`." (the
//    errno's code);
//   "the directory holds RocksDB files ({names}) but no CURRENT file: it
//    looks like a damaged database; nothing was changed. ..." — with
//    create_if_missing, refused before RocksDB writes anything (Corruption);
//   RocksDB's text (the status's code; Locked when a writable open found the
//    database's lock held by another user), followed, when the database does
//    not exist and may not be created, by a line of its own: "To create a new
//    database, set "create_db": true in the storage's volume settings."
//    (NotFound).
KResult<Db> open_db(const std::filesystem::path& path, const DbOpenOptions& options);

// Deletes the database at `path` with the options of `db` (environment and
// logger), its write-ahead log marker included; a lost+found/ folder is kept
// (and the directory with it). The database must be closed. Fails with RocksDB's error, or with
// "IO error: the database is still there after destroying it: {CURRENT}"
// when its CURRENT file survived.
rocksdb::Status destroy_db(const std::filesystem::path& path, const rocksdb::Options& options);

// Formats as `RocksDB { path: "<quoted path>" }`, lazily (for trace lines).
struct DbDescription {
  const std::filesystem::path& path;
};

}  // namespace kavex::rocksdb_backend

template <>
struct fmt::formatter<kavex::rocksdb_backend::DbDescription> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kavex::rocksdb_backend::DbDescription& d, Ctx& ctx) const;
};

#include "core/text.h"

template <typename Ctx>
auto fmt::formatter<kavex::rocksdb_backend::DbDescription>::format(const kavex::rocksdb_backend::DbDescription& d,
                                                                   Ctx& ctx) const {
  return fmt::format_to(ctx.out(), "RocksDB {{ path: {} }}", kavex::quoted_form(d.path.native()));
}

#endif  // KAVEX_ROCKSDB_BACKEND_DB_H_
