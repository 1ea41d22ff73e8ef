#include "rocksdb_backend/backend.h"

#include <map>
#include <string>
#include <type_traits>

#include "core/logging.h"
#include "core/text.h"
#include "rocksdb_backend/home.h"
#include "rocksdb_backend/storage.h"
#include "rocksdb_backend/version.h"

namespace kavex::rocksdb_backend {

asio::awaitable<KResult<std::unique_ptr<Storage>>> RocksdbBackend::create_storage(StorageConfig config) {
  auto storage = co_await open_storage(root_, std::move(config));
  if (!storage.ok()) co_return std::move(storage).error();
  co_return std::unique_ptr<Storage>(std::move(storage).value());
}

std::unique_ptr<RocksdbBackend> make_backend() {
  install_own_loggers_from_env();  // a logger installed earlier stays in place
  const auto log = logger(kBackendTarget);
  if (log->should_log(spdlog::level::debug)) log->debug("RocksDB backend {}", LONG_VERSION);

  std::filesystem::path root = volume_root();
  const std::map<std::string, std::string> properties = {
      {"root", utf8_lossy(root.native())},
      {"version", std::string(LONG_VERSION)},
  };
  nlohmann::json admin_status = nlohmann::json::object();
  for (const auto& [key, value] : properties) admin_status[key] = value;
  return std::make_unique<RocksdbBackend>(std::move(admin_status), std::move(root));
}

}  // namespace kavex::rocksdb_backend

// The plug-in's only exported symbol. The configuration is discarded unread.
extern "C" __attribute__((visibility("default"))) kavex::KResult<std::unique_ptr<kavex::Volume>> create_volume(
    kavex::VolumeConfig /*config*/) {
  return std::unique_ptr<kavex::Volume>(kavex::rocksdb_backend::make_backend());
}

// The host resolves the entry point by name and calls it through this type:
// a signature that drifts from it would fail only at run time.
static_assert(std::is_same_v<decltype(&create_volume), kavex::CreateVolumeFn>,
              "create_volume must have the type the plug-in loader calls it through");
