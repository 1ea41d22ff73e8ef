// RocksdbBackend: the volume the plug-in's create_volume returns. It settles
// the root directory once, answers its status record and opens storages.
//
// Thread-safety: safe for concurrent use (its fields never change after
// creation).
#ifndef KAVEX_ROCKSDB_BACKEND_BACKEND_H_
#define KAVEX_ROCKSDB_BACKEND_BACKEND_H_

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "host/interface.h"

namespace kavex::rocksdb_backend {

class RocksdbBackend final : public Volume {
 public:
  RocksdbBackend(nlohmann::json admin_status, std::filesystem::path root)
      : admin_status_(std::move(admin_status)), root_(std::move(root)) {}

  nlohmann::json get_admin_status() const override { return admin_status_; }
  // Lazy: nothing happens until the host awaits it; then the storage is
  // opened from `config` under this volume's root.
  asio::awaitable<KResult<std::unique_ptr<Storage>>> create_storage(StorageConfig config) override;
  std::optional<Interceptor> incoming_data_interceptor() const override { return std::nullopt; }
  std::optional<Interceptor> outgoing_data_interceptor() const override { return std::nullopt; }

  const std::filesystem::path& root() const { return root_; }

 private:
  nlohmann::json admin_status_;
  std::filesystem::path root_;
};

// What create_volume does, callable without going through the library's
// export (used by in-process tests of the plug-in's internals).
std::unique_ptr<RocksdbBackend> make_backend();

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_BACKEND_H_
