/*
 * Runs inspect, checkpoint and compact over the databases of the configured storages and gives the
 * results as JSON. The offline commands share one path: database_files loads the volume and checks
 * the directory settings, database_place turns a storage's settings into a path, and the plug-in's
 * DatabaseFiles does the work there. The online checkpoint bypasses that path and asks each
 * running storage's probe for a copy. KTRY hands the first error straight back, so a command that
 * fails part way returns no partial result, while what its earlier steps wrote on disk stays.
 */
#include "tool/local/database_files.h"

#include "core/text.h"
#include "tool/wire/forms.h"

namespace kavex::tool {
namespace {

// A storage name used as a directory name must be one plain path component,
// so that a configuration cannot direct the copy outside DIR.
KResult<void> check_directory_name(std::string_view name) {
  // With DIR "/backup", a storage named "../x" would otherwise be copied to "/backup/../x", which
  // is "/x".
  if (!is_plain_name(name)) {
    return KERROR("Storage name {} cannot be used as a directory name", quoted_form(name));
  }
  return ok_result();
}

// The lossy form of a key that is not UTF-8 can differ from the stored bytes, and two such keys
// may look alike under "key", so "key_hex" then carries the exact bytes.
nlohmann::json describe_record(std::string_view storage, const rocksdb_backend::InspectedRecord& record) {
  nlohmann::json out = {{"storage", std::string(storage)}, {"key", utf8_lossy(record.key)}};
  if (!is_valid_utf8(record.key)) out["key_hex"] = hex_encode(record.key);
  if (!record.info.ok()) {
    out["record_hex"] = hex_encode(record.record);
    out["error"] = error_text(record.info.error());
    return out;
  }
  out["timestamp"] = timestamp_to_json(record.info->timestamp);
  out["deleted"] = record.info->deleted;
  out["encoding"] = encoding_to_json(record.info->encoding);
  // A default-built json value is null, which keeps "no payload" apart from a payload of 0 bytes.
  out["payload_bytes"] = record.payload_bytes ? nlohmann::json(*record.payload_bytes) : nlohmann::json();
  if (record.payload_error) out["payload_error"] = *record.payload_error;
  return out;
}

}  // namespace

// The offline commands get their files here before they ask for a path, so check_dirs has passed
// for the whole configuration before the first database is touched.
KResult<const rocksdb_backend::DatabaseFiles*> database_files(HostSession& session) {
  StorageManager* manager = KTRY(session.volume());
  const auto* files = rocksdb_backend::database_files(manager->volume());
  if (files == nullptr) {
    return KERROR("The plug-in {} gives no access to its database files", quoted_form(session.plugin_path().string()));
  }
  KTRY(session.check_dirs(*files));
  return files;
}

KResult<rocksdb_backend::DatabasePlace> database_place(const rocksdb_backend::DatabaseFiles& files,
                                                      const StorageConfig& storage) {
  auto place = files.database_place(storage.volume_cfg);
  // Only volume_cfg is handed to the plug-in, not the storage's name, so the name is put in front
  // of the error here.
  if (!place.ok()) return KERROR("Storage {}: {}", quoted_form(storage.name), place.error().message());
  return place;
}

KResult<nlohmann::json> run_inspect(HostSession& session) {
  const auto* files = KTRY(database_files(session));
  const HostConfig* config = KTRY(session.config());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& storage : config->storages) {
    const auto place = KTRY(database_place(*files, storage));
    KTRY(files->inspect(storage.name, place.path, [&](const rocksdb_backend::InspectedRecord& record) {
      out.push_back(describe_record(storage.name, record));
    }));
  }
  return out;
}

KResult<void> prepare_checkpoint_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // This follows symbolic links, so a link to an empty directory is taken. A missing path does not
  // throw here: it counts as not existing and goes on to create_directories.
  const auto status = std::filesystem::status(dir, ec);
  if (std::filesystem::exists(status)) {
    if (!std::filesystem::is_directory(status)) {
      return KERROR("{} is not a directory", quoted_form(dir.string())).with_code(ErrorCode::InvalidArgument);
    }
    // A directory that cannot be listed is refused like a full one, since nothing shows that it is
    // empty.
    if (!std::filesystem::is_empty(dir, ec) || ec) {
      return KERROR("The checkpoint directory {} exists and is not empty; give a new or empty directory",
                    quoted_form(dir.string()))
          .with_code(ErrorCode::InvalidArgument);
    }
    return ok_result();
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return KERROR("Failed to create directory {}: {}", quoted_form(dir.string()), ec.message());
  return ok_result();
}

KResult<nlohmann::json> run_online_checkpoint(const StorageManager& manager, const std::filesystem::path& dir) {
  // A relative path would be resolved against the working directory of the service's process, not
  // the caller's.
  if (!dir.is_absolute()) {
    return KERROR("The checkpoint directory {} is not an absolute path", quoted_form(dir.string()))
        .with_code(ErrorCode::InvalidArgument);
  }
  // All names are checked before the directory is made, so a bad name leaves nothing behind on
  // disk.
  for (const auto& managed : manager.storages()) KTRY(check_directory_name(managed.name));
  KTRY(prepare_checkpoint_dir(dir));
  nlohmann::json copies = nlohmann::json::object();
  for (const auto& managed : manager.storages()) {
    const auto* probe = rocksdb_backend::storage_probe(*managed.storage);
    // Copies made earlier in the loop stay in `dir`, so the next run needs a new or emptied
    // directory.
    if (probe == nullptr) return KERROR("Storage {} cannot make a checkpoint while it runs", quoted_form(managed.name));
    const auto target = dir / managed.name;
    KTRY(probe->checkpoint(target));
    copies[managed.name] = target.string();
  }
  return nlohmann::json{{"checkpoint", dir.string()}, {"storages", std::move(copies)}};
}

KResult<nlohmann::json> run_checkpoint(HostSession& session, const std::filesystem::path& dir) {
  const auto* files = KTRY(database_files(session));
  const HostConfig* config = KTRY(session.config());
  for (const auto& storage : config->storages) KTRY(check_directory_name(storage.name));
  KTRY(prepare_checkpoint_dir(dir));
  nlohmann::json copies = nlohmann::json::object();
  for (const auto& storage : config->storages) {
    const auto place = KTRY(database_place(*files, storage));
    // Asked after the place is known, so that the error can name the path.
    if (session.storages_open()) {
      return KERROR("Database {} is in use by this session's storage {}; make the checkpoint outside it",
                    quoted_form(place.path.string()), quoted_form(storage.name));
    }
    const auto target = dir / storage.name;
    KTRY(files->checkpoint(place.path, place.read_only, target));
    copies[storage.name] = target.string();
  }
  return nlohmann::json{{"checkpoint", dir.string()}, {"storages", std::move(copies)}};
}

KResult<nlohmann::json> run_compact(HostSession& session) {
  const auto* files = KTRY(database_files(session));
  const HostConfig* config = KTRY(session.config());
  nlohmann::json compacted = nlohmann::json::object();
  for (const auto& storage : config->storages) {
    const auto place = KTRY(database_place(*files, storage));
    const auto& path = place.path;
    if (session.storages_open()) {
      return KERROR("Database {} is in use by this session's storage {}; compact it outside the session",
                    quoted_form(path.string()), quoted_form(storage.name));
    }
    // Compaction rewrites table files, so a read-only storage is passed over. It still gets an
    // entry, which keeps every configured storage visible in the result.
    if (place.read_only) {
      compacted[storage.name] = {{"path", path.string()}, {"skipped", "read-only"}};
      continue;
    }
    // A storage that never opened has nothing to compact (and opening it
    // here would leave a directory behind).
    std::error_code ec;
    // RocksDB keeps a file named CURRENT in each database directory, so its absence means that no
    // database was created there. A failed lookup also gives false and is reported as "no
    // database".
    if (!std::filesystem::exists(path / "CURRENT", ec)) {
      compacted[storage.name] = {{"path", path.string()}, {"skipped", "no database"}};
      continue;
    }
    const auto done = KTRY(files->compact(path));
    compacted[storage.name] = {
        {"path", path.string()}, {"files_before", done.files_before}, {"files_after", done.files_after}};
  }
  return nlohmann::json{{"compacted", std::move(compacted)}};
}

}  // namespace kavex::tool
