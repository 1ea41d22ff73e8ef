// HostSession: what one run of the tool holds — its configuration, the
// loaded plug-in with its volume, the storages, and the thread pool their
// asynchronous operations run on. Each part is set up on first use, so
// commands that need no storage (keyexpr, datainfo) load nothing, and
// inspect and checkpoint get the volume's root without opening (and so
// locking) any database.
//
// Thread-safety: set-up (config, volume, manager) is not thread-safe and
// happens on the main thread; once the storages are open, the manager may
// be used from any thread (see StorageManager).
#ifndef KAVEX_TOOL_LOCAL_HOST_SESSION_H_
#define KAVEX_TOOL_LOCAL_HOST_SESSION_H_

#include <filesystem>
#include <memory>
#include <optional>

#include "core/kresult.h"
#include "rocksdb_backend/offline.h"
#include "async/runtime.h"
#include "tool/local/host_config.h"
#include "tool/local/storage_manager.h"

namespace kavex::tool {

struct HostOptions {
  std::optional<std::filesystem::path> config_path;  // nullopt: the embedded default
  std::optional<std::filesystem::path> plugin_path;  // overrides the configuration's
};

// The plug-in next to the running executable (the build tree), else where
// an installation puts it relative to the executable (../lib/kavex/ from
// bin/); when neither exists, the path next to the executable.
std::filesystem::path default_plugin_path();

// The volume id a plug-in library serves, from its file name
// "libkbackend_<id>.so"; nullopt for a file named otherwise.
std::optional<std::string> plugin_volume_id(const std::filesystem::path& plugin);

// Checks made before the plug-in is loaded and before any storage opens:
// every storage names the volume id of `plugin` (when its name tells one);
// fails with "Storage {}: volume `id` {} is not the loaded plug-in's {} (from
// {})".
KResult<void> check_volume_ids(const HostConfig& config, const std::filesystem::path& plugin);

class HostSession {
 public:
  explicit HostSession(HostOptions options);
  // Injects a volume instead of loading a plug-in (tests).
  HostSession(HostConfig config, std::unique_ptr<Volume> volume);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Closes the storages, releases the volume, then stops the thread pool.
  ~HostSession();

  // The configuration; fails as load_host_config.
  KResult<const HostConfig*> config();
  // The manager with the volume created but no storage open yet; fails as
  // check_volume_ids, as load_plugin or with the volume's error.
  KResult<StorageManager*> volume();
  // The manager with every configured storage open; fails as check_dirs
  // (for a volume with the database-file door) before any opens, or with
  // the first storage that cannot be created (those opened before stay
  // open).
  KResult<StorageManager*> storages();
  // The configured storages' "dir" settings checked against the volume's
  // root by the path rule of `files`; fails as root() and
  // check_database_dirs (host_config.h).
  KResult<void> check_dirs(const rocksdb_backend::DatabaseFiles& files);
  bool storages_open() const { return storages_open_; }

  // The plug-in library this session loads (or loaded).
  std::filesystem::path plugin_path();

  // The volume's root directory (its status member "root").
  KResult<std::filesystem::path> root();

  Runtime& runtime() { return runtime_; }

 private:
  HostOptions options_;
  std::optional<HostConfig> config_;
  Runtime runtime_{host_runtime_threads()};  // outlives the manager: storage tasks run on it
  std::unique_ptr<StorageManager> manager_;
  bool storages_open_ = false;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_LOCAL_HOST_SESSION_H_
