// A fixture that opens storages through the plug-in's real entry point, under
// a temporary root, and drives them on a multi-threaded runtime; plus raw
// RocksDB access to plant records that the storage itself would never write.
#ifndef KAVEX_ROCKSDB_BACKEND_STORAGE_FIXTURE_H_
#define KAVEX_ROCKSDB_BACKEND_STORAGE_FIXTURE_H_

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/table_properties.h>
#include <rocksdb/utilities/checkpoint.h>

#include "core/logging_testing.h"
#include "host/plugin_loader.h"
#include "host/interface_testing.h"
#include "rocksdb_backend/storage.h"

namespace kavex::testing {

inline Timestamp ts(uint64_t time, u128 id = 1) { return Timestamp{NTP64(time), *ID::try_from(id)}; }

inline OwnedKeyExpr ke(std::string_view text) {
  auto k = OwnedKeyExpr::try_from(text);
  EXPECT_TRUE(k.ok()) << text;
  return std::move(k).value();
}

// Raw access to a database directory (the storage must not have it open).
class RawDb {
 public:
  // Opens (creating if needed) the database at `path` with the given column
  // families.
  explicit RawDb(const std::filesystem::path& path, std::vector<std::string> cfs = {"default", "data_info"}) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.create_missing_column_families = true;
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    for (auto& name : cfs) descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
    rocksdb::DB* raw = nullptr;
    rocksdb::Status s = rocksdb::DB::Open(options, path.string(), descriptors, &handles_, &raw);
    EXPECT_TRUE(s.ok()) << s.ToString();
    db_.reset(raw);
  }
  ~RawDb() {
    for (auto* h : handles_) (void)db_->DestroyColumnFamilyHandle(h);
    (void)db_->Close();
  }
  rocksdb::ColumnFamilyHandle* cf(std::string_view name) {
    for (auto* h : handles_) {
      if (h->GetName() == name) return h;
    }
    ADD_FAILURE() << "no column family " << name;
    return nullptr;
  }
  void put(std::string_view cf_name, std::string_view key, std::string_view value) {
    EXPECT_TRUE(db_->Put(rocksdb::WriteOptions(), cf(cf_name), key, value).ok());
  }
  std::optional<std::string> get(std::string_view cf_name, std::string_view key) {
    std::string value;
    rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), cf(cf_name), key, &value);
    if (s.IsNotFound()) return std::nullopt;
    EXPECT_TRUE(s.ok()) << s.ToString();
    return value;
  }
  // The filter policy named in each table file of `cf_name` ("" without one),
  // after a flush.
  std::multiset<std::string> table_filters(std::string_view cf_name) {
    EXPECT_TRUE(db_->Flush(rocksdb::FlushOptions(), handles_).ok());
    rocksdb::TablePropertiesCollection tables;
    EXPECT_TRUE(db_->GetPropertiesOfAllTables(cf(cf_name), &tables).ok());
    std::multiset<std::string> out;
    for (const auto& [file, properties] : tables) out.insert(properties->filter_policy_name);
    return out;
  }
  // A point read, with its status.
  rocksdb::Status read(std::string_view cf_name, std::string_view key, std::string* value) {
    return db_->Get(rocksdb::ReadOptions(), cf(cf_name), key, value);
  }
  std::vector<std::string> keys(std::string_view cf_name) {
    std::vector<std::string> out;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), cf(cf_name)));
    for (it->SeekToFirst(); it->Valid(); it->Next()) out.push_back(it->key().ToString());
    return out;
  }
  // A copy of the database without write-ahead log files, which a read-only
  // storage can open.
  void checkpoint(const std::filesystem::path& dir) {
    EXPECT_TRUE(db_->Flush(rocksdb::FlushOptions(), handles_).ok());
    rocksdb::Checkpoint* cp = nullptr;
    ASSERT_TRUE(rocksdb::Checkpoint::Create(db_.get(), &cp).ok());
    std::unique_ptr<rocksdb::Checkpoint> owned(cp);
    rocksdb::Status s = owned->CreateCheckpoint(dir.string(), 0);
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  // Flushes both column families and gives the paths of the table files of
  // `cf_name`.
  std::vector<std::filesystem::path> table_files(std::string_view cf_name) {
    EXPECT_TRUE(db_->Flush(rocksdb::FlushOptions(), handles_).ok());
    std::vector<rocksdb::LiveFileMetaData> files;
    db_->GetLiveFilesMetaData(&files);
    std::vector<std::filesystem::path> out;
    for (const auto& f : files) {
      if (f.column_family_name == cf_name) out.emplace_back(f.db_path + "/" + f.name);
    }
    return out;
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
};

// Overwrites `count` bytes of the file at `path` from `fraction` of its size
// on with their complement: damages whatever block lies there.
inline void damage_file(const std::filesystem::path& path, double fraction, size_t count = 64) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file) << path;
  file.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(file.tellg());
  const size_t at = static_cast<size_t>(static_cast<double>(size) * fraction);
  ASSERT_LT(at + count, size);
  std::string bytes(count, '\0');
  file.seekg(static_cast<std::streamoff>(at));
  file.read(bytes.data(), static_cast<std::streamsize>(count));
  for (auto& b : bytes) b = static_cast<char>(~b);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(bytes.data(), static_cast<std::streamsize>(count));
}

// A query's own warning lines among those logged: RocksDB's lines about a
// damaged or failing file, from its background work (a compaction that reads
// the same table), may come in between.
inline std::vector<std::string> query_warnings(CaptureSink& sink) {
  std::vector<std::string> out;
  for (auto& line : sink.messages(kBackendTarget, spdlog::level::warn)) {
    if (line.starts_with("Replying to query on ")) out.push_back(std::move(line));
  }
  return out;
}

// Waits until the database of `storage` has no compaction pending or running
// (RocksDB rewrites the bottommost tables of a database it just opened in the
// background), so that faults armed next meet only the test's own reads.
inline void wait_for_compactions(rocksdb_backend::RocksdbStorage& storage) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    uint64_t pending = 0;
    uint64_t running = 0;
    {
      auto guard = storage.db_cell()->lock_blocking();
      rocksdb::DB& db = (*guard)->raw();
      for (auto* cf : (*guard)->handles()) {
        uint64_t n = 0;
        if (db.GetIntProperty(cf, "rocksdb.compaction-pending", &n)) pending += n;
      }
      db.GetIntProperty("rocksdb.num-running-compactions", &running);
    }
    if (pending == 0 && running == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "compactions still pending or running after 60 s";
}

// Runs `storage.on_sample(sample)` and hands its outcome to `done`.
inline asio::awaitable<void> ingest_into(rocksdb_backend::RocksdbStorage* storage, Sample sample,
                                         std::promise<KResult<IngestOutcome>>* done) {
  auto outcome = co_await storage->on_sample(std::move(sample));
  done->set_value(std::move(outcome));
}

class StorageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KBACKEND_ROCKSDB_ROOT", root_.path().c_str(), 1);
    auto plugin = load_plugin(KAVEX_PLUGIN_PATH);
    ASSERT_TRUE(plugin.ok()) << plugin.error().to_string();
    auto volume = plugin->create_volume(VolumeConfig{});
    ASSERT_TRUE(volume.ok());
    volume_ = std::move(volume).value();
  }
  void TearDown() override { volume_.reset(); }

  const std::filesystem::path& root() const { return root_.path(); }

  KResult<std::unique_ptr<Storage>> open(nlohmann::json volume_cfg, std::optional<std::string> strip_prefix = {},
                                         std::string key_expr = "**") {
    StorageConfig config{"test", ke(key_expr),
                         strip_prefix ? std::optional<OwnedKeyExpr>(ke(*strip_prefix)) : std::nullopt, "rocksdb",
                         std::move(volume_cfg)};
    return rt_.run(volume_->create_storage(std::move(config)));
  }
  std::unique_ptr<Storage> open_ok(nlohmann::json volume_cfg, std::optional<std::string> strip_prefix = {}) {
    auto s = open(std::move(volume_cfg), std::move(strip_prefix));
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  // A writable storage in root/<dir>, created if missing.
  std::unique_ptr<Storage> open_dir(const std::string& dir, std::optional<std::string> strip_prefix = {}) {
    return open_ok({{"dir", dir}, {"create_db", true}}, std::move(strip_prefix));
  }

  KResult<IngestOutcome> ingest(Storage& s, std::string_view key, SampleKind kind, std::optional<Timestamp> t,
                                Value value) {
    Sample sample{KeyExpr(ke(key)), std::move(value), kind, t, SourceInfo::empty()};
    return rt_.run(s.on_sample(std::move(sample)));
  }
  KResult<IngestOutcome> put(Storage& s, std::string_view key, std::string_view payload,
                             std::optional<Timestamp> t = std::nullopt) {
    return ingest(s, key, SampleKind::Put, t, Value::make(KBuf(std::string(payload))));
  }
  KResult<IngestOutcome> del(Storage& s, std::string_view key, std::optional<Timestamp> t = std::nullopt) {
    return ingest(s, key, SampleKind::Delete, t, Value::make(KBuf()));
  }
  // The replies to a query, in order.
  std::vector<Sample> query(Storage& s, std::string_view selector, std::string parameters = "",
                            std::optional<Interceptor> interceptor = std::nullopt) {
    auto channel = std::make_shared<CollectingChannel>();
    Query q(Selector{KeyExpr(ke(selector)), std::move(parameters)}, std::nullopt, channel, std::move(interceptor));
    auto r = rt_.run(s.on_query(std::move(q)));
    EXPECT_TRUE(r.ok());
    return channel->samples();
  }
  std::vector<std::string> query_keys(Storage& s, std::string_view selector) {
    std::vector<std::string> out;
    for (const auto& sample : query(s, selector)) out.emplace_back(sample.key_expr.as_str());
    return out;
  }
  KResult<std::vector<StoredEntry>> entries(Storage& s) { return rt_.run(s.get_all_entries()); }
  // A listing's outcome, the entries its sink took and the size of each
  // batch; the sink wants no more after `max_batches` batches.
  struct Listing {
    KResult<void> outcome;
    std::vector<ListedEntry> entries;
    std::vector<size_t> batches;
  };
  Listing listing(Storage& s, size_t max_batches = SIZE_MAX) {
    CollectingSink sink(max_batches);
    KResult<void> outcome = rt_.run(s.list_entries(sink));
    return Listing{std::move(outcome), sink.entries(), sink.batch_sizes()};
  }

  // A storage of the volume's own type opened directly (not through the
  // plug-in's entry point), so tests reach its internals: the storage "t" of
  // every key, in root/<dir> (created if missing), without collection passes
  // during the test, on `env` unless null.
  std::unique_ptr<rocksdb_backend::RocksdbStorage> open_rocksdb(const std::string& dir,
                                                                nlohmann::json extra = nlohmann::json::object(),
                                                                std::optional<std::string> strip_prefix = {},
                                                                rocksdb::Env* env = nullptr) {
    nlohmann::json cfg = {{"dir", dir}, {"create_db", true}};
    cfg.update(extra);
    auto s = rt_.run(rocksdb_backend::open_storage(
        root(),
        StorageConfig{"t", ke("**"), strip_prefix ? std::optional<OwnedKeyExpr>(ke(*strip_prefix)) : std::nullopt,
                      "rocksdb", cfg},
        std::chrono::hours(1), env));
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // Ingests `samples` so that the storage writes them as one batch, in their
  // order: while the test holds the storage's mutex, the first sample claims
  // the writing and waits for the mutex, and each later one is started only
  // once the one before it is queued behind it. Gives each sample's outcome.
  std::vector<KResult<IngestOutcome>> ingest_together(rocksdb_backend::RocksdbStorage& s,
                                                      std::vector<Sample> samples) {
    std::vector<std::promise<KResult<IngestOutcome>>> promises(samples.size());
    std::vector<std::future<KResult<IngestOutcome>>> futures;
    {
      auto guard = s.db_cell()->lock_blocking();
      for (size_t i = 0; i < samples.size(); ++i) {
        futures.push_back(promises[i].get_future());
        asio::co_spawn(rt_.executor(), ingest_into(&s, std::move(samples[i]), &promises[i]), asio::detached);
        // The first one writes; the others queue, each after the one before.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto settled = [&] { return i == 0 ? s.writing_samples() : s.waiting_samples() == i; };
        while (!settled() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(settled()) << "sample " << i << " neither writes nor waits";
      }
    }
    std::vector<KResult<IngestOutcome>> out;
    for (auto& f : futures) {
      EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      out.push_back(f.get());
    }
    return out;
  }

  TempDir root_;
  Runtime rt_{4};
  std::unique_ptr<Volume> volume_;
};

}  // namespace kavex::testing

#endif  // KAVEX_ROCKSDB_BACKEND_STORAGE_FIXTURE_H_
