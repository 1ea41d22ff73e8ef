/*
 * Sets up the session as a chain: opening the storages asks for the volume, which asks for the
 * configuration, and each step keeps its result for later calls. A step that fails keeps no
 * result, so the next call tries it again.
 */
#include "tool/host_session.h"

#include "host/plugin_loader.h"

namespace kavex::tool {

std::filesystem::path default_plugin_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : exe.parent_path()) / kPluginLibraryName;
}

HostSession::HostSession(HostOptions options) : options_(std::move(options)) {}

// With the manager already set, volume() returns it at once and the plug-in options are not
// consulted.
HostSession::HostSession(HostConfig config, std::unique_ptr<Volume> volume)
    : config_(std::move(config)), manager_(std::make_unique<StorageManager>(std::move(volume))) {}

HostSession::~HostSession() {
  // Storages close on this thread, while the pool still runs their tasks.
  manager_.reset();
}

KResult<const HostConfig*> HostSession::config() {
  if (!config_) {
    config_ = options_.config_path ? KTRY(load_host_config(*options_.config_path)) : default_host_config();
  }
  return &*config_;
}

KResult<StorageManager*> HostSession::volume() {
  if (manager_) return manager_.get();
  const HostConfig* config = KTRY(this->config());
  // The option wins over the configuration's path, and the library beside the executable is the
  // last resort.
  const auto path = options_.plugin_path.value_or(config->plugin.value_or(default_plugin_path()));
  const Plugin plugin = KTRY(load_plugin(path));
  auto volume = KTRY(plugin.create_volume(VolumeConfig{.name = "kavex-host"}));
  manager_ = std::make_unique<StorageManager>(std::move(volume));
  return manager_.get();
}

KResult<StorageManager*> HostSession::storages() {
  StorageManager* manager = KTRY(volume());
  if (storages_open_) return manager;
  const HostConfig* config = KTRY(this->config());
  // Starts after the storages that are already open: if the third of three failed, the next call
  // begins at index 2 and does not add the first two twice.
  for (size_t i = manager->storages().size(); i < config->storages.size(); ++i) {
    KTRY(runtime_.run(manager->add_storage(config->storages[i])));
  }
  storages_open_ = true;
  return manager;
}

KResult<std::filesystem::path> HostSession::root() {
  StorageManager* manager = KTRY(volume());
  const auto status = manager->volume().get_admin_status();
  if (!status.is_object() || !status.contains("root") || !status["root"].is_string()) {
    return KERROR("The volume's status has no root directory: {}", status.dump());
  }
  return std::filesystem::path(status["root"].get<std::string>());
}

}  // namespace kavex::tool
