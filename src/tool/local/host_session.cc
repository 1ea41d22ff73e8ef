/*
 * Builds the parts of a host in stages, each calling the one before: the configuration, then the
 * plug-in's volume with its manager, then the open storages. config_, manager_ and storages_open_
 * record what is done, so a repeated call returns at once and a failed stage is tried again by the
 * next call. Cheap checks come first: volume ids before the plug-in is loaded, directories before
 * the first database opens.
 */
#include "tool/local/host_session.h"

#include "core/text.h"
#include "host/plugin_loader.h"
#include "rocksdb_backend/offline.h"

namespace kavex::tool {

std::filesystem::path default_plugin_path() {
  std::error_code ec;
  // On Linux this link names the running binary; when it cannot be read, the current directory is
  // used instead.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path dir = ec ? std::filesystem::path(".") : exe.parent_path();
  const auto beside = dir / kPluginLibraryName;
  if (std::filesystem::exists(beside, ec)) return beside;
  // Installed: bin/kavex-host and lib/kavex/libkbackend_rocksdb.so.
  const auto installed = (dir / KAVEX_PLUGIN_FROM_BIN / kPluginLibraryName).lexically_normal();
  if (std::filesystem::exists(installed, ec)) return installed;
  return beside;
}

std::optional<std::string> plugin_volume_id(const std::filesystem::path& plugin) {
  constexpr std::string_view kPrefix = "libkbackend_";
  const std::string name = plugin.filename().string();
  // A search that starts past the end of a short name finds nothing, so no length check is needed.
  const auto dot = name.find('.', kPrefix.size());
  // "libkbackend_rocksdb.so" has its dot at 19 and a prefix of 12 characters, which gives
  // "rocksdb". "libkbackend_.so" has an empty id and "libkbackend_rocksdb.so.1" a longer ending,
  // so both yield nullopt. The npos test must come before substr(dot), which would throw.
  if (!name.starts_with(kPrefix) || dot == std::string::npos || dot == kPrefix.size() ||
      name.substr(dot) != ".so") {
    return std::nullopt;
  }
  return name.substr(kPrefix.size(), dot - kPrefix.size());
}

KResult<void> check_volume_ids(const HostConfig& config, const std::filesystem::path& plugin) {
  const auto id = plugin_volume_id(plugin);
  if (!id) return ok_result();
  for (const auto& storage : config.storages) {
    if (storage.volume_id != *id) {
      return KERROR("Storage {}: volume `id` {} is not the loaded plug-in's {} (from {})", quoted_form(storage.name),
                    quoted_form(storage.volume_id), quoted_form(*id), plugin.filename().string());
    }
  }
  return ok_result();
}

HostSession::HostSession(HostOptions options) : options_(std::move(options)) {}

// config_ is declared before manager_, so it is already filled when max_time_ahead is read. With
// manager_ set, volume() returns it and loads no plug-in.
HostSession::HostSession(HostConfig config, std::unique_ptr<Volume> volume)
    : config_(std::move(config)),
      manager_(std::make_unique<StorageManager>(std::move(volume), config_->max_time_ahead)) {}

HostSession::~HostSession() {
  // Storages close on this thread, while the pool still runs their tasks.
  manager_.reset();
}

// config_ is filled once and not replaced, so the pointer stays valid as long as the session.
KResult<const HostConfig*> HostSession::config() {
  if (!config_) {
    config_ = options_.config_path ? KTRY(load_host_config(*options_.config_path)) : default_host_config();
  }
  return &*config_;
}

KResult<StorageManager*> HostSession::volume() {
  if (manager_) return manager_.get();
  const HostConfig* config = KTRY(this->config());
  const auto path = plugin_path();
  KTRY(check_volume_ids(*config, path));
  const Plugin plugin = KTRY(load_plugin(path));
  auto volume = KTRY(plugin.create_volume(VolumeConfig{.name = "kavex-host"}));
  manager_ = std::make_unique<StorageManager>(std::move(volume), config->max_time_ahead);
  return manager_.get();
}

KResult<StorageManager*> HostSession::storages() {
  StorageManager* manager = KTRY(volume());
  if (storages_open_) return manager;
  const HostConfig* config = KTRY(this->config());
  const auto* files = rocksdb_backend::database_files(manager->volume());
  // Directories are checked only while no storage is open, so a retry after a partial failure does
  // not repeat the check.
  if (manager->storages().empty() && files != nullptr) KTRY(check_dirs(*files));
  // Resumes after the storages already open: if the third of five failed, two are open and the
  // next call begins at index 2. Manager indices therefore match the configuration's order.
  for (size_t i = manager->storages().size(); i < config->storages.size(); ++i) {
    KTRY(runtime_.run(manager->add_storage(config->storages[i])));
  }
  storages_open_ = true;
  return manager;
}

KResult<void> HostSession::check_dirs(const rocksdb_backend::DatabaseFiles& files) {
  const HostConfig* config = KTRY(this->config());
  const std::filesystem::path root = KTRY(this->root());
  return check_database_dirs(*config, root, [&files](std::string_view dir) { return files.database_path(dir); });
}

std::filesystem::path HostSession::plugin_path() {
  if (options_.plugin_path) return *options_.plugin_path;
  // A configuration error is passed over here; volume() calls config() first and reports it there.
  auto config = this->config();
  if (config.ok() && (*config)->plugin) return *(*config)->plugin;
  return default_plugin_path();
}

KResult<std::filesystem::path> HostSession::root() {
  StorageManager* manager = KTRY(volume());
  const auto status = manager->volume().get_admin_status();
  // The type is tested first because get<std::string>() throws on any other JSON type.
  if (!status.is_object() || !status.contains("root") || !status["root"].is_string()) {
    return KERROR("The volume's status has no root directory: {}", status.dump());
  }
  return std::filesystem::path(status["root"].get<std::string>());
}

}  // namespace kavex::tool
