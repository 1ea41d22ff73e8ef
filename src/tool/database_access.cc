/*
 * Opens a storage's RocksDB database directly from its directory, to list its records as JSON or
 * copy it into a checkpoint. Both operations go through one opening step, which first probes the
 * lock file for a holder in another process and then opens two column families in a fixed order. A
 * listing walks the data-info family and looks up each key's payload in the default family. The
 * handles last for one call and are released when it returns, on error paths too.
 */
#include "tool/database_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/utilities/checkpoint.h>

#include "core/text.h"
#include "datainfo/datainfo.h"
#include "tool/render.h"

namespace kavex::tool {
namespace {

constexpr const char* kDataInfoFamily = "data_info";

// An open database with its "default" and "data_info" handles, closed on
// destruction.
struct OpenDatabase {
  std::unique_ptr<rocksdb::DB> db;
  std::vector<rocksdb::ColumnFamilyHandle*> families;  // owned by db, released below

  // A failed open leaves `db` null, so there is nothing to release. Otherwise the family handles
  // must go before Close, and the statuses are dropped because a destructor cannot report them.
  ~OpenDatabase() {
    if (!db) return;
    for (auto* family : families) db->DestroyColumnFamilyHandle(family).PermitUncheckedError();
    db->Close().PermitUncheckedError();
  }
  rocksdb::ColumnFamilyHandle* payloads() const { return families[0]; }
  rocksdb::ColumnFamilyHandle* data_info() const { return families[1]; }
};

std::string display(const std::filesystem::path& path) { return quoted_form(path.string()); }

KResult<std::unique_ptr<OpenDatabase>> open_database(const std::filesystem::path& db_path, bool read_only) {
  // A read-only open does not take RocksDB's lock, so without this probe it would succeed beside a
  // running writer.
  KTRY(check_not_in_use(db_path));
  rocksdb::Options options;
  // The order here fixes the indexes that payloads() and data_info() use: 0 is the default family,
  // 1 is data_info.
  const std::vector<rocksdb::ColumnFamilyDescriptor> descriptors = {
      {rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions()},
      {kDataInfoFamily, rocksdb::ColumnFamilyOptions()}};
  auto open = std::make_unique<OpenDatabase>();
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status status =
      read_only ? rocksdb::DB::OpenForReadOnly(options, db_path.string(), descriptors, &open->families, &raw,
                                               /*error_if_wal_file_exists=*/false)
                : rocksdb::DB::Open(options, db_path.string(), descriptors, &open->families, &raw);
  if (!status.ok()) {
    // Catches a holder the probe did not report, such as one that took the lock between the probe
    // and this open.
    if (status.IsIOError() && status.ToString().find("lock") != std::string::npos) {
      return KERROR("Database {} is in use by a running storage; stop the service that holds it first",
                    display(db_path));
    }
    return KERROR("Failed to open database {}: {}", display(db_path), status.ToString());
  }
  open->db.reset(raw);
  return open;
}

nlohmann::json describe_record(std::string_view storage, std::string_view key, std::string_view record,
                               rocksdb::DB& db, rocksdb::ColumnFamilyHandle* payloads) {
  nlohmann::json out = {{"storage", std::string(storage)}, {"key", utf8_lossy(key)}};
  // The lossy text can be the same for two different keys, so the exact bytes are added in
  // hexadecimal.
  if (!is_valid_utf8(key)) out["key_hex"] = hex_encode(key);
  auto info = decode_data_info(record);
  // A record that does not decode becomes an entry with its raw bytes and the error, so the
  // listing goes on.
  if (!info.ok()) {
    out["record_hex"] = hex_encode(record);
    out["error"] = info.error().to_string();
    return out;
  }
  out["timestamp"] = timestamp_to_json(info->timestamp);
  out["deleted"] = info->deleted;
  out["encoding"] = encoding_to_json(info->encoding);
  rocksdb::PinnableSlice payload;
  const auto status = db.Get(rocksdb::ReadOptions(), payloads, rocksdb::Slice(key.data(), key.size()), &payload);
  if (status.ok()) {
    out["payload_bytes"] = payload.size();
  } else if (status.IsNotFound()) {
    // Null means no payload is stored under the key, which differs from 0, an empty payload; a
    // failed read also adds payload_error.
    out["payload_bytes"] = nullptr;
  } else {
    out["payload_bytes"] = nullptr;
    out["payload_error"] = status.ToString();
  }
  return out;
}

}  // namespace

KResult<void> check_not_in_use(const std::filesystem::path& db_path) {
  const std::string lock_path = (db_path / "LOCK").string();
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ok_result();  // no lock file: nobody has the database open
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_GETLK takes no lock: it overwrites `probe` with a conflicting lock, whose owner is then in
  // l_pid, or sets l_type to F_UNLCK when there is none.
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  if (held) {
    return KERROR("Database {} is in use by another process (pid {}); stop the service that holds it first",
                  display(db_path), probe.l_pid);
  }
  return ok_result();
}

KResult<void> inspect_database(std::string_view storage, const std::filesystem::path& db_path,
                               nlohmann::json& out) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path / "CURRENT", ec)) {
    return KERROR("No database for storage {} at {}", quoted_form(storage), display(db_path));
  }
  auto open = KTRY(open_database(db_path, /*read_only=*/true));
  // Declared after `open`, so the iterator is destroyed before the database closes.
  std::unique_ptr<rocksdb::Iterator> it(open->db->NewIterator(rocksdb::ReadOptions(), open->data_info()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    out.push_back(describe_record(storage, it->key().ToStringView(), it->value().ToStringView(), *open->db,
                                  open->payloads()));
  }
  // Valid() turns false on a read error as well as at the end, so only the status tells a complete
  // listing from a cut one. Entries already appended stay in `out`.
  if (!it->status().ok()) {
    return KERROR("Failed to read database {}: {}", display(db_path), it->status().ToString());
  }
  return ok_result();
}

KResult<void> checkpoint_database(const std::filesystem::path& db_path, bool read_only,
                                  const std::filesystem::path& target) {
  auto open = KTRY(open_database(db_path, read_only));
  // A read-only database cannot be flushed, so this step is for writable opens only.
  if (!read_only) {
    const auto status = open->db->Flush(rocksdb::FlushOptions(), open->families);
    if (!status.ok()) return KERROR("Failed to flush database {}: {}", display(db_path), status.ToString());
  }
  rocksdb::Checkpoint* raw = nullptr;
  auto status = rocksdb::Checkpoint::Create(open->db.get(), &raw);
  // Takes ownership before the status is looked at; `raw` is still null if Create failed, and the
  // next line then skips the call.
  std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  if (status.ok()) status = checkpoint->CreateCheckpoint(target.string(), /*log_size_for_flush=*/0);
  if (!status.ok()) {
    return KERROR("Failed to create a checkpoint of {} in {}: {}", display(db_path), display(target),
                  status.ToString());
  }
  return ok_result();
}

}  // namespace kavex::tool
