// The volume-specific settings of a RocksDB storage ("dir", "create_db",
// "read_only", "on_closure", "sync", "accept_wal_loss") and the rule that turns "dir" into the
// database's path. The plug-in's storages and the host tool read them here
// only.
//
// Thread-safety: pure functions and plain values; thread-compatible.
#ifndef KAVEX_ROCKSDB_BACKEND_SETTINGS_H_
#define KAVEX_ROCKSDB_BACKEND_SETTINGS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kresult.h"

namespace kavex::rocksdb_backend {

enum class OnClosure { DestroyDb, DoNothing };

struct Settings {
  bool read_only = false;
  OnClosure on_closure = OnClosure::DoNothing;
  std::filesystem::path path;
  bool create_db = false;
  bool sync = false;
  // Open the database even when a write-ahead log that held writes is
  // missing or cut short, losing those writes.
  bool accept_wal_loss = false;
};

// The settings the storage understands, in the order they are documented.
inline constexpr std::string_view kSettingNames[] = {"dir",  "create_db",      "read_only", "on_closure",
                                                     "sync", "accept_wal_loss"};

// The database path of a storage whose "dir" is `dir`: `root` joined with
// it by the platform's path join (an absolute `dir` replaces the root, a
// relative one, several components included, goes under it). Lexical only:
// nothing on disk is looked at.
std::filesystem::path database_path(const std::filesystem::path& root, std::string_view dir);

// The settings of `volume_cfg`, checked in a fixed order so the first failing
// check decides the message:
//   "rocksdb backed storages need volume-specific configurations" (not an
//     object), then the checks of "read_only", "on_closure", "dir",
//     "create_db", "sync" and "accept_wal_loss", each failing with
//   "Optional property `{key}` of rocksdb storage configurations must be a
//     boolean", the on_closure text or "Required property `dir` for File
//     System Storage must be a string".
// Members with other keys are ignored here (see unknown_settings).
[[nodiscard]] KResult<Settings> read_settings(const std::filesystem::path& root, const nlohmann::json& volume_cfg);

// One member of a volume configuration that the storage does not know.
struct UnknownSetting {
  std::string key;
  // The known setting closest to `key`, when one is close enough to be a
  // likely misspelling.
  std::optional<std::string_view> suggestion;

  // "unknown setting `create-db` (did you mean `create_db`?)", or without
  // the parenthesis when there is no suggestion.
  std::string describe() const;
};

// The members of `volume_cfg` (an object; otherwise none) that are neither a
// known setting nor the volume id ("id"), in key order.
std::vector<UnknownSetting> unknown_settings(const nlohmann::json& volume_cfg);

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_SETTINGS_H_
