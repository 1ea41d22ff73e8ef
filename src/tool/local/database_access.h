// Direct access to a storage's RocksDB database, for the operator commands
// that look below the storage interface: inspect (every data-info record,
// decoded) and checkpoint (a consistent copy that opens read-only).
//
// The database must not be held by a running storage: a database whose
// LOCK file another process holds is reported as in use before anything is
// opened. Inspection opens the database read-only and writes nothing.
//
// Thread-safety: the functions share no state; concurrent calls on distinct
// databases are safe.
#ifndef KAVEX_TOOL_LOCAL_DATABASE_ACCESS_H_
#define KAVEX_TOOL_LOCAL_DATABASE_ACCESS_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/kresult.h"

namespace kavex::tool {

// The process that holds the database's lock, or nullopt when none does
// (also when the database or its lock file does not exist).
std::optional<pid_t> lock_holder(const std::filesystem::path& db_path);

// Fails with "Database {} is in use by another process; stop the service
// that holds it first" when another process holds the database's lock.
KResult<void> check_not_in_use(const std::filesystem::path& db_path);

// Appends to `out` one object per "data_info" record of the database:
// {"storage", "key", ["key_hex",] "timestamp", "deleted", "encoding",
// "payload_bytes"} (payload_bytes null when there is no payload), or, for a
// record that does not decode, {"storage", "key", "record_hex", "error"}.
// Fails with "No database for storage {} at {}" when the directory holds no
// database, the in-use error, or open_db's "Failed to open data-info
// database from {}: {}".
KResult<void> inspect_database(std::string_view storage, const std::filesystem::path& db_path,
                               nlohmann::json& out);

// Flushes both column families and writes a checkpoint of the database to
// `target` (which must not exist yet). A read-only storage's database is
// opened read-only and copied without the flush. Fails with the in-use
// error, open_db's error, "Failed to flush database {}:
// {}" or "Failed to create a checkpoint of {} in {}: {}".
KResult<void> checkpoint_database(const std::filesystem::path& db_path, bool read_only,
                                  const std::filesystem::path& target);

// Compacts every column family of the database in full (flushed first), so
// that its table files are merged into as few as the data needs and files
// no longer used are deleted. Gives {"path", "files_before", "files_after"}:
// the files in the database's directory before and after. Fails with the
// in-use error, open_db's error, or "Failed to compact database {}: {}".
KResult<nlohmann::json> compact_database(const std::filesystem::path& db_path);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_LOCAL_DATABASE_ACCESS_H_
