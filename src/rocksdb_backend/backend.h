// RocksdbBackend: the volume the plug-in's create_volume returns. It settles
// the root directory once, answers its status record and opens storages, and
// is the host's door to the database files (offline.h; defined in
// offline.cc).
//
// Thread-safety: safe for concurrent use (its fields never change after
// creation).
#ifndef KAVEX_ROCKSDB_BACKEND_BACKEND_H_
#define KAVEX_ROCKSDB_BACKEND_BACKEND_H_

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "host/interface.h"
#include "rocksdb_backend/offline.h"

namespace kavex::rocksdb_backend {

class RocksdbBackend final : public Volume, public DatabaseFiles {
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

  std::filesystem::path database_path(std::string_view dir) const override;
  KResult<DatabasePlace> database_place(const nlohmann::json& volume_cfg) const override;
  std::optional<pid_t> lock_holder(const std::filesystem::path& db_path) const override;
  KResult<void> check_not_in_use(const std::filesystem::path& db_path) const override;
  KResult<void> inspect(std::string_view storage, const std::filesystem::path& db_path,
                        const std::function<void(const InspectedRecord&)>& each) const override;
  KResult<void> checkpoint(const std::filesystem::path& db_path, bool read_only,
                           const std::filesystem::path& target) const override;
  KResult<Compaction> compact(const std::filesystem::path& db_path) const override;

 private:
  nlohmann::json admin_status_;
  std::filesystem::path root_;
};

// What create_volume does, callable without going through the library's
// export (used by in-process tests of the plug-in's internals).
std::unique_ptr<RocksdbBackend> make_backend();

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_BACKEND_H_
