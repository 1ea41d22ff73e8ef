// Db: one open RocksDB database with its two column families, "default"
// (payloads) and "data_info" (data-info records), and the path it was opened
// with. Owns every RocksDB handle: the column family handles are destroyed
// before the database is closed.
//
// Thread-safety: thread-compatible. The storage reaches a Db only while it
// holds the storage's asynchronous mutex.
#ifndef KAVEX_ROCKSDB_BACKEND_DB_H_
#define KAVEX_ROCKSDB_BACKEND_DB_H_

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <rocksdb/db.h>

#include "core/kresult.h"

namespace kavex::rocksdb_backend {

inline constexpr std::string_view kDefaultCf = "default";
inline constexpr std::string_view kDataInfoCf = "data_info";

class Db {
 public:
  Db(std::unique_ptr<rocksdb::DB> db, std::vector<rocksdb::ColumnFamilyHandle*> handles,
     std::filesystem::path path);
  Db(Db&& other) noexcept;
  Db& operator=(Db&&) = delete;
  Db(const Db&) = delete;
  ~Db();

  rocksdb::DB& raw() { return *db_; }
  const std::filesystem::path& path() const { return path_; }

  // The handle of the column family called `name`. Ends the process when the
  // database has none: every open database has both column families.
  rocksdb::ColumnFamilyHandle* cf(std::string_view name) const;
  std::vector<rocksdb::ColumnFamilyHandle*> handles() const { return handles_; }

  // Destroys the column family handles, then closes the database. Idempotent.
  void close();

 private:
  std::unique_ptr<rocksdb::DB> db_;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;  // owned; released by close()
  std::filesystem::path path_;
};

// Formats as `RocksDB { path: "<quoted path>" }`, lazily (for trace lines).
struct DbDescription {
  const std::filesystem::path& path;
};

}  // namespace kavex::rocksdb_backend

template <>
struct fmt::formatter<kavex::rocksdb_backend::DbDescription> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kavex::rocksdb_backend::DbDescription& d, Ctx& ctx) const;
};

#include "core/text.h"

template <typename Ctx>
auto fmt::formatter<kavex::rocksdb_backend::DbDescription>::format(const kavex::rocksdb_backend::DbDescription& d,
                                                                   Ctx& ctx) const {
  return fmt::format_to(ctx.out(), "RocksDB {{ path: {} }}", kavex::quoted_form(d.path.native()));
}

#endif  // KAVEX_ROCKSDB_BACKEND_DB_H_
