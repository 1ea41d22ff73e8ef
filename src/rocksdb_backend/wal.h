// A database's write-ahead logs as open_db sees them before RocksDB opens
// the database: what each log holds, read by its framing and checksums the
// way RocksDB's recovery reads it; copies of damaged logs kept aside in
// lost+found/; and the marker that names the log a writable session writes
// into, so that a log removed after a crash is noticed.
//
// RocksDB's own WAL tracking (the manifest records each log that is no longer
// written into, with its size) does not know the log a session is writing
// into: the marker covers that one.
//
// Thread-safety: the functions may run concurrently for distinct
// directories; WalMarker is safe for concurrent use.
#ifndef KAVEX_ROCKSDB_BACKEND_WAL_H_
#define KAVEX_ROCKSDB_BACKEND_WAL_H_

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rocksdb/env.h>
#include <rocksdb/listener.h>

#include "core/kresult.h"

namespace kavex::rocksdb_backend {

// The folder of a database directory where damaged logs are copied.
inline constexpr std::string_view kLostAndFound = "lost+found";
// The marker file of a database directory (see WalMarker).
inline constexpr std::string_view kWalMarkerName = "KAVEX-WAL";

// What one write-ahead log holds.
struct WalContents {
  std::string name;  // "000014.log"
  uint64_t number = 0;
  uint64_t size = 0;
  // The writes (RocksDB write batches) read whole before the first damage
  // (all of them when there is none), the records they hold (puts and
  // deletes), and where the last of them ends.
  uint64_t writes = 0;
  uint64_t records = 0;
  uint64_t kept_bytes = 0;
  // Where the first part that does not read starts, and what is wrong there
  // ("checksum mismatch", "record cut short at the end of the log", ...).
  std::optional<uint64_t> damage_at;
  std::string damage;
  // The damage is a write the log ends inside of: one that was never
  // finished (a crash during the write), or a log cut short.
  bool unfinished = false;
  // The writes found whole after the damage (reading on at the next record
  // whose checksum holds), and their records: recovery drops them with the
  // rest of the log. Writes the damage itself destroyed are not counted.
  uint64_t writes_after = 0;
  uint64_t records_after = 0;

  bool damaged() const { return damage_at.has_value(); }
  // Bytes recovery drops: everything after the last write it keeps.
  uint64_t dropped_bytes() const { return size - kept_bytes; }
};

// Reads every write-ahead log file of the database directory `dir`
// (NNNNNN.log), in the order of their numbers. Fails with "could not read
// the write-ahead log {name}: {RocksDB's status}" (the status's code).
KResult<std::vector<WalContents>> read_wal_files(rocksdb::Env& env, const std::filesystem::path& dir);

// Copies the log `name` of the database directory `dir` into
// `dir`/lost+found/ (created when missing) as "{number}-{UTC time}.log"
// (with "-2", "-3" ... when that name is taken), synced; gives the copy's
// path. Nothing else in `dir` changes. Fails with "could not keep a copy of
// the write-ahead log {name} in {quoted folder}: {status}" (the status's
// code); a partial copy is removed.
KResult<std::filesystem::path> copy_to_lost_and_found(rocksdb::Env& env, const std::filesystem::path& dir,
                                                      const WalContents& log);

// The marker of a writable session: the file KAVEX-WAL in the database
// directory holds the name of the log the session writes into. It is
// written once the database is open, rewritten after each flush that moved
// the writes into a newer log, and removed by a close that left no record
// in any log. When the database is next opened and the marker names log N,
// some log numbered N or above must be there: a session that did not close
// cleanly wrote into it.
class WalMarker final : public rocksdb::EventListener {
 public:
  WalMarker(rocksdb::Env& env, std::filesystem::path dir) : env_(&env), dir_(std::move(dir)) {}

  // The log number the marker of `dir` names; nullopt without a marker (or
  // one that does not read).
  static std::optional<uint64_t> read(rocksdb::Env& env, const std::filesystem::path& dir);

  // Writes the marker for the log `db` writes into now, unless it already
  // names that one. Logs at warn level when the marker cannot be written.
  void update(rocksdb::DB& db);
  // After a close: removes the marker when no log of the directory holds a
  // record (they were all flushed), otherwise leaves it.
  void clear_if_flushed();

  void OnFlushCompleted(rocksdb::DB* db, const rocksdb::FlushJobInfo& info) override;
  const char* Name() const override { return "KavexWalMarker"; }

 private:
  rocksdb::Env* env_;
  const std::filesystem::path dir_;
  std::mutex mutex_;
  uint64_t written_ = 0;  // guarded by mutex_; 0: none written
};

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_WAL_H_
