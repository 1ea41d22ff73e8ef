// The database-file door of RocksdbBackend (see offline.h).
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <rocksdb/db.h>

#include "core/text.h"
#include "rocksdb_backend/backend.h"
#include "rocksdb_backend/db.h"
#include "rocksdb_backend/settings.h"

namespace kavex::rocksdb_backend {
namespace {

// Upper bound on the open-compact-close sessions of one compact() call; it stops sooner once a
// session no longer lowers the file count.
constexpr int kCompactRounds = 4;

std::string display(const std::filesystem::path& path) { return quoted_form(path.string()); }

// Counts the directory's direct entries of whatever kind. An error ends the count instead of
// throwing, so a directory that cannot be opened gives 0.
size_t files_in(const std::filesystem::path& dir) {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace

std::filesystem::path RocksdbBackend::database_path(std::string_view dir) const {
  return rocksdb_backend::database_path(root_, dir);
}

KResult<DatabasePlace> RocksdbBackend::database_place(const nlohmann::json& volume_cfg) const {
  const Settings settings = KTRY(read_settings(root_, volume_cfg));
  return DatabasePlace{settings.path, settings.read_only};
}

// Asks the kernel whether a write lock on the whole file would be refused, without taking one.
// F_GETLK sets l_type to F_UNLCK when nothing conflicts; otherwise it overwrites `probe` with the
// conflicting lock, whose l_pid is the holder. Locks of the calling process itself are not
// reported.
std::optional<pid_t> RocksdbBackend::lock_holder(const std::filesystem::path& db_path) const {
  const std::string lock_path = (db_path / "LOCK").string();
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // no lock file: nobody has the database open
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  if (!held) return std::nullopt;
  return probe.l_pid;
}

KResult<void> RocksdbBackend::check_not_in_use(const std::filesystem::path& db_path) const {
  if (const auto holder = lock_holder(db_path)) {
    return KERROR("Database {} is in use by another process (pid {}); stop the service that holds it first",
                  display(db_path), *holder);
  }
  return ok_result();
}

namespace {

// The database at `db_path`, opened as the storages open it (same column
// families and options, RocksDB's log through ours); an existing one only.
KResult<Db> open_existing(const DatabaseFiles& files, const std::filesystem::path& db_path, bool read_only) {
  // Runs for read-only openings too, so inspect() also refuses a database that another process
  // holds, and the message can name its pid.
  KTRY(files.check_not_in_use(db_path));
  auto open = open_db(db_path, {.create_if_missing = false, .read_only = read_only, .error_if_wal_file_exists = false});
  // Reached when the check above saw no holder but the opening still met a lock, for instance one
  // held within this process, which F_GETLK does not report.
  if (!open.ok() && open.error().code() == ErrorCode::Locked) {
    return KERROR("Database {} is in use by a running storage; stop the service that holds it first",
                  display(db_path));
  }
  return open;
}

}  // namespace

KResult<void> RocksdbBackend::inspect(std::string_view storage, const std::filesystem::path& db_path,
                                      const std::function<void(const InspectedRecord&)>& each) const {
  std::error_code ec;
  // RocksDB keeps a CURRENT file in every database it has created. With `ec` passed, a path that
  // cannot be examined counts as absent instead of throwing.
  if (!std::filesystem::exists(db_path / "CURRENT", ec)) {
    return KERROR("No database for storage {} at {}", quoted_form(storage), display(db_path));
  }
  Db open = KTRY(open_existing(*this, db_path, /*read_only=*/true));
  // Declared after `open`, so it is destroyed first: RocksDB needs its iterators released before
  // the database closes.
  std::unique_ptr<rocksdb::Iterator> it(open.raw().NewIterator(rocksdb::ReadOptions(), open.cf(kDataInfoCf)));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    // Key and value are copied because the iterator's slices are valid only until Next(). A record
    // that does not decode is still passed on, with the error in `info` and no payload look-up.
    InspectedRecord record{.key = it->key().ToString(),
                           .record = it->value().ToString(),
                           .info = decode_data_info(it->value().ToStringView()),
                           .payload_bytes = std::nullopt,
                           .payload_error = std::nullopt};
    if (record.info.ok()) {
      rocksdb::PinnableSlice payload;
      const auto status = open.raw().Get(rocksdb::ReadOptions(), open.cf(kDefaultCf), it->key(), &payload);
      if (status.ok()) {
        // A payload that is not found leaves both payload fields empty, which tells it apart from
        // one that could not be read.
        record.payload_bytes = payload.size();
      } else if (!status.IsNotFound()) {
        record.payload_error = status.ToString();
      }
    }
    each(record);
  }
  // Valid() turns false at the end and on a read error alike; only the status tells them apart.
  // Records before the error have already gone to `each`.
  if (!it->status().ok()) {
    return KERROR("Failed to read database {}: {}", display(db_path), it->status().ToString());
  }
  return ok_result();
}

KResult<void> RocksdbBackend::checkpoint(const std::filesystem::path& db_path, bool read_only,
                                         const std::filesystem::path& target) const {
  Db open = KTRY(open_existing(*this, db_path, read_only));
  // A flush writes to the database, so it is asked for only when the opening allows writes.
  return open.checkpoint(target, /*flush=*/!read_only);
}

KResult<Compaction> RocksdbBackend::compact(const std::filesystem::path& db_path) const {
  const size_t before = files_in(db_path);
  // One session's compaction merges the tables, but RocksDB deletes only part
  // of the files it leaves unused before the database closes (measured: 400
  // tables, then 176, then 2): sessions are repeated while the count falls.
  size_t after = before;
  for (int round = 0; round < kCompactRounds; ++round) {
    Db open = KTRY(open_existing(*this, db_path, /*read_only=*/false));
    // Writes what is still in memory to tables first, so that the compaction covers it. A failure
    // here skips the steps that follow and is reported below.
    auto status = open.raw().Flush(rocksdb::FlushOptions(), open.handles());
    rocksdb::CompactRangeOptions options;
    options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForceOptimized;
    for (rocksdb::ColumnFamilyHandle* cf : open.handles()) {
      if (status.ok()) status = open.raw().CompactRange(options, cf, nullptr, nullptr);
    }
    // Closed before counting, since files left unused may go only at the close.
    if (status.ok()) status = open.close();
    if (!status.ok()) return KERROR("Failed to compact database {}: {}", display(db_path), status.ToString());
    const size_t now = files_in(db_path);
    // With counts of 400, 176, 2 and 2, the third session brings no drop and ends the loop before
    // the fourth.
    if (now >= after) break;
    after = now;
  }
  return Compaction{.files_before = before, .files_after = files_in(db_path)};
}

}  // namespace kavex::rocksdb_backend
