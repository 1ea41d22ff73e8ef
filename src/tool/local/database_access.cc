/*
 * Works on a storage's RocksDB directory directly: lists its records, copies it, or shrinks its
 * files. The three operations open it through open_database, which first probes the LOCK file with
 * check_not_in_use and lock_holder and then accepts only an existing database. An opened Db lives
 * for one call, or for one round of compact_database, and an iterator or checkpoint built on it is
 * declared after it so that it is destroyed first. inspect_database walks the data-info column
 * family and looks up each payload under the same key in the default one.
 */
#include "tool/local/database_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/utilities/checkpoint.h>

#include "core/text.h"
#include "datainfo/datainfo.h"
#include "rocksdb_backend/db.h"
#include "tool/wire/render.h"

namespace kavex::tool {
namespace {

using rocksdb_backend::Db;
using rocksdb_backend::kDataInfoCf;
using rocksdb_backend::kDefaultCf;

std::string display(const std::filesystem::path& path) { return quoted_form(path.string()); }

// The database at `db_path`, opened as the plug-in opens it (same column
// families and options, RocksDB's log through ours); an existing one only.
KResult<Db> open_database(const std::filesystem::path& db_path, bool read_only) {
  // The probe must come first: RocksDB takes no lock for a read-only open, so that open would not
  // notice another process. For a writable open the answer can be out of date by the next line,
  // which is why a lock error from the open itself is translated below.
  KTRY(check_not_in_use(db_path));
  auto open = rocksdb_backend::open_db(db_path, {.create_if_missing = false,
                                                 .read_only = read_only,
                                                 .error_if_wal_file_exists = false});
  // RocksDB's text carries the file name "LOCK" and a lower-case "lock" in its wording; both must
  // be present, and any other open error is returned unchanged.
  if (!open.ok() && open.error().message().find("LOCK") != std::string::npos &&
      open.error().message().find("lock") != std::string::npos) {
    return KERROR("Database {} is in use by a running storage; stop the service that holds it first",
                  display(db_path));
  }
  return open;
}

// A record that does not decode still yields an object, so one damaged entry does not end the
// listing. key_hex keeps the exact bytes that the lossy text form of a non-UTF-8 key would lose.
nlohmann::json describe_record(std::string_view storage, std::string_view key, std::string_view record,
                               rocksdb::DB& db, rocksdb::ColumnFamilyHandle* payloads) {
  nlohmann::json out = {{"storage", std::string(storage)}, {"key", utf8_lossy(key)}};
  if (!is_valid_utf8(key)) out["key_hex"] = hex_encode(key);
  auto info = decode_data_info(record);
  if (!info.ok()) {
    out["record_hex"] = hex_encode(record);
    out["error"] = error_text(info.error());
    return out;
  }
  out["timestamp"] = timestamp_to_json(info->timestamp);
  out["deleted"] = info->deleted;
  out["encoding"] = encoding_to_json(info->encoding);
  rocksdb::PinnableSlice payload;
  // Read only for its size; PinnableSlice lets RocksDB pin the value where it can instead of
  // copying it. Not found gives a plain null, while any other failure adds payload_error, so the
  // two can be told apart.
  const auto status = db.Get(rocksdb::ReadOptions(), payloads, rocksdb::Slice(key.data(), key.size()), &payload);
  if (status.ok()) {
    out["payload_bytes"] = payload.size();
  } else if (status.IsNotFound()) {
    out["payload_bytes"] = nullptr;
  } else {
    out["payload_bytes"] = nullptr;
    out["payload_error"] = status.ToString();
  }
  return out;
}

}  // namespace

// POSIX record locks belong to a process: the probe does not report a lock held by this one, and
// closing any descriptor of the file drops such a lock. Call it before this process opens the
// database, not while it is open.
std::optional<pid_t> lock_holder(const std::filesystem::path& db_path) {
  const std::string lock_path = (db_path / "LOCK").string();
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // no lock file: nobody has the database open
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_GETLK acquires nothing. It asks whether a write lock on the whole file (start and length 0)
  // would conflict, then overwrites `probe` with the conflicting lock and its pid, or sets l_type
  // to F_UNLCK when there is none.
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  if (!held) return std::nullopt;
  return probe.l_pid;
}

KResult<void> check_not_in_use(const std::filesystem::path& db_path) {
  if (const auto holder = lock_holder(db_path)) {
    return KERROR("Database {} is in use by another process (pid {}); stop the service that holds it first",
                  display(db_path), *holder);
  }
  return ok_result();
}

KResult<void> inspect_database(std::string_view storage, const std::filesystem::path& db_path,
                               nlohmann::json& out) {
  std::error_code ec;
  // A RocksDB directory has a CURRENT file, so its absence gives a clearer error than a failed
  // open. With `ec` a file system error does not throw and counts as absent.
  if (!std::filesystem::exists(db_path / "CURRENT", ec)) {
    return KERROR("No database for storage {} at {}", quoted_form(storage), display(db_path));
  }
  Db open = KTRY(open_database(db_path, /*read_only=*/true));
  std::unique_ptr<rocksdb::Iterator> it(open.raw().NewIterator(rocksdb::ReadOptions(), open.cf(kDataInfoCf)));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    out.push_back(describe_record(storage, it->key().ToStringView(), it->value().ToStringView(), open.raw(),
                                  open.cf(kDefaultCf)));
  }
  // Valid() turns false both at the end and on a read error; without this check a broken database
  // would look like a short one. Objects appended before the error stay in `out`.
  if (!it->status().ok()) {
    return KERROR("Failed to read database {}: {}", display(db_path), it->status().ToString());
  }
  return ok_result();
}

KResult<void> checkpoint_database(const std::filesystem::path& db_path, bool read_only,
                                  const std::filesystem::path& target) {
  Db open = KTRY(open_database(db_path, read_only));
  // A database opened read-only cannot be flushed, so this step is for writable ones alone.
  if (!read_only) {
    const auto status = open.raw().Flush(rocksdb::FlushOptions(), open.handles());
    if (!status.ok()) return KERROR("Failed to flush database {}: {}", display(db_path), status.ToString());
  }
  rocksdb::Checkpoint* raw = nullptr;
  auto status = rocksdb::Checkpoint::Create(&open.raw(), &raw);
  // Takes ownership before the status is looked at; `raw` is still null if Create failed, which
  // unique_ptr accepts.
  std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  if (status.ok()) status = checkpoint->CreateCheckpoint(target.string(), /*log_size_for_flush=*/0);
  if (!status.ok()) {
    return KERROR("Failed to create a checkpoint of {} in {}: {}", display(db_path), display(target),
                  status.ToString());
  }
  return ok_result();
}

namespace {

// Upper bound on the open, compact and close rounds; compact_database stops earlier once a round
// no longer lowers the file count.
constexpr int kCompactRounds = 4;

// Counts direct entries of whatever kind. An error ends the loop without throwing, so a missing
// directory gives 0.
size_t files_in(const std::filesystem::path& dir) {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace

KResult<nlohmann::json> compact_database(const std::filesystem::path& db_path) {
  const size_t before = files_in(db_path);
  // One session's compaction merges the tables, but RocksDB deletes only part
  // of the files it leaves unused before the database closes (measured: 400
  // tables, then 176, then 2): sessions are repeated while the count falls.
  size_t after = before;
  for (int round = 0; round < kCompactRounds; ++round) {
    Db open = KTRY(open_database(db_path, /*read_only=*/false));
    auto status = open.raw().Flush(rocksdb::FlushOptions(), open.handles());
    rocksdb::CompactRangeOptions options;
    // Rewrites the bottommost level too, but skips files that this same compaction has just
    // produced.
    options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForceOptimized;
    for (rocksdb::ColumnFamilyHandle* cf : open.handles()) {
      if (status.ok()) status = open.raw().CompactRange(options, cf, nullptr, nullptr);
    }
    // Closed explicitly so that a failure is reported and the files removed at close are gone
    // before the count below.
    if (status.ok()) status = open.close();
    if (!status.ok()) return KERROR("Failed to compact database {}: {}", display(db_path), status.ToString());
    const size_t now = files_in(db_path);
    // With counts of 410 before and 180, 9 and 9 after the rounds, the third round ends the loop,
    // as 9 is not below 9. If the first round does not lower the count, there is no second.
    if (now >= after) break;
    after = now;
  }
  return nlohmann::json{{"path", db_path.string()}, {"files_before", before}, {"files_after", files_in(db_path)}};
}

}  // namespace kavex::tool
