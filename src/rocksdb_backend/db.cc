#include "rocksdb_backend/db.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kavex::rocksdb_backend {

Db::Db(std::unique_ptr<rocksdb::DB> db, std::vector<rocksdb::ColumnFamilyHandle*> handles,
       std::filesystem::path path)
    : db_(std::move(db)), handles_(std::move(handles)), path_(std::move(path)) {}

Db::Db(Db&& other) noexcept
    : db_(std::move(other.db_)), handles_(std::exchange(other.handles_, {})), path_(std::move(other.path_)) {}

Db::~Db() { close(); }

rocksdb::ColumnFamilyHandle* Db::cf(std::string_view name) const {
  for (auto* h : handles_) {
    if (h->GetName() == name) return h;
  }
  std::fprintf(stderr, "column family %.*s missing from an open database\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}

void Db::close() {
  if (!db_) return;
  for (auto* h : handles_) {
    rocksdb::Status ignored = db_->DestroyColumnFamilyHandle(h);
    (void)ignored;
  }
  handles_.clear();
  rocksdb::Status ignored = db_->Close();
  (void)ignored;
  db_.reset();
}

}  // namespace kavex::rocksdb_backend
