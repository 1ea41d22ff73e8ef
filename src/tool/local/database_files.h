// The operator commands on the configured storages' database files, run
// through the loaded plug-in's door (rocksdb_backend/offline.h) while no
// storage of this session holds them: inspect, checkpoint and compact, and
// the database questions the routing of the other commands asks; and the
// checkpoint of the storages a service runs, while they run.
//
// Thread-safety: as the HostSession they run on (one command at a time).
#ifndef KAVEX_TOOL_LOCAL_DATABASE_FILES_H_
#define KAVEX_TOOL_LOCAL_DATABASE_FILES_H_

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "rocksdb_backend/offline.h"
#include "tool/local/host_session.h"
#include "tool/local/storage_manager.h"

namespace kavex::tool {

// The loaded volume's door to its database files (loading the plug-in
// first), once the configured "dir" settings pass HostSession::check_dirs.
// Fails as HostSession::volume and check_dirs, or with "The plug-in {} gives
// no access to its database files" for a volume without it.
KResult<const rocksdb_backend::DatabaseFiles*> database_files(HostSession& session);

// The place of `storage`'s database, read by the plug-in. Fails with
// "Storage {}: {}" and the settings' error.
KResult<rocksdb_backend::DatabasePlace> database_place(const rocksdb_backend::DatabaseFiles& files,
                                                      const StorageConfig& storage);

// Every data-info record of every storage, as an array of {"storage", "key",
// ["key_hex",] "timestamp", "deleted", "encoding", "payload_bytes"
// [, "payload_error"]} (payload_bytes null when there is no payload; key_hex
// when the key is not UTF-8), or, for a record that does not decode,
// {"storage", "key", "record_hex", "error"}. Fails as database_place or as
// DatabaseFiles::inspect.
KResult<nlohmann::json> run_inspect(HostSession& session);
// {"checkpoint": DIR, "storages": {"<name>": "<path>"}}: one checkpoint per
// storage in DIR/<name>, DIR made when it does not exist. Fails as
// prepare_checkpoint_dir, with
// "Storage name {} cannot be used as a directory name" for a name that is
// not one plain path component, with "Database {} is in use by this
// session's storage {}; make the checkpoint outside it", or as
// DatabaseFiles::checkpoint.
KResult<nlohmann::json> run_checkpoint(HostSession& session, const std::filesystem::path& dir);
// The same of the storages a running service holds, each while it runs
// (StorageProbe::checkpoint): what `kavex-host checkpoint` does through the
// service. `dir` is a path on the service's machine and must be absolute.
// Fails with "The checkpoint directory {} is not an absolute path" (code
// InvalidArgument), as prepare_checkpoint_dir, with "Storage {} cannot make
// a checkpoint while it runs" for a storage of another plug-in, or as
// StorageProbe::checkpoint.
KResult<nlohmann::json> run_online_checkpoint(const StorageManager& manager, const std::filesystem::path& dir);
// Makes `dir` (and its parents) unless it exists as an empty directory, so
// that a checkpoint never mixes with other files. Fails with "The checkpoint
// directory {} exists and is not empty; give a new or empty directory" or
// "{} is not a directory" (code InvalidArgument), or "Failed to create
// directory {}: {}".
KResult<void> prepare_checkpoint_dir(const std::filesystem::path& dir);
// {"compacted": {"<name>": {"path", "files_before", "files_after"}}}: every
// writable storage's database compacted in full; a read-only storage's is
// left alone ({"path", "skipped": "read-only"}), and so is a storage whose
// database does not exist yet ("skipped": "no database"). Fails with
// "Database {} is in use by this session's storage {}; compact it outside the
// session", or as DatabaseFiles::compact.
KResult<nlohmann::json> run_compact(HostSession& session);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_LOCAL_DATABASE_FILES_H_
