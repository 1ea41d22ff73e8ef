// StorageManager: the host side of the storage interface. It owns a volume
// and the storages created from it, and routes work to them the way a
// router's storage manager does: a sample goes to every storage whose key
// expression includes the sample's key; a query goes to every storage whose
// key expression intersects the selector's, and the replies of all of them
// are collected in the order they arrive.
//
// A Runtime (async/runtime.h) runs the asynchronous operations on a small
// thread pool and waits for them on the calling thread.
//
// Thread-safety: after the storages are added, ingest, query, all_entries
// and status are safe for concurrent use (the storages are). add_storage and
// the destructor need exclusive access. The destructor releases the storages
// (which closes them, blocking) and then the volume; it must not run on a
// thread of the Runtime that runs the storages' tasks.
#ifndef KAVEX_TOOL_STORAGE_MANAGER_H_
#define KAVEX_TOOL_STORAGE_MANAGER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.h"
#include "core/kresult.h"
#include "host/interface.h"

namespace kavex::tool {

struct ManagedStorage {
  std::string name;
  OwnedKeyExpr key_expr;
  std::unique_ptr<Storage> storage;
};

class StorageManager {
 public:
  explicit StorageManager(std::unique_ptr<Volume> volume);
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;
  ~StorageManager();

  // Creates a storage with the volume. Fails with "Failed to create storage
  // {}" caused by the volume's error.
  asio::awaitable<KResult<void>> add_storage(StorageConfig config);

  // Indices (into storages()) of the storages a sample on `key` goes to.
  std::vector<size_t> storages_including(keyexpr key) const;
  // Indices of the storages a query on `selector_key` goes to.
  std::vector<size_t> storages_intersecting(keyexpr selector_key) const;

  // Hands the sample to every storage that includes its key. The outcome is
  // Removed or Stored if one storage reports it, else Stale. Fails with
  // "No storage includes key {}" when none does, or with the first storage's
  // error (the sample is still offered to the others).
  asio::awaitable<KResult<IngestOutcome>> ingest(Sample sample);

  // The replies of every storage whose key expression intersects the
  // selector's, in reply order (storages in configuration order). Fails
  // with a storage's error.
  asio::awaitable<KResult<std::vector<Sample>>> query(Selector selector);

  // The replies of one storage to a query on its own key expression.
  asio::awaitable<KResult<std::vector<Sample>>> query_storage(size_t index, Selector selector);

  // get_all_entries of every storage, concatenated in storage order.
  asio::awaitable<KResult<std::vector<StoredEntry>>> all_entries();

  // {"volume": <volume status>, "storages": {"<name>": <storage status>}}.
  nlohmann::json status() const;

  const std::vector<ManagedStorage>& storages() const { return storages_; }
  const Volume& volume() const { return *volume_; }

  // Releases every storage (closing them); the volume stays.
  void close_storages();

 private:
  std::unique_ptr<Volume> volume_;
  std::vector<ManagedStorage> storages_;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_STORAGE_MANAGER_H_
