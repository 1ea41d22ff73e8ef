// Benchmarks of the storage beside raw RocksDB doing the same work in the
// same binary: same library, same options (defaults, create_if_missing,
// create_missing_column_families, Bloom filters on both column families'
// tables), the column families "default" and "data_info", 16-byte keys and
// 64-byte values. The reference keeps RocksDB's default memtables (64 MB,
// no bound per database) where the plug-in has its bounded ones: a row's
// ratio includes what that bound costs or saves. Each plug-in row
// "storage/<row>" has its reference row "raw/<row>" next to it, except the
// enumeration rows, which time both sides in one row (see BM_Enumeration).
// The plug-in's storages run their garbage collection at its real period,
// as users run them, except in the rows that drive collection passes
// themselves.
//
// Every row reports items_per_second (one item per operation) and measures
// real time: the plug-in side runs on the runtime's threads while the
// benchmark thread waits. A counting operator new reports heap allocations
// per operation (allocs/op); on the plug-in's ingest rows input_allocs/op is
// the part spent building the Sample the host would hand over.
//
// KAVEX_BENCH_KEYS (default 1000000) sets the size N of the data sets of the
// query, enumeration, collection and scale rows; the "_10x" rows use 10 N.
// KAVEX_BENCH_DATA names a directory that keeps the data sets between runs.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/checkpoint.h>
#include <rocksdb/write_batch.h>

#include "core/counting_allocator_testing.h"
#include "datainfo/datainfo.h"
#include "host/interface_testing.h"
#include "rocksdb_backend/gc.h"
#include "rocksdb_backend/storage.h"

namespace kavex::rocksdb_backend {
namespace {

using testing::Runtime;
using testing::TempDir;

constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 64;
constexpr uint32_t kItemsPerGroup = 1000;
// The collection period of rows that drive the passes themselves.
constexpr std::chrono::hours kNoGc{24};

long allocations() { return kavex::testing::heap_allocations(); }

size_t dataset_keys() {
  static const size_t keys = [] {
    const char* text = std::getenv("KAVEX_BENCH_KEYS");
    const size_t n = text ? std::strtoull(text, nullptr, 10) : 0;
    return n >= kItemsPerGroup ? n : size_t{1000000};
  }();
  return keys;
}

const std::string& payload_bytes() {
  static const std::string s(kValueSize, 'v');
  return s;
}

// "i/" and 14 hex digits: a 16-byte key for the ingest rows.
std::string ingest_key(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "i/%014llx", static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFFFull));
  return std::string(buf, kKeySize);
}

// "p/k<group>/<item>": 16 bytes; a group holds kItemsPerGroup keys.
std::string grouped_key(uint32_t group, uint32_t item) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "p/k%05u/%07u", group, item);
  return std::string(buf, kKeySize);
}

std::string group_selector(uint32_t group) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "p/k%05u/**", group);
  return buf;
}

std::vector<std::string> random_keys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(ingest_key(rng()));
  return keys;
}

std::string record_of(const Timestamp& t, bool deleted) {
  const Encoding encoding = deleted ? Encoding{KnownEncoding::Empty, {}} : Encoding{KnownEncoding::AppOctetStream, {}};
  auto record = encode_data_info(encoding, t, deleted);
  if (!record.ok()) std::abort();
  return std::string(record->bytes());
}

void check(const rocksdb::Status& s, const char* what) {
  if (s.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
  std::abort();
}

// ---------------------------------------------------------------------------
// The reference side: the database opened directly.

class RawRocks {
 public:
  explicit RawRocks(const std::filesystem::path& path) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.create_missing_column_families = true;
    // The plug-in's table options: Bloom filters in both column families
    // (its memtable sizes are not copied: see the top of the file).
    rocksdb::BlockBasedTableOptions table;
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(kBloomBitsPerKey));
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors{{rocksdb::kDefaultColumnFamilyName, options},
                                                             {"data_info", options}};
    rocksdb::DB* raw = nullptr;
    check(rocksdb::DB::Open(options, path.string(), descriptors, &handles_, &raw), "open");
    db_.reset(raw);
  }
  ~RawRocks() {
    for (auto* h : handles_) (void)db_->DestroyColumnFamilyHandle(h);
    (void)db_->Close();
  }
  rocksdb::DB& db() { return *db_; }
  rocksdb::ColumnFamilyHandle* payloads() { return handles_[0]; }
  rocksdb::ColumnFamilyHandle* infos() { return handles_[1]; }

  // Flushes, and compacts every family into its bottommost level, whose
  // files are rewritten too: that clears their sequence numbers, so a copy
  // opened later finds nothing to compact (else RocksDB rewrites them once
  // after each open, and again once the first snapshot is released, while
  // the row measures).
  void flush_and_compact() {
    check(db_->Flush(rocksdb::FlushOptions(), handles_), "flush");
    rocksdb::CompactRangeOptions options;
    options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    for (auto* h : handles_) check(db_->CompactRange(options, h, nullptr, nullptr), "compact");
  }
  void checkpoint(const std::filesystem::path& dir) {
    rocksdb::Checkpoint* cp = nullptr;
    check(rocksdb::Checkpoint::Create(db_.get(), &cp), "checkpoint");
    std::unique_ptr<rocksdb::Checkpoint> owned(cp);
    check(owned->CreateCheckpoint(dir.string(), 0), "checkpoint");
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
};

// The raw ingest step: read the stored record, then write payload and record
// in one batch.
void raw_ingest(RawRocks& raw, const rocksdb::Slice& key, const rocksdb::Slice& value,
                const rocksdb::Slice& record, const rocksdb::WriteOptions& write_options = {}) {
  rocksdb::PinnableSlice stored;
  const rocksdb::Status s = raw.db().Get(rocksdb::ReadOptions(), raw.infos(), key, &stored);
  if (!s.ok() && !s.IsNotFound()) std::abort();
  benchmark::DoNotOptimize(stored.data());
  rocksdb::WriteBatch batch;
  check(batch.Put(raw.payloads(), key, value), "put");
  check(batch.Put(raw.infos(), key, record), "put");
  check(raw.db().Write(write_options, &batch), "write");
}

// ---------------------------------------------------------------------------
// The plug-in side: a storage opened in-process on a runtime.

class PluginStorage {
 public:
  // Opens (creating when `create`) the database in root/<dir>.
  // The collection runs at its real period unless `gc_period` says otherwise.
  // With `sync`, every write waits for the log's fsync.
  PluginStorage(const std::filesystem::path& root, const std::string& dir, bool create, int threads = 1,
                std::chrono::nanoseconds gc_period = GC_PERIOD, bool sync = false)
      : rt_(threads) {
    StorageConfig config{"bench", OwnedKeyExpr::from_keyexpr(keyexpr::from_str_unchecked("**")), std::nullopt,
                         "rocksdb", nlohmann::json{{"dir", dir}, {"create_db", create}, {"sync", sync}}};
    auto opened = rt_.run(open_storage(root, std::move(config), gc_period));
    if (!opened.ok()) {
      std::fprintf(stderr, "open_storage: %s\n", opened.error().to_string().c_str());
      std::abort();
    }
    storage_ = std::move(opened).value();
  }

  Runtime& rt() { return rt_; }
  RocksdbStorage& storage() { return *storage_; }

 private:
  Runtime rt_{1};
  std::unique_ptr<RocksdbStorage> storage_;
};

Sample put_sample(std::string_view key) {
  return Sample{KeyExpr(OwnedKeyExpr::from_keyexpr(keyexpr::from_str_unchecked(key))),
                Value::make(KBuf(payload_bytes())), SampleKind::Put, std::nullopt, SourceInfo::empty()};
}

// Takes every reply and keeps only counts.
class CountingChannel final : public ReplyChannel {
 public:
  asio::awaitable<bool> send(Sample sample) override {
    replies_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(sample.value.payload.size(), std::memory_order_relaxed);
    co_return true;
  }
  size_t replies() const { return replies_.load(); }

 private:
  std::atomic<size_t> replies_{0};
  std::atomic<size_t> bytes_{0};
};

Query query_of(std::string_view selector, const std::shared_ptr<CountingChannel>& channel) {
  return Query(Selector{KeyExpr(OwnedKeyExpr::from_keyexpr(keyexpr::from_str_unchecked(selector))), ""},
               std::nullopt, channel);
}

void report(benchmark::State& state, long allocs, int64_t ops_per_iteration = 1) {
  const int64_t ops = state.iterations() * ops_per_iteration;
  state.SetItemsProcessed(ops);
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(ops);
}

// ---------------------------------------------------------------------------
// Ingest, one writer

constexpr int64_t kIngestOps = 100000;
constexpr size_t kStoredKeys = 20000;

enum class Keys { Misses, Overwrites };

const std::vector<std::string>& stored_keys() {
  static const std::vector<std::string> keys = random_keys(kStoredKeys, 7);
  return keys;
}

// The key of step i: a fresh random key, or one of the stored keys.
const std::string& ingest_key_at(Keys keys, const std::vector<std::string>& fresh, size_t i) {
  return keys == Keys::Misses ? fresh[i % fresh.size()] : stored_keys()[(i * 7919) % kStoredKeys];
}

asio::awaitable<void> plugin_ingest_loop(benchmark::State& state, RocksdbStorage& storage, Keys keys,
                                         const std::vector<std::string>& fresh, long& input_allocs) {
  size_t i = 0;
  for (auto _ : state) {
    const long before = allocations();
    Sample sample = put_sample(ingest_key_at(keys, fresh, i++));
    input_allocs += allocations() - before;
    auto outcome = co_await storage.on_sample(std::move(sample));
    if (!outcome.ok() || *outcome != IngestOutcome::Stored) state.SkipWithError("ingest failed");
  }
}

asio::awaitable<void> plugin_preload(RocksdbStorage& storage) {
  for (const auto& key : stored_keys()) {
    Sample sample = put_sample(key);
    (void)co_await storage.on_sample(std::move(sample));
  }
}

void BM_PluginIngest(benchmark::State& state, Keys keys, bool sync = false) {
  TempDir root;
  PluginStorage plugin(root.path(), "db", true, 1, GC_PERIOD, sync);
  if (keys == Keys::Overwrites) plugin.rt().run(plugin_preload(plugin.storage()));
  const std::vector<std::string> fresh = random_keys(keys == Keys::Misses ? kIngestOps : 1, 11);
  long input_allocs = 0;
  const long start = allocations();
  plugin.rt().run(plugin_ingest_loop(state, plugin.storage(), keys, fresh, input_allocs));
  report(state, allocations() - start);
  state.counters["input_allocs/op"] = static_cast<double>(input_allocs) / static_cast<double>(state.iterations());
}

void BM_RawIngest(benchmark::State& state, Keys keys, bool sync = false) {
  TempDir root;
  RawRocks raw(root.path() / "db");
  const std::string record = record_of(new_reception_timestamp(), false);
  if (keys == Keys::Overwrites) {
    for (const auto& key : stored_keys()) raw_ingest(raw, key, payload_bytes(), record);
  }
  const std::vector<std::string> fresh = random_keys(keys == Keys::Misses ? kIngestOps : 1, 11);
  size_t i = 0;
  const long start = allocations();
  rocksdb::WriteOptions write_options;
  write_options.sync = sync;
  for (auto _ : state) raw_ingest(raw, ingest_key_at(keys, fresh, i++), payload_bytes(), record, write_options);
  report(state, allocations() - start);
}

// ---------------------------------------------------------------------------
// Ingest, four writers with distinct keys

constexpr int kWriters = 4;
constexpr int kOpsPerWriter = 5000;

const std::vector<std::string>& writer_keys() {
  static const std::vector<std::string> keys = random_keys(size_t{kWriters} * kOpsPerWriter, 13);
  return keys;
}

asio::awaitable<void> plugin_writer(RocksdbStorage& storage, int writer, int round) {
  const auto& keys = writer_keys();
  for (int i = 0; i < kOpsPerWriter; ++i) {
    // Each round writes new keys: the round number heads the key's last bytes.
    std::string key = keys[static_cast<size_t>(writer) * kOpsPerWriter + i];
    key[2] = "0123456789abcdef"[round % 16];
    // Bound first: g++ 12 mishandles a temporary argument inside co_await.
    Sample sample = put_sample(key);
    (void)co_await storage.on_sample(std::move(sample));
  }
}

void BM_PluginConcurrentIngest(benchmark::State& state) {
  TempDir root;
  PluginStorage plugin(root.path(), "db", true, kWriters);
  int round = 0;
  const long start = allocations();
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    for (int w = 0; w < kWriters; ++w) {
      done.push_back(asio::co_spawn(plugin.rt().context(), plugin_writer(plugin.storage(), w, round),
                                    asio::use_future));
    }
    for (auto& d : done) d.get();
    ++round;
  }
  report(state, allocations() - start, int64_t{kWriters} * kOpsPerWriter);
}

void BM_RawConcurrentIngest(benchmark::State& state) {
  TempDir root;
  RawRocks raw(root.path() / "db");
  const std::string record = record_of(new_reception_timestamp(), false);
  std::mutex mutex;
  int round = 0;
  const long start = allocations();
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const auto& keys = writer_keys();
        for (int i = 0; i < kOpsPerWriter; ++i) {
          std::string key = keys[static_cast<size_t>(w) * kOpsPerWriter + i];
          key[2] = "0123456789abcdef"[round % 16];
          std::lock_guard<std::mutex> lock(mutex);
          raw_ingest(raw, key, payload_bytes(), record);
        }
      });
    }
    for (auto& t : writers) t.join();
    ++round;
  }
  report(state, allocations() - start, int64_t{kWriters} * kOpsPerWriter);
}

// ---------------------------------------------------------------------------
// Data sets for the query, enumeration, collection and scale rows: N records
// (KAVEX_BENCH_KEYS) and 10 N, in groups of kItemsPerGroup keys, every
// hundredth a deletion marker older than any pass's limit. Each is built once
// with raw batches and compacted (kept under KAVEX_BENCH_DATA when that names
// a directory, and reused by later runs); every row then opens copies of its
// own made by checkpoint (hard links), so each side reads the same files.

// The key of the marker written for every hundredth key (1 %).
constexpr size_t kMarkerEvery = 100;
// Older than any start time of a collection pass by far.
Timestamp old_time() { return Timestamp{NTP64(uint64_t{1000} << 32), *ID::try_from(1)}; }

bool is_marker(uint32_t group, uint32_t item) {
  return (static_cast<size_t>(group) * kItemsPerGroup + item) % kMarkerEvery == 0;
}

class Dataset {
 public:
  Dataset(size_t keys) : groups_(static_cast<uint32_t>(keys / kItemsPerGroup)) {
    const char* cache = std::getenv("KAVEX_BENCH_DATA");
    base_ = cache && *cache ? std::filesystem::path(cache) / ("records-" + std::to_string(keys))
                            : copies_.path() / "base";
    if (!std::filesystem::exists(base_ / kComplete)) build();
  }

  uint32_t groups() const { return groups_; }
  size_t records() const { return size_t{groups_} * kItemsPerGroup; }
  size_t markers() const { return records() / kMarkerEvery; }

  // A fresh copy of the data set in root()/<name>, replacing an earlier one.
  std::filesystem::path copy(const std::string& name) const {
    RawRocks base(base_);
    const auto dir = copies_.path() / name;
    std::filesystem::remove_all(dir);
    base.checkpoint(dir);
    return dir;
  }
  const std::filesystem::path& root() const { return copies_.path(); }

 private:
  void build() {
    std::fprintf(stderr, "building a data set of %zu records in %s\n", records(), base_.c_str());
    std::filesystem::remove_all(base_);
    const std::string record = record_of(new_reception_timestamp(), false);
    const std::string marker = record_of(old_time(), true);
    RawRocks raw(base_);
    rocksdb::WriteOptions no_wal;
    no_wal.disableWAL = true;
    for (uint32_t g = 0; g < groups_; ++g) {
      rocksdb::WriteBatch batch;
      for (uint32_t i = 0; i < kItemsPerGroup; ++i) {
        const std::string key = grouped_key(g, i);
        if (is_marker(g, i)) {
          check(batch.Delete(raw.payloads(), key), "delete");
          check(batch.Put(raw.infos(), key, marker), "put");
        } else {
          check(batch.Put(raw.payloads(), key, payload_bytes()), "put");
          check(batch.Put(raw.infos(), key, record), "put");
        }
      }
      check(raw.db().Write(no_wal, &batch), "write");
    }
    raw.flush_and_compact();
    std::ofstream(base_ / kComplete) << records() << "\n";
  }

  // Written once a data set is built; a kept set without it (an older
  // layout, or a build that did not finish) is built again.
  static constexpr const char* kComplete = "complete-bottommost-rewritten";

  TempDir copies_;
  std::filesystem::path base_;
  uint32_t groups_;
};

const Dataset& dataset(int scale) {
  static std::map<int, std::unique_ptr<Dataset>> sets;
  auto& set = sets[scale];
  if (!set) set = std::make_unique<Dataset>(dataset_keys() * static_cast<size_t>(scale));
  return *set;
}

// Stored values (no markers) picked at random, the same sequence on both sides.
std::vector<std::string> random_stored_keys(uint32_t groups, size_t n) {
  std::mt19937_64 rng(17);
  std::vector<std::string> keys;
  while (keys.size() < n) {
    const auto g = static_cast<uint32_t>(rng() % groups);
    const auto i = static_cast<uint32_t>(rng() % kItemsPerGroup);
    if (!is_marker(g, i)) keys.push_back(grouped_key(g, i));
  }
  return keys;
}

std::vector<uint32_t> random_groups(uint32_t groups, size_t n) {
  std::mt19937_64 rng(19);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint32_t>(rng() % groups));
  return out;
}

size_t count_records(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* infos) {
  size_t n = 0;
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions(), infos));
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
  return n;
}

// Probes a database cell from a thread of its own, as a newly arriving
// writer would: it tries the lock (which succeeds only when the lock is free
// and nobody waits for it), releases it at once, rests 20 us and tries again;
// while the lock is taken it keeps trying without rest. The time from the
// first failed try to the success is how long a writer arriving then would
// have waited. The probe's thread may itself be preempted while it tries
// (the machine is shared): such waits are set apart (preempted_max()), as
// they show the scheduler, not a hold of the lock.
class LockWatch {
 public:
  explicit LockWatch(DbCell& cell) : cell_(cell), thread_([this] { watch(); }) {}
  ~LockWatch() { stop(); }
  std::chrono::nanoseconds stop_and_longest_hold() {
    stop();
    return longest_;
  }
  // The wait that 99 % of the probes did not exceed. REQUIRES: stopped.
  std::chrono::nanoseconds p99() {
    if (waits_.empty()) return {};
    std::sort(waits_.begin(), waits_.end());
    return waits_[waits_.size() * 99 / 100];
  }
  // The longest wait during which the probe's thread was preempted.
  // REQUIRES: stopped.
  std::chrono::nanoseconds preempted_max() const { return preempted_max_; }

 private:
  static long involuntary_switches() {
    struct rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  void watch() {
    using Clock = std::chrono::steady_clock;
    while (!stop_.load(std::memory_order_relaxed)) {
      const long switches = involuntary_switches();
      const auto asked = Clock::now();
      bool waited_at_all = false;
      while (!cell_.try_lock()) {
        waited_at_all = true;
        if (stop_.load(std::memory_order_relaxed)) return;
      }
      const std::chrono::nanoseconds waited = waited_at_all ? Clock::now() - asked : std::chrono::nanoseconds(0);
      if (involuntary_switches() != switches) {
        preempted_max_ = std::max(preempted_max_, waited);
      } else {
        longest_ = std::max(longest_, waited);
        waits_.push_back(waited);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  DbCell& cell_;
  std::atomic<bool> stop_{false};
  std::chrono::nanoseconds longest_{0};
  std::chrono::nanoseconds preempted_max_{0};
  std::vector<std::chrono::nanoseconds> waits_;
  std::thread thread_;
};

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// ---------------------------------------------------------------------------
// Exact query

constexpr size_t kQueryKeys = 4096;

asio::awaitable<void> plugin_exact_loop(benchmark::State& state, RocksdbStorage& storage,
                                        const std::vector<std::string>& keys,
                                        const std::shared_ptr<CountingChannel>& channel) {
  size_t i = 0;
  for (auto _ : state) {
    Query query = query_of(keys[i++ % keys.size()], channel);
    auto done = co_await storage.on_query(std::move(query));
    if (!done.ok()) state.SkipWithError("query failed");
  }
}

void BM_PluginExactQuery(benchmark::State& state) {
  const Dataset& set = dataset(1);
  set.copy("exact-plugin");
  PluginStorage plugin(set.root(), "exact-plugin", false);
  const auto keys = random_stored_keys(set.groups(), kQueryKeys);
  auto channel = std::make_shared<CountingChannel>();
  const long start = allocations();
  plugin.rt().run(plugin_exact_loop(state, plugin.storage(), keys, channel));
  report(state, allocations() - start);
  if (channel->replies() != static_cast<size_t>(state.iterations())) state.SkipWithError("replies missing");
}

void BM_RawExactQuery(benchmark::State& state) {
  const Dataset& set = dataset(1);
  RawRocks raw(set.copy("exact-raw"));
  const auto keys = random_stored_keys(set.groups(), kQueryKeys);
  size_t i = 0;
  const long start = allocations();
  for (auto _ : state) {
    const rocksdb::Slice key(keys[i++ % keys.size()]);
    std::string payload;
    std::string record;
    check(raw.db().Get(rocksdb::ReadOptions(), raw.payloads(), key, &payload), "get");
    check(raw.db().Get(rocksdb::ReadOptions(), raw.infos(), key, &record), "get");
    benchmark::DoNotOptimize(payload.data());
    benchmark::DoNotOptimize(record.data());
  }
  report(state, allocations() - start);
}

// ---------------------------------------------------------------------------
// Wildcard query: one group of kItemsPerGroup keys (990 stored values and,
// until the collection removed them, 10 markers)

asio::awaitable<void> plugin_wildcard_loop(benchmark::State& state, RocksdbStorage& storage,
                                           const std::vector<uint32_t>& groups,
                                           const std::shared_ptr<CountingChannel>& channel) {
  size_t i = 0;
  for (auto _ : state) {
    Query query = query_of(group_selector(groups[i++ % groups.size()]), channel);
    auto done = co_await storage.on_query(std::move(query));
    if (!done.ok()) state.SkipWithError("query failed");
  }
}

void BM_PluginWildcardQuery(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  set.copy("wildcard-plugin");
  PluginStorage plugin(set.root(), "wildcard-plugin", false);
  const auto groups = random_groups(set.groups(), 512);
  auto channel = std::make_shared<CountingChannel>();
  const long start = allocations();
  plugin.rt().run(plugin_wildcard_loop(state, plugin.storage(), groups, channel));
  report(state, allocations() - start);
  state.counters["matches/op"] =
      static_cast<double>(channel->replies()) / static_cast<double>(state.iterations());
}

// The reference: the records of the group, and a point read of the payload
// of each stored value.
void BM_RawWildcardQuery(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  RawRocks raw(set.copy("wildcard-raw"));
  const auto groups = random_groups(set.groups(), 512);
  size_t i = 0;
  size_t matches = 0;
  const long start = allocations();
  for (auto _ : state) {
    const std::string selector = group_selector(groups[i++ % groups.size()]);
    const std::string prefix = selector.substr(0, selector.size() - 3);  // "p/k01234"
    std::string bound = prefix;
    ++bound.back();
    const rocksdb::Slice bound_slice(bound);
    rocksdb::ReadOptions options;
    options.iterate_upper_bound = &bound_slice;
    std::unique_ptr<rocksdb::Iterator> it(raw.db().NewIterator(options, raw.infos()));
    for (it->Seek(prefix); it->Valid(); it->Next()) {
      const auto deleted = decode_deleted_flag(it->value().ToStringView());
      if (!deleted.ok() || *deleted) continue;
      std::string payload;
      check(raw.db().Get(rocksdb::ReadOptions(), raw.payloads(), it->key(), &payload), "get");
      benchmark::DoNotOptimize(payload.data());
      ++matches;
    }
  }
  report(state, allocations() - start);
  state.counters["matches/op"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
}

// ---------------------------------------------------------------------------
// Enumeration: the whole list, freeing it included, beside the raw walk in
// the same row. The machine's speed drifts over seconds, so the two sides are
// timed in pairs, one walk of each, back to back and in alternating order;
// the row reports the median time per entry of each side and the median of
// the pairs' ratios (raw / plug-in), in wall time (the goal's measure) and in
// CPU time of the threads doing the work (which the machine's load moves
// less: a thread waiting for a core is not counted). It also reports the longest lock hold
// seen by a probe during a walk of the plug-in's before the pairs and the
// heap the plug-in's call takes (the peak over the call, and what the list
// keeps once returned: its entries' own bytes). The row's time is the
// plug-in's.
//
// Both sides walk the same records in the same state of the database before
// any pair is timed: the plug-in's storage has run its first collection pass
// (which removes the data set's 1 % markers), the raw side has deleted the
// same markers in one batch, and neither database has a flush or compaction
// running or pending (those deletes are flushed and compacted in the
// background, which would otherwise run beside the timed walks).

// Whether the database has no flush or compaction running or pending.
bool quiet(rocksdb::DB& db, const std::vector<rocksdb::ColumnFamilyHandle*>& families) {
  uint64_t n = 0;
  if (!db.GetIntProperty("rocksdb.num-running-compactions", &n) || n != 0) return false;
  if (!db.GetIntProperty("rocksdb.num-running-flushes", &n) || n != 0) return false;
  for (auto* family : families) {
    if (!db.GetIntProperty(family, "rocksdb.compaction-pending", &n) || n != 0) return false;
    if (!db.GetIntProperty(family, "rocksdb.mem-table-flush-pending", &n) || n != 0) return false;
  }
  return true;
}

// Polls `ready` every 50 ms until it holds at three polls in a row; false
// after two minutes.
template <typename Ready>
bool wait_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int in_a_row = 0;
  while (in_a_row < 3) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    in_a_row = ready() ? in_a_row + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One walk of the raw side: every record's timestamp; the count of records.
size_t raw_walk(RawRocks& raw) {
  size_t entries = 0;
  uint64_t sum = 0;
  std::unique_ptr<rocksdb::Iterator> it(raw.db().NewIterator(rocksdb::ReadOptions(), raw.infos()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    auto t = decode_timestamp(it->value().ToStringView());
    if (!t.ok()) std::abort();
    sum += t->time.as_u64() + it->key().size();
    ++entries;
  }
  benchmark::DoNotOptimize(sum);
  return entries;
}

// The CPU time the calling thread has used.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_Enumeration(benchmark::State& state, int scale) {
  using Clock = std::chrono::steady_clock;
  const Dataset& set = dataset(scale);
  set.copy("enumeration-plugin");
  PluginStorage plugin(set.root(), "enumeration-plugin", false);
  RawRocks raw(set.copy("enumeration-raw"));
  {
    const std::string marker = record_of(old_time(), true);
    rocksdb::WriteBatch batch;
    for (uint32_t g = 0; g < set.groups(); ++g) {
      for (uint32_t i = 0; i < kItemsPerGroup; ++i) {
        if (is_marker(g, i)) check(batch.Delete(raw.infos(), grouped_key(g, i)), "delete");
      }
    }
    check(raw.db().Write(rocksdb::WriteOptions(), &batch), "write");
  }
  // A first walk of each side fills the block cache, so the heap measured
  // below is the list's own.
  (void)raw_walk(raw);
  (void)plugin.rt().run(plugin.storage().get_all_entries());
  DbCell& cell = *plugin.storage().db_cell();
  const auto settle = [&] {
    return wait_until([&] {
      auto guard = cell.lock_blocking();
      Db& db = **guard;
      return db.markers().filled() && db.markers().size() == 0 && quiet(db.raw(), db.handles());
    }) && wait_until([&] { return quiet(raw.db(), {raw.payloads(), raw.infos()}); });
  };
  if (!settle()) {
    state.SkipWithError("the databases did not settle");
    return;
  }

  // A walk's wall time, and the CPU time of the threads that did its work
  // (the runtime's for the call, the benchmark's for freeing the list).
  struct Times {
    std::chrono::nanoseconds wall{};
    std::chrono::nanoseconds cpu{};
  };
  size_t entries = 0;
  size_t raw_entries = 0;
  std::vector<double> plugin_ns;
  std::vector<double> raw_ns;
  std::vector<double> ratios;
  std::vector<double> plugin_cpu_ns;
  std::vector<double> raw_cpu_ns;
  std::vector<double> cpu_ratios;
  double hold_ms = 0;
  double hold_p99_ms = 0;
  double preempted_ms = 0;
  double own_bytes = 0;
  double peak_bytes = 0;
  bool failed = false;
  auto call = [&]() -> asio::awaitable<std::pair<KResult<std::vector<StoredEntry>>, std::chrono::nanoseconds>> {
    const auto cpu = thread_cpu_time();
    auto all = co_await plugin.storage().get_all_entries();
    co_return std::pair(std::move(all), thread_cpu_time() - cpu);
  };
  auto plugin_walk = [&] {
    const long before = testing::heap_live_bytes();
    testing::reset_heap_peak();
    Times t;
    const auto began = Clock::now();
    {
      auto [all, call_cpu] = plugin.rt().run(call());
      if (!all.ok()) {
        failed = true;
        return t;
      }
      entries = all->size();
      own_bytes = static_cast<double>(testing::heap_live_bytes() - before);
      peak_bytes = static_cast<double>(testing::heap_peak_bytes() - before);
      const auto freeing = thread_cpu_time();
      { std::vector<StoredEntry> list = std::move(*all); }
      t.cpu = call_cpu + (thread_cpu_time() - freeing);
    }
    t.wall = Clock::now() - began;
    return t;
  };
  auto raw_timed = [&] {
    Times t;
    const auto cpu = thread_cpu_time();
    const auto began = Clock::now();
    raw_entries = raw_walk(raw);
    t.wall = Clock::now() - began;
    t.cpu = thread_cpu_time() - cpu;
    return t;
  };
  // The lock probe wakes every 20 us and would take its share of the few
  // cores the walks run on: it watches one walk of the plug-in's of its
  // own, before the pairs.
  {
    LockWatch watch(cell);
    (void)plugin_walk();
    hold_ms = ms(watch.stop_and_longest_hold());
    hold_p99_ms = ms(watch.p99());
    preempted_ms = ms(watch.preempted_max());
  }
  // Releasing that walk's snapshot can start a compaction (RocksDB looks at
  // the files again when the oldest snapshot goes): waited out too.
  if (!settle()) {
    state.SkipWithError("the databases did not settle");
    return;
  }
  const auto per_entry = [&](std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / static_cast<double>(entries);
  };
  for (auto _ : state) {
    Times p;
    Times r;
    if (plugin_ns.size() % 2 == 0) {
      p = plugin_walk();
      r = raw_timed();
    } else {
      r = raw_timed();
      p = plugin_walk();
    }
    if (failed || entries != raw_entries) {
      state.SkipWithError(failed ? "enumeration failed" : "the two sides listed different records");
      break;
    }
    state.SetIterationTime(static_cast<double>(p.wall.count()) / 1e9);
    plugin_ns.push_back(per_entry(p.wall));
    raw_ns.push_back(per_entry(r.wall));
    ratios.push_back(raw_ns.back() / plugin_ns.back());
    plugin_cpu_ns.push_back(per_entry(p.cpu));
    raw_cpu_ns.push_back(per_entry(r.cpu));
    cpu_ratios.push_back(raw_cpu_ns.back() / plugin_cpu_ns.back());
  }
  if (plugin_ns.empty()) return;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["plugin_ns/entry"] = median(plugin_ns);
  state.counters["raw_ns/entry"] = median(raw_ns);
  state.counters["raw/plugin"] = median(ratios);
  state.counters["raw/plugin_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["raw/plugin_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["plugin_cpu_ns/entry"] = median(plugin_cpu_ns);
  state.counters["raw_cpu_ns/entry"] = median(raw_cpu_ns);
  state.counters["raw/plugin_cpu"] = median(cpu_ratios);
  state.counters["lock_hold_ms"] = hold_ms;
  state.counters["lock_hold_p99_ms"] = hold_p99_ms;
  state.counters["probe_preempted_ms"] = preempted_ms;
  state.counters["own_bytes/entry"] = own_bytes / static_cast<double>(entries);
  state.counters["peak_bytes/entry"] = peak_bytes / static_cast<double>(entries);
  state.counters["peak/own"] = peak_bytes / own_bytes;
}

// ---------------------------------------------------------------------------
// Garbage collection: one pass over the data set removing its 1 % markers.
// The plug-in's first pass also fills its marker index (reported apart); the
// markers are deleted again through the storage (untimed) before each pass.
// The timer is off here: the row drives the passes itself.

asio::awaitable<void> plant_markers_through(RocksdbStorage& storage, uint32_t groups) {
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t i = 0; i < kItemsPerGroup; ++i) {
      if (!is_marker(g, i)) continue;
      Sample sample{KeyExpr(OwnedKeyExpr::from_keyexpr(keyexpr::from_str_unchecked(grouped_key(g, i)))),
                    Value::make(KBuf()), SampleKind::Delete, old_time(), SourceInfo::empty()};
      auto done = co_await storage.on_sample(std::move(sample));
      if (!done.ok() || *done != IngestOutcome::Removed) std::abort();
    }
  }
}

void BM_PluginGcPass(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  set.copy("gc-plugin");
  PluginStorage plugin(set.root(), "gc-plugin", false, 1, kNoGc);
  GarbageCollectionEvent event(plugin.storage().db_cell());
  const NTP64 start = *NTP64::now();
  {
    LockWatch watch(*plugin.storage().db_cell());
    const auto began = std::chrono::steady_clock::now();
    plugin.rt().run(event.run_at(start));
    state.counters["first_pass_ms"] = ms(std::chrono::steady_clock::now() - began);
    state.counters["first_pass_lock_hold_ms"] = ms(watch.stop_and_longest_hold());
    state.counters["first_pass_probe_preempted_ms"] = ms(watch.preempted_max());
  }
  double hold_ms = 0;
  double hold_p99_ms = 0;
  double preempted_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    plugin.rt().run(plant_markers_through(plugin.storage(), set.groups()));
    // The watcher's thread is started untimed; it only spins on try_lock.
    LockWatch watch(*plugin.storage().db_cell());
    state.ResumeTiming();
    plugin.rt().run(event.run_at(start));
    state.PauseTiming();
    hold_ms = std::max(hold_ms, ms(watch.stop_and_longest_hold()));
    hold_p99_ms = std::max(hold_p99_ms, ms(watch.p99()));
    preempted_ms = std::max(preempted_ms, ms(watch.preempted_max()));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lock_hold_ms"] = hold_ms;
  state.counters["lock_hold_p99_ms"] = hold_p99_ms;
  state.counters["probe_preempted_ms"] = preempted_ms;
  auto guard = plugin.storage().db_cell()->lock_blocking();
  const size_t left = count_records((*guard)->raw(), (*guard)->cf(kDataInfoCf));
  if (left + set.markers() != set.records()) state.SkipWithError("markers left behind");
}

void plant_markers(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* infos, uint32_t groups) {
  const std::string marker = record_of(old_time(), true);
  rocksdb::WriteBatch batch;
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t i = 0; i < kItemsPerGroup; ++i) {
      if (is_marker(g, i)) check(batch.Put(infos, grouped_key(g, i), marker), "put");
    }
  }
  check(db.Write(rocksdb::WriteOptions(), &batch), "write");
}

// The reference: a walk of every record and one batch, under a std::mutex.
void BM_RawGcPass(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  RawRocks raw(set.copy("gc-raw"));
  const uint64_t limit = NTP64::now()->as_u64() - MIN_DELAY_BEFORE_REMOVAL.as_u64();
  std::mutex mutex;
  double hold_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    plant_markers(raw.db(), raw.infos(), set.groups());
    state.ResumeTiming();
    std::lock_guard<std::mutex> lock(mutex);
    const auto held = std::chrono::steady_clock::now();
    rocksdb::WriteBatch batch;
    {
      std::unique_ptr<rocksdb::Iterator> it(raw.db().NewIterator(rocksdb::ReadOptions(), raw.infos()));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const std::string_view record = it->value().ToStringView();
        const auto deleted = decode_deleted_flag(record);
        if (!deleted.ok() || !*deleted) continue;
        const auto t = decode_timestamp(record);
        if (t.ok() && t->time.as_u64() < limit) check(batch.Delete(raw.infos(), it->key()), "delete");
      }
    }
    if (batch.Count() > 0) check(raw.db().Write(rocksdb::WriteOptions(), &batch), "write");
    hold_ms = std::max(hold_ms, ms(std::chrono::steady_clock::now() - held));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lock_hold_ms"] = hold_ms;
  if (count_records(raw.db(), raw.infos()) + set.markers() != set.records()) {
    state.SkipWithError("markers left behind");
  }
}

// ---------------------------------------------------------------------------
// Ingest of new keys into the data set (the freshness read misses)

constexpr int64_t kNewKeyOps = 100000;

void BM_PluginNewKeys(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  set.copy("newkeys-plugin");
  PluginStorage plugin(set.root(), "newkeys-plugin", false);
  const std::vector<std::string> fresh = random_keys(kNewKeyOps, 23);
  long input_allocs = 0;
  const long start = allocations();
  plugin.rt().run(plugin_ingest_loop(state, plugin.storage(), Keys::Misses, fresh, input_allocs));
  report(state, allocations() - start);
}

void BM_RawNewKeys(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  RawRocks raw(set.copy("newkeys-raw"));
  const std::string record = record_of(new_reception_timestamp(), false);
  const std::vector<std::string> fresh = random_keys(kNewKeyOps, 23);
  size_t i = 0;
  const long start = allocations();
  for (auto _ : state) raw_ingest(raw, fresh[i++ % fresh.size()], payload_bytes(), record);
  report(state, allocations() - start);
}

// ---------------------------------------------------------------------------
// Ingest latency at 1 000 samples/s, open loop (each sample is sent at its
// time whether or not the earlier ones are done), for 15 s, while the
// collection runs at its real period: every tenth sample deletes a stored
// key, so each pass has markers to remove, and the first pass fills the
// marker index and removes the data set's 1 %. The reference is the same
// load with the collection off. Latency counts from the sample's due time.
//
// Each sample slower than kSlowSample is put down to the largest of its three
// parts: the sender woke late (sleep_until's overshoot, or an earlier step of
// the sender that ran past the due time), a runtime thread started it late,
// or the storage took long (its queue, the mutex, the write). An idle thread
// that wakes at the same rate half a period after each sample and does
// nothing else shows the machine's own wake-up tail in the same run.

constexpr int kRate = 1000;
constexpr int kLatencySeconds = 15;
constexpr std::chrono::milliseconds kSlowSample{1};

// How long the calling thread has waited on the run queue so far (Linux's
// per-thread schedstat); 0 where it cannot be read.
std::chrono::nanoseconds run_queue_wait() {
  // Read afresh each time (a stdio stream would serve its buffer again).
  thread_local const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  text[n] = '\0';
  unsigned long long ran = 0;
  unsigned long long waited = 0;
  if (std::sscanf(text, "%llu %llu", &ran, &waited) != 2) return {};
  return std::chrono::nanoseconds(waited);
}

// A thread that sleeps until each of `count` times `period` apart from
// `first` and notes how late it woke, and whether it spent most of that
// waiting on the run queue (a busy core) rather than not being woken at all.
class WakeProbe {
 public:
  WakeProbe(std::chrono::steady_clock::time_point first, std::chrono::nanoseconds period, size_t count)
      : late_(count), thread_([this, first, period, count] {
          for (size_t i = 0; i < count; ++i) {
            const auto due = first + period * static_cast<int64_t>(i);
            const auto queued_before = run_queue_wait();
            std::this_thread::sleep_until(due);
            late_[i] = std::chrono::steady_clock::now() - due;
            if (late_[i] > kSlowSample && run_queue_wait() - queued_before > late_[i] / 2) ++queued_;
          }
        }) {}
  ~WakeProbe() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // REQUIRES: joined.
  std::vector<std::chrono::nanoseconds> sorted_lateness() const {
    auto sorted = late_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // Wake-ups later than kSlowSample that waited mostly on the run queue.
  size_t queued() const { return queued_; }

 private:
  std::vector<std::chrono::nanoseconds> late_;
  size_t queued_ = 0;
  std::thread thread_;
};

void BM_IngestLatency(benchmark::State& state, int scale, bool collect) {
  using Clock = std::chrono::steady_clock;
  const Dataset& set = dataset(scale);
  const std::string dir = collect ? "latency-gc" : "latency-nogc";
  set.copy(dir);
  PluginStorage plugin(set.root(), dir, false, 2, collect ? GC_PERIOD : kNoGc);
  const size_t ops = size_t{kRate} * kLatencySeconds;
  const std::chrono::nanoseconds period = std::chrono::nanoseconds(std::chrono::seconds(1)) / kRate;
  const std::vector<std::string> fresh = random_keys(ops, 29);
  const auto deleted = random_stored_keys(set.groups(), ops / 10 + 1);
  struct Times {
    Clock::time_point due, woke, started, done;
  };
  std::vector<Times> times(ops);
  std::vector<std::chrono::nanoseconds> idle;
  size_t idle_queued = 0;
  for (auto _ : state) {
    std::atomic<size_t> done{0};
    std::promise<void> all_done;
    const auto t0 = Clock::now() + std::chrono::milliseconds(10);
    WakeProbe probe(t0 + period / 2, period, ops);
    for (size_t i = 0; i < ops; ++i) {
      const auto due = t0 + period * static_cast<int64_t>(i);
      std::this_thread::sleep_until(due);
      times[i].due = due;
      times[i].woke = Clock::now();
      Sample sample = i % 10 == 9 ? Sample{KeyExpr(OwnedKeyExpr::from_keyexpr(keyexpr::from_str_unchecked(deleted[i / 10]))),
                                           Value::make(KBuf()), SampleKind::Delete, std::nullopt, SourceInfo::empty()}
                                  : put_sample(fresh[i]);
      asio::co_spawn(
          plugin.rt().context(),
          [&, i, sample = std::move(sample)]() mutable -> asio::awaitable<void> {
            times[i].started = Clock::now();
            auto outcome = co_await plugin.storage().on_sample(std::move(sample));
            if (!outcome.ok()) std::abort();
            times[i].done = Clock::now();
            if (done.fetch_add(1) + 1 == ops) all_done.set_value();
          },
          asio::detached);
    }
    all_done.get_future().wait();
    probe.join();
    idle = probe.sorted_lateness();
    idle_queued = probe.queued();
  }
  std::vector<std::chrono::nanoseconds> latency;
  std::vector<std::chrono::nanoseconds> in_storage;
  size_t slow = 0;
  size_t slow_sender = 0;
  size_t slow_dispatch = 0;
  size_t slow_storage = 0;
  for (const Times& t : times) {
    latency.push_back(t.done - t.due);
    in_storage.push_back(t.done - t.started);
    if (latency.back() <= kSlowSample) continue;
    ++slow;
    const auto sender = t.woke - t.due;
    const auto dispatch = t.started - t.woke;
    const auto storage = t.done - t.started;
    if (sender >= dispatch && sender >= storage) {
      ++slow_sender;
    } else if (dispatch >= storage) {
      ++slow_dispatch;
    } else {
      ++slow_storage;
    }
  }
  std::sort(latency.begin(), latency.end());
  std::sort(in_storage.begin(), in_storage.end());
  const auto us = [](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e3; };
  const auto count = [](size_t n) { return static_cast<double>(n); };
  state.counters["p50_us"] = us(latency[ops / 2]);
  state.counters["p99_us"] = us(latency[ops * 99 / 100]);
  state.counters["max_us"] = us(latency.back());
  state.counters["storage_p99_us"] = us(in_storage[ops * 99 / 100]);
  state.counters["storage_max_us"] = us(in_storage.back());
  state.counters["slow"] = count(slow);
  state.counters["slow_sender"] = count(slow_sender);
  state.counters["slow_dispatch"] = count(slow_dispatch);
  state.counters["slow_storage"] = count(slow_storage);
  state.counters["idle_p99_us"] = us(idle[idle.size() * 99 / 100]);
  state.counters["idle_max_us"] = us(idle.back());
  state.counters["idle_slow"] =
      count(static_cast<size_t>(std::count_if(idle.begin(), idle.end(), [](auto d) { return d > kSlowSample; })));
  state.counters["idle_slow_queued"] = count(idle_queued);
  state.SetItemsProcessed(static_cast<int64_t>(ops) * state.iterations());
}

// ---------------------------------------------------------------------------

void register_all() {
  auto both = [](const std::string& row, auto plugin, auto raw, auto configure) {
    configure(benchmark::RegisterBenchmark(("storage/" + row).c_str(), plugin)->UseRealTime());
    configure(benchmark::RegisterBenchmark(("raw/" + row).c_str(), raw)->UseRealTime());
  };
  auto ingest_ops = [](benchmark::internal::Benchmark* b) { b->Iterations(kIngestOps); };
  auto few = [](benchmark::internal::Benchmark* b) { b->Iterations(4); };
  auto two = [](benchmark::internal::Benchmark* b) { b->Iterations(2); };
  auto once = [](benchmark::internal::Benchmark* b) { b->Iterations(1); };
  auto timed = [](benchmark::internal::Benchmark* b) { b->MinTime(1.0); };
  auto new_keys = [](benchmark::internal::Benchmark* b) { b->Iterations(kNewKeyOps); };

  both(
      "ingest_misses", [](benchmark::State& s) { BM_PluginIngest(s, Keys::Misses); },
      [](benchmark::State& s) { BM_RawIngest(s, Keys::Misses); }, ingest_ops);
  both(
      "ingest_overwrites", [](benchmark::State& s) { BM_PluginIngest(s, Keys::Overwrites); },
      [](benchmark::State& s) { BM_RawIngest(s, Keys::Overwrites); }, ingest_ops);
  // The "sync": true setting: each write waits for the log's fsync (its cost:
  // this row beside ingest_misses).
  both(
      "ingest_misses_sync", [](benchmark::State& s) { BM_PluginIngest(s, Keys::Misses, true); },
      [](benchmark::State& s) { BM_RawIngest(s, Keys::Misses, true); },
      [](benchmark::internal::Benchmark* b) { b->Iterations(3000); });
  both("ingest_4_writers", BM_PluginConcurrentIngest, BM_RawConcurrentIngest,
       [](benchmark::internal::Benchmark* b) { b->Iterations(5); });
  both("exact_query", BM_PluginExactQuery, BM_RawExactQuery, timed);
  for (int scale : {1, 10}) {
    const std::string x = scale == 1 ? "" : "_10x";
    both(
        "wildcard_query" + x, [scale](benchmark::State& s) { BM_PluginWildcardQuery(s, scale); },
        [scale](benchmark::State& s) { BM_RawWildcardQuery(s, scale); }, timed);
    // One row holds both sides (see BM_Enumeration); its time is the plug-in's.
    benchmark::RegisterBenchmark(("storage/enumeration" + x).c_str(),
                                 [scale](benchmark::State& s) { BM_Enumeration(s, scale); })
        ->UseManualTime()
        ->Iterations(scale == 1 ? 7 : 3);
    both(
        "gc_pass" + x, [scale](benchmark::State& s) { BM_PluginGcPass(s, scale); },
        [scale](benchmark::State& s) { BM_RawGcPass(s, scale); }, scale == 1 ? few : two);
    both(
        "ingest_new_keys" + x, [scale](benchmark::State& s) { BM_PluginNewKeys(s, scale); },
        [scale](benchmark::State& s) { BM_RawNewKeys(s, scale); }, new_keys);
    // The reference of a latency row is the plug-in with the collection off.
    both(
        "ingest_latency" + x, [scale](benchmark::State& s) { BM_IngestLatency(s, scale, true); },
        [scale](benchmark::State& s) { BM_IngestLatency(s, scale, false); }, once);
  }
}

}  // namespace
}  // namespace kavex::rocksdb_backend

int main(int argc, char** argv) {
  kavex::rocksdb_backend::register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("dataset_keys", std::to_string(kavex::rocksdb_backend::dataset_keys()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
