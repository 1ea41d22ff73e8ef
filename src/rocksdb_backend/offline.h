// The one door from a host tool to a storage's database files, for the
// operator commands that look below the storage interface: inspect (every
// data-info record), checkpoint (a consistent copy that opens read-only),
// compact (table files merged), and the questions asked before them: where
// a storage's database lies, whether it is read-only, and which process
// holds it. Beside it, the probe of a running storage: whether it refuses
// writes it was configured to take, and the figures of its database that an
// operator watches, and an online checkpoint.
//
// The door is part of the plug-in's volume: the volume that create_volume
// returns implements DatabaseFiles, and database_files() finds it, so that
// the host runs the code of the plug-in it loaded and links no storage code
// (nor RocksDB) of its own. Everything here is inline or pure virtual for
// that reason. Nothing here opens a database that a running storage holds:
// a database whose LOCK another process holds is reported as in use before
// anything is opened.
//
// Thread-safety: the volume's methods share no state; concurrent calls on
// distinct databases are safe. A StorageProbe is safe for concurrent use.
#ifndef KAVEX_ROCKSDB_BACKEND_OFFLINE_H_
#define KAVEX_ROCKSDB_BACKEND_OFFLINE_H_

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "datainfo/datainfo.h"
#include "host/interface.h"

namespace kavex::rocksdb_backend {

// Where a storage's database lies and how the storage opens it.
struct DatabasePlace {
  std::filesystem::path path;
  bool read_only = false;
};

// One record of a database's data-info column family.
struct InspectedRecord {
  std::string key;                           // the storage key, as stored
  std::string record;                        // the record's bytes
  KResult<DataInfo> info;                    // the record decoded, or why it does not decode
  std::optional<size_t> payload_bytes;       // the payload's size; nullopt when there is none
  std::optional<std::string> payload_error;  // why the payload could not be read
};

// The file counts of a compaction.
struct Compaction {
  size_t files_before = 0;
  size_t files_after = 0;
};

class DatabaseFiles {
 public:
  virtual ~DatabaseFiles() = default;

  // The database path of a storage whose "dir" is `dir`, by the rule the
  // storages use (see settings.h's database_path under the volume's root).
  virtual std::filesystem::path database_path(std::string_view dir) const = 0;
  // The place of a storage with `volume_cfg`, read as the storage reads it.
  // Fails as read_settings (settings.h).
  virtual KResult<DatabasePlace> database_place(const nlohmann::json& volume_cfg) const = 0;

  // The process that holds the database's lock, or nullopt when none does
  // (also when the database or its lock file does not exist). REQUIRES: this
  // process does not hold the database open: the probe opens and closes the
  // lock file, and a close drops every fcntl lock the process holds on it
  // (and this process's own lock is never reported).
  virtual std::optional<pid_t> lock_holder(const std::filesystem::path& db_path) const = 0;
  // Fails with "Database {} is in use by another process (pid {}); stop the
  // service that holds it first" when another process holds the lock.
  // REQUIRES: as lock_holder.
  virtual KResult<void> check_not_in_use(const std::filesystem::path& db_path) const = 0;

  // Calls `each` with every data-info record of the database, in key order,
  // opened read-only (nothing is written). Fails with "No database for
  // storage {storage} at {}" when the directory holds none, the in-use error,
  // "Database {} is in use by a running storage; stop the service that holds
  // it first", the open error, or "Failed to read database {}: {}".
  virtual KResult<void> inspect(std::string_view storage, const std::filesystem::path& db_path,
                                const std::function<void(const InspectedRecord&)>& each) const = 0;
  // Flushes both column families and writes a checkpoint of the database to
  // `target` (which must not exist yet). A read-only database is opened
  // read-only and copied without the flush. Fails as inspect's open, or
  // with "Failed to flush database {}: {}" or "Failed to create a checkpoint
  // of {} in {}: {}".
  virtual KResult<void> checkpoint(const std::filesystem::path& db_path, bool read_only,
                                   const std::filesystem::path& target) const = 0;
  // Compacts every column family of the database in full (flushed first),
  // in sessions repeated while the count of files in its directory falls
  // (at most four), so that files no longer used are deleted too. Fails as
  // inspect's open, or with "Failed to compact database {}: {}".
  virtual KResult<Compaction> compact(const std::filesystem::path& db_path) const = 0;
};

// The figures of a running storage's database: RocksDB's own, summed over
// its column families, and its garbage collection's since it opened.
struct StorageFigures {
  uint64_t memtable_bytes = 0;            // "rocksdb.cur-size-all-mem-tables"
  uint64_t live_sst_files = 0;            // table files of the current version
  uint64_t live_sst_bytes = 0;            // their bytes
  uint64_t pending_compaction_bytes = 0;  // "rocksdb.estimate-pending-compaction-bytes"
  uint64_t write_stalls = 0;              // writes slowed down or stopped ("io_stalls" of "rocksdb.cfstats")
  bool writes_stopped = false;            // "rocksdb.is-write-stopped"
  uint64_t collection_passes = 0;
  uint64_t markers_removed = 0;
};

class StorageProbe {
 public:
  virtual ~StorageProbe() = default;
  // Why the storage refuses writes although it was configured to take them
  // (its database could only be opened read-only, the disk being full), or
  // nullopt when it does not.
  virtual std::optional<std::string> write_refusal() const = 0;
  // The figures of its database; nullopt once it is closed. Waits for the
  // storage's mutex (a write batch, a step of the garbage collection).
  virtual std::optional<StorageFigures> figures() const = 0;
  // Writes a checkpoint of the running storage's database to `target`
  // (which must not exist yet) as DatabaseFiles::checkpoint does, without
  // closing it: under the storage's mutex, so that every write batch is in
  // the copy whole or not at all, flushed first unless the storage is
  // read-only. Waits for the mutex (a write batch, a step of the garbage
  // collection); writes wait for the checkpoint (hard links: milliseconds).
  // Fails with "Storage {} is closed" once it is, or as
  // DatabaseFiles::checkpoint's flush and checkpoint.
  virtual KResult<void> checkpoint(const std::filesystem::path& target) const = 0;
};

// The probe of `storage`: non-null when it is a storage of this plug-in.
inline const StorageProbe* storage_probe(const Storage& storage) {
  return dynamic_cast<const StorageProbe*>(&storage);
}

// The door of `volume`: non-null when it is this plug-in's volume.
inline const DatabaseFiles* database_files(const Volume& volume) {
  return dynamic_cast<const DatabaseFiles*>(&volume);
}

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_OFFLINE_H_
