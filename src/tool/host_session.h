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
#ifndef KAVEX_TOOL_HOST_SESSION_H_
#define KAVEX_TOOL_HOST_SESSION_H_

#include <filesystem>
#include <memory>
#include <optional>

#include "core/kresult.h"
#include "tool/host_config.h"
#include "tool/storage_manager.h"

namespace kavex::tool {

struct HostOptions {
  std::optional<std::filesystem::path> config_path;  // nullopt: the embedded default
  std::optional<std::filesystem::path> plugin_path;  // overrides the configuration's
};

// The plug-in next to the running executable.
std::filesystem::path default_plugin_path();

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
  // load_plugin or with the volume's error.
  KResult<StorageManager*> volume();
  // The manager with every configured storage open; fails with the first
  // storage that cannot be created (those opened before stay open).
  KResult<StorageManager*> storages();
  bool storages_open() const { return storages_open_; }

  // The volume's root directory (its status member "root").
  KResult<std::filesystem::path> root();

  Runtime& runtime() { return runtime_; }

 private:
  HostOptions options_;
  std::optional<HostConfig> config_;
  Runtime runtime_{3};  // outlives the manager: storage tasks run on it
  std::unique_ptr<StorageManager> manager_;
  bool storages_open_ = false;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_HOST_SESSION_H_
