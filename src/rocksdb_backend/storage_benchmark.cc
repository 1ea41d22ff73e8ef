// Benchmarks of the storage beside raw RocksDB doing the same work in the
// same binary: the same library, and the database opened with the plug-in's
// own settings (db_setup: its table Bloom filters, its bounded memtables, the
// records' memtable filter, its logger), the column families "default" and
// "data_info", 16-byte keys and 64-byte values. What each reference does is
// said beside it below and in the table scripts/bench_table.py prints.
//
// The comparison rows are paired: one row holds both sides and times blocks
// of operations of each, back to back in alternating order (the machine's
// speed drifts over seconds); it reports the median time per operation of
// each side's blocks and the median of the pairs' ratios (raw / plug-in) with
// their spread. The plug-in's storages run their garbage collection at its
// real period (5 s), and the rows whose ratio has a goal also start a pass,
// as the timer would, when their timed part starts, and go on until that pass
// has ended: so collection runs inside them (at N records and more it is the
// first pass, which fills the marker index and removes the data set's 1 %
// deletion markers). They report how many passes ended inside the row
// (gc_passes, the timer's included) and how long the started one took. The
// exact-query rows settle both sides first instead, as the enumeration rows
// do, and the collection rows drive the passes themselves.
//
// A counting operator new reports heap allocations per operation (allocs/op)
// where a row counts them.
//
// KAVEX_BENCH_KEYS (default 1000000) sets the size N of the data sets of the
// query, enumeration, collection and scale rows; the "_10x" rows use 10 N,
// and the "_100x" rows, registered only when KAVEX_BENCH_100X=1, 100 N.
// KAVEX_BENCH_DATA names a directory that keeps the data sets between runs;
// with KAVEX_BENCH_BUILD_ONLY=1 the binary only builds the missing ones.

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
#include <functional>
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
#include <rocksdb/utilities/checkpoint.h>
#include <rocksdb/write_batch.h>

#include "async/runtime.h"
#include "core/counting_allocator_testing.h"
#include "datainfo/datainfo.h"
#include "host/interface_testing.h"
#include "rocksdb_backend/gc.h"
#include "rocksdb_backend/storage.h"

namespace kavex::rocksdb_backend {
namespace {

using testing::Runtime;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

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

bool env_flag(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && std::string_view(text) == "1";
}

// The data-set scales whose rows are registered: 1 and 10, and 100 when asked.
std::vector<int> scales() { return env_flag("KAVEX_BENCH_100X") ? std::vector{1, 10, 100} : std::vector{1, 10}; }

std::string scale_suffix(int scale) { return scale == 1 ? "" : "_" + std::to_string(scale) + "x"; }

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

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---------------------------------------------------------------------------
// The reference side: the database opened directly, with the plug-in's
// settings.

class RawRocks {
 public:
  explicit RawRocks(const std::filesystem::path& path, bool sync = false) {
    DbSetup setup = db_setup(path, DbOpenOptions{.create_if_missing = true, .sync = sync});
    write_options_ = setup.write_options;
    rocksdb::DB* raw = nullptr;
    check(rocksdb::DB::Open(setup.options, path.string(), setup.families, &handles_, &raw), "open");
    db_.reset(raw);
  }
  ~RawRocks() {
    for (auto* h : handles_) (void)db_->DestroyColumnFamilyHandle(h);
    (void)db_->Close();
  }
  rocksdb::DB& db() { return *db_; }
  rocksdb::ColumnFamilyHandle* payloads() { return handles_[0]; }
  rocksdb::ColumnFamilyHandle* infos() { return handles_[1]; }
  // The plug-in's write options (sync as opened).
  const rocksdb::WriteOptions& write_options() const { return write_options_; }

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
  rocksdb::WriteOptions write_options_;
};

// The raw ingest step: read the stored record, then write payload and record
// in one batch.
void raw_ingest(RawRocks& raw, const rocksdb::Slice& key, const rocksdb::Slice& value,
                const rocksdb::Slice& record) {
  rocksdb::PinnableSlice stored;
  const rocksdb::Status s = raw.db().Get(rocksdb::ReadOptions(), raw.infos(), key, &stored);
  if (!s.ok() && !s.IsNotFound()) std::abort();
  benchmark::DoNotOptimize(stored.data());
  rocksdb::WriteBatch batch;
  check(batch.Put(raw.payloads(), key, value), "put");
  check(batch.Put(raw.infos(), key, record), "put");
  check(raw.db().Write(raw.write_options(), &batch), "write");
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
  asio::awaitable<bool> send(Sample sample) override { co_return *try_send(sample); }
  // Never waits, as a host's channel with room does not.
  std::optional<bool> try_send(Sample& sample) override {
    replies_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(sample.value.payload.size(), std::memory_order_relaxed);
    return true;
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



// A 64-bit mix of n (splitmix64's finaliser): distinct n give distinct keys.
uint64_t mix(uint64_t n) {
  n += 0x9e3779b97f4a7c15ull;
  n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9ull;
  n = (n ^ (n >> 27)) * 0x94d049bb133111ebull;
  return n ^ (n >> 31);
}

// ---------------------------------------------------------------------------
// Collection inside a row, and paired rows

// The collection passes that have ended over the storage's database.
uint64_t gc_passes(RocksdbStorage& storage) {
  auto guard = storage.db_cell()->lock_blocking();
  return (*guard)->markers().passes();
}

// A collection pass started on the storage's runtime as its timer would start
// one, when a row's timed part starts. The timer's own passes go on beside it.
class ForcedPass {
 public:
  explicit ForcedPass(PluginStorage& plugin)
      : storage_(plugin.storage()),
        event_(plugin.storage().db_cell()),
        passes_before_(gc_passes(storage_)),
        done_future_(done_.get_future()),
        began_(Clock::now()) {
    asio::co_spawn(plugin.rt().context(), run(), asio::detached);
  }
  ForcedPass(const ForcedPass&) = delete;
  ForcedPass& operator=(const ForcedPass&) = delete;
  ~ForcedPass() { done_future_.wait(); }

  bool ended() const { return ended_.load(); }
  // At the end of the row's timed part: gc_passes (the passes that ended
  // inside it, this one's and the timer's), gc_pass_ms (this pass's time,
  // waited for if it had not ended) and gc_pass_inside (1 when it ended
  // inside the timed part).
  void report(benchmark::State& state) {
    const bool inside = ended();
    const uint64_t passes = gc_passes(storage_) - passes_before_;
    done_future_.wait();
    state.counters["gc_passes"] = static_cast<double>(passes);
    state.counters["gc_pass_ms"] = ms(took_);
    state.counters["gc_pass_inside"] = inside ? 1 : 0;
  }

 private:
  asio::awaitable<void> run() {
    co_await event_.run();
    took_ = Clock::now() - began_;
    ended_.store(true);
    done_.set_value();
  }

  RocksdbStorage& storage_;
  GarbageCollectionEvent event_;
  uint64_t passes_before_;
  std::promise<void> done_;
  std::future<void> done_future_;
  Clock::time_point began_;
  std::chrono::nanoseconds took_{};
  std::atomic<bool> ended_{false};
};

// What a paired row measured, block by block.
struct Pairs {
  std::vector<double> plugin_ns;  // wall time per operation of each plug-in block
  std::vector<double> raw_ns;
  std::vector<double> ratios;  // raw / plug-in, pair by pair
  int64_t plugin_ops = 0;
  std::chrono::nanoseconds plugin_time{};
  // Allocations per operation of each side, over the pairs run with no
  // forced pass going on (the pass allocates on other threads).
  long plugin_allocs = 0;
  long raw_allocs = 0;
  int64_t quiet_plugin_ops = 0;
  int64_t quiet_raw_ops = 0;
};

// Runs one block of each side per pair, the plug-in's first in even pairs
// and second in odd ones: `min_pairs` pairs, then more while `more()` holds
// (at most 100 000 pairs). A block returns the operations it did; it is timed
// here, in wall time. `quiet()` tells whether a pair ran with nothing else
// going on (for the allocation counts).
template <typename PluginBlock, typename RawBlock>
Pairs run_pairs(int min_pairs, PluginBlock plugin_block, RawBlock raw_block,
                const std::function<bool()>& more = nullptr, const std::function<bool()>& quiet = nullptr) {
  Pairs pairs;
  struct Timed {
    std::chrono::nanoseconds time;
    int64_t ops;
    long allocs;
  };
  const auto timed = [](auto& block) {
    const long allocs = allocations();
    const auto began = Clock::now();
    const int64_t ops = static_cast<int64_t>(block());
    return Timed{Clock::now() - began, ops, allocations() - allocs};
  };
  for (int i = 0; i < 100000 && (i < min_pairs || (more && more())); ++i) {
    const bool counted = !quiet || quiet();
    Timed p{};
    Timed r{};
    if (i % 2 == 0) {
      p = timed(plugin_block);
      r = timed(raw_block);
    } else {
      r = timed(raw_block);
      p = timed(plugin_block);
    }
    pairs.plugin_ns.push_back(static_cast<double>(p.time.count()) / static_cast<double>(p.ops));
    pairs.raw_ns.push_back(static_cast<double>(r.time.count()) / static_cast<double>(r.ops));
    pairs.ratios.push_back(pairs.raw_ns.back() / pairs.plugin_ns.back());
    pairs.plugin_ops += p.ops;
    pairs.plugin_time += p.time;
    if (counted) {
      pairs.plugin_allocs += p.allocs;
      pairs.raw_allocs += r.allocs;
      pairs.quiet_plugin_ops += p.ops;
      pairs.quiet_raw_ops += r.ops;
    }
  }
  return pairs;
}

// The row's time is the plug-in's blocks'; its counters the medians.
void report_pairs(benchmark::State& state, const Pairs& pairs) {
  if (pairs.ratios.empty()) return;
  state.SetIterationTime(static_cast<double>(pairs.plugin_time.count()) / 1e9);
  state.SetItemsProcessed(pairs.plugin_ops);
  state.counters["pairs"] = static_cast<double>(pairs.ratios.size());
  state.counters["plugin_ns/op"] = median(pairs.plugin_ns);
  state.counters["raw_ns/op"] = median(pairs.raw_ns);
  state.counters["raw/plugin"] = median(pairs.ratios);
  state.counters["raw/plugin_min"] = *std::min_element(pairs.ratios.begin(), pairs.ratios.end());
  state.counters["raw/plugin_max"] = *std::max_element(pairs.ratios.begin(), pairs.ratios.end());
  if (pairs.quiet_plugin_ops > 0 && pairs.quiet_raw_ops > 0) {
    state.counters["allocs/op"] =
        static_cast<double>(pairs.plugin_allocs) / static_cast<double>(pairs.quiet_plugin_ops);
    state.counters["raw_allocs/op"] = static_cast<double>(pairs.raw_allocs) / static_cast<double>(pairs.quiet_raw_ops);
  }
}

// A paired row with a collection pass forced when it starts: at least
// `min_pairs` pairs, and on until the pass has ended.
template <typename PluginBlock, typename RawBlock>
void run_pairs_with_pass(benchmark::State& state, PluginStorage& plugin, int min_pairs, PluginBlock plugin_block,
                         RawBlock raw_block) {
  for (auto _ : state) {
    ForcedPass pass(plugin);
    const Pairs pairs = run_pairs(
        min_pairs, plugin_block, raw_block, [&] { return !pass.ended(); }, [&] { return pass.ended(); });
    pass.report(state);
    report_pairs(state, pairs);
  }
}

// ---------------------------------------------------------------------------
// Ingest, one writer: new keys (the freshness read misses) or overwrites of
// stored keys. Reference: a Get of the record, then one batch of the payload
// and the record (the plug-in's write options), per sample.

constexpr size_t kIngestBlock = 5000;
constexpr size_t kStoredKeys = 20000;

enum class Keys { Misses, Overwrites };

const std::vector<std::string>& stored_keys() {
  static const std::vector<std::string> keys = random_keys(kStoredKeys, 7);
  return keys;
}

// The key of step i: a new random key, or one of the stored keys.
std::string ingest_key_at(Keys keys, uint64_t i) {
  return keys == Keys::Misses ? ingest_key(mix(i)) : stored_keys()[(i * 7919) % kStoredKeys];
}

asio::awaitable<void> plugin_ingest_block(RocksdbStorage& storage, Keys keys, uint64_t first, size_t n) {
  for (uint64_t i = first; i < first + n; ++i) {
    Sample sample = put_sample(ingest_key_at(keys, i));
    auto outcome = co_await storage.on_sample(std::move(sample));
    if (!outcome.ok() || *outcome != IngestOutcome::Stored) std::abort();
  }
}

void BM_Ingest(benchmark::State& state, Keys keys, bool sync, size_t block, int min_pairs) {
  TempDir root;
  PluginStorage plugin(root.path(), "db", true, 1, GC_PERIOD, sync);
  RawRocks raw(root.path() / "raw", sync);
  const std::string record = record_of(new_reception_timestamp(), false);
  if (keys == Keys::Overwrites) {
    plugin.rt().run(plugin_ingest_block(plugin.storage(), Keys::Overwrites, 0, kStoredKeys));
    for (size_t i = 0; i < kStoredKeys; ++i) raw_ingest(raw, stored_keys()[i], payload_bytes(), record);
  }
  uint64_t plugin_next = 0;
  uint64_t raw_next = 0;
  run_pairs_with_pass(
      state, plugin, min_pairs,
      [&] {
        plugin.rt().run(plugin_ingest_block(plugin.storage(), keys, plugin_next, block));
        plugin_next += block;
        return block;
      },
      [&] {
        for (size_t i = 0; i < block; ++i) raw_ingest(raw, ingest_key_at(keys, raw_next++), payload_bytes(), record);
        return block;
      });
}

// ---------------------------------------------------------------------------
// The raw ingest step over keys and values read from the file that
// KAVEX_BENCH_RAW_KEYS names (a line each: key, a tab, value), in its order,
// into a new database: the reference of work the tool does with the same
// keys (its shell row). Each row read and timed once, as the tool's run is.

void BM_RawListedKeys(benchmark::State& state, const std::string& file) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  if (entries.empty()) {
    state.SkipWithError("KAVEX_BENCH_RAW_KEYS names no key");
    return;
  }
  const std::string record = record_of(new_reception_timestamp(), false);
  for (auto _ : state) {
    TempDir root;
    RawRocks raw(root.path() / "raw");
    const auto began = Clock::now();
    for (const auto& [key, value] : entries) raw_ingest(raw, key, value, record);
    state.SetIterationTime(static_cast<double>((Clock::now() - began).count()) / 1e9);
  }
  state.SetItemsProcessed(static_cast<int64_t>(entries.size()) * state.iterations());
}

// ---------------------------------------------------------------------------
// Ingest, concurrent writers with distinct keys: `writers` tasks on a runtime
// of `threads` threads beside `writers` threads writing raw (Get + batch each,
// no lock of their own: RocksDB's write group is what they share). Rows: 4
// tasks on 4 threads; 16 tasks on as many threads as `kavex-host serve` runs
// its storages on with the CPUs this process may use (host_runtime_threads:
// 2 on two cores, else 3), the writers of 16 keep-alive PUT clients.

constexpr size_t kOpsPerWriter = 2500;

// The key writer `w` of `writers` writes at step i of round r: new in every
// round.
std::string writer_key(int writers, int round, int w, size_t i) {
  return ingest_key(mix((static_cast<uint64_t>(round) * static_cast<uint64_t>(writers) + static_cast<uint64_t>(w)) *
                            kOpsPerWriter +
                        i));
}

asio::awaitable<void> plugin_writer(RocksdbStorage& storage, int writers, int round, int w) {
  for (size_t i = 0; i < kOpsPerWriter; ++i) {
    // Bound first: g++ 12 mishandles a temporary argument inside co_await.
    Sample sample = put_sample(writer_key(writers, round, w, i));
    auto outcome = co_await storage.on_sample(std::move(sample));
    if (!outcome.ok() || *outcome != IngestOutcome::Stored) std::abort();
  }
}

void BM_ConcurrentIngest(benchmark::State& state, int writers, int threads) {
  TempDir root;
  PluginStorage plugin(root.path(), "db", true, threads);
  RawRocks raw(root.path() / "raw");
  const std::string record = record_of(new_reception_timestamp(), false);
  int plugin_round = 0;
  int raw_round = 0;
  run_pairs_with_pass(
      state, plugin, 10,
      [&] {
        std::vector<std::future<void>> done;
        for (int w = 0; w < writers; ++w) {
          done.push_back(asio::co_spawn(plugin.rt().context(),
                                        plugin_writer(plugin.storage(), writers, plugin_round, w), asio::use_future));
        }
        for (auto& d : done) d.get();
        ++plugin_round;
        return static_cast<size_t>(writers) * kOpsPerWriter;
      },
      [&] {
        std::vector<std::thread> raw_writers;
        for (int w = 0; w < writers; ++w) {
          raw_writers.emplace_back([&, w] {
            for (size_t i = 0; i < kOpsPerWriter; ++i) {
              raw_ingest(raw, writer_key(writers, raw_round, w, i), payload_bytes(), record);
            }
          });
        }
        for (auto& t : raw_writers) t.join();
        ++raw_round;
        return static_cast<size_t>(writers) * kOpsPerWriter;
      });
}

// ---------------------------------------------------------------------------
// Import: new keys in batches of 512, as the host tool's import ingests them
// (each batch in 32 lanes by key, on a runtime of the tool's size, the
// next batch once the last has ended). Reference: per batch one MultiGet of
// the 512 records and one write batch of their 1 024 puts.

constexpr size_t kImportBatch = 512;
constexpr size_t kImportLanes = 32;
constexpr size_t kImportBatchesPerBlock = 20;

asio::awaitable<void> import_lane(RocksdbStorage& storage, std::vector<std::string> keys,
                                  std::shared_ptr<std::atomic<size_t>> left, std::shared_ptr<std::promise<void>> done) {
  for (const auto& key : keys) {
    Sample sample = put_sample(key);
    auto outcome = co_await storage.on_sample(std::move(sample));
    if (!outcome.ok() || *outcome != IngestOutcome::Stored) std::abort();
  }
  if (left->fetch_sub(1) == 1) done->set_value();
}

void BM_ImportBatches(benchmark::State& state) {
  TempDir root;
  PluginStorage plugin(root.path(), "db", true, host_runtime_threads());
  RawRocks raw(root.path() / "raw");
  const std::string record = record_of(new_reception_timestamp(), false);
  uint64_t plugin_next = 0;
  uint64_t raw_next = 0;
  run_pairs_with_pass(
      state, plugin, 10,
      [&] {
        for (size_t b = 0; b < kImportBatchesPerBlock; ++b) {
          std::vector<std::vector<std::string>> lanes(kImportLanes);
          for (size_t i = 0; i < kImportBatch; ++i) {
            std::string key = ingest_key(mix(plugin_next++));
            lanes[std::hash<std::string_view>{}(key) % kImportLanes].push_back(std::move(key));
          }
          auto left = std::make_shared<std::atomic<size_t>>(0);
          for (const auto& lane : lanes) *left += lane.empty() ? 0 : 1;
          auto done = std::make_shared<std::promise<void>>();
          auto finished = done->get_future();
          for (auto& lane : lanes) {
            if (lane.empty()) continue;
            asio::co_spawn(plugin.rt().context(), import_lane(plugin.storage(), std::move(lane), left, done),
                           asio::detached);
          }
          finished.wait();
        }
        return kImportBatchesPerBlock * kImportBatch;
      },
      [&] {
        for (size_t b = 0; b < kImportBatchesPerBlock; ++b) {
          std::vector<std::string> keys;
          keys.reserve(kImportBatch);
          for (size_t i = 0; i < kImportBatch; ++i) keys.push_back(ingest_key(mix(raw_next++)));
          std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
          std::vector<rocksdb::PinnableSlice> records(keys.size());
          std::vector<rocksdb::Status> statuses(keys.size());
          raw.db().MultiGet(rocksdb::ReadOptions(), raw.infos(), slices.size(), slices.data(), records.data(),
                            statuses.data());
          for (const auto& s : statuses) {
            if (!s.ok() && !s.IsNotFound()) std::abort();
          }
          rocksdb::WriteBatch batch;
          for (const auto& key : slices) {
            check(batch.Put(raw.payloads(), key, payload_bytes()), "put");
            check(batch.Put(raw.infos(), key, record), "put");
          }
          check(raw.db().Write(raw.write_options(), &batch), "write");
        }
        return kImportBatchesPerBlock * kImportBatch;
      });
}

// ---------------------------------------------------------------------------
// Data sets for the query, enumeration, collection and scale rows: N records
// (KAVEX_BENCH_KEYS), 10 N and 100 N, in groups of kItemsPerGroup keys, every
// hundredth a deletion marker older than any pass's limit. Each is built once
// with raw batches (the plug-in's settings) and compacted (kept under KAVEX_BENCH_DATA when that names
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

// ---------------------------------------------------------------------------
// Settling both sides of a row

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

// Deletes the data set's markers from the raw side in one batch: what the
// plug-in's first collection pass removes.
void delete_set_markers(RawRocks& raw, const Dataset& set) {
  rocksdb::WriteBatch batch;
  for (uint32_t g = 0; g < set.groups(); ++g) {
    for (uint32_t i = 0; i < kItemsPerGroup; ++i) {
      if (is_marker(g, i)) check(batch.Delete(raw.infos(), grouped_key(g, i)), "delete");
    }
  }
  check(raw.db().Write(rocksdb::WriteOptions(), &batch), "write");
}

// Whether both sides of a row have settled in the same state: the plug-in's
// marker index filled with no marker left (its first pass has run), and
// neither database with a flush or compaction running or pending, at three
// polls in a row each. False after two minutes.
bool settled(PluginStorage& plugin, RawRocks& raw) {
  DbCell& cell = *plugin.storage().db_cell();
  return wait_until([&] {
           auto guard = cell.lock_blocking();
           Db& db = **guard;
           return db.markers().filled() && db.markers().size() == 0 && quiet(db.raw(), db.handles());
         }) &&
         wait_until([&] { return quiet(raw.db(), {raw.payloads(), raw.infos()}); });
}

// ---------------------------------------------------------------------------
// Exact query of a stored key, paired as the enumeration is: both sides
// settle first (the plug-in's first collection pass forced and ended, the
// raw side's markers deleted alike, no flush or compaction running or
// pending on either), then pairs of blocks are timed back to back in
// alternating order, with the collection at its real period meanwhile (its
// passes are counted). Plug-in: on_query of the key, its reply taken by a
// counting channel, on a 2-thread runtime. Reference: a Get of the payload
// and a Get of the record (the plug-in reads the two in a snapshot taken
// under its mutex; the reference takes none).

constexpr size_t kQueryKeys = 4096;
constexpr size_t kExactBlock = 2000;

asio::awaitable<void> plugin_exact_block(RocksdbStorage& storage, const std::vector<std::string>& keys, size_t first,
                                         size_t n, const std::shared_ptr<CountingChannel>& channel) {
  for (size_t i = first; i < first + n; ++i) {
    Query query = query_of(keys[i % keys.size()], channel);
    auto done = co_await storage.on_query(std::move(query));
    if (!done.ok()) std::abort();
  }
}

void BM_ExactQuery(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  set.copy("exact-plugin");
  PluginStorage plugin(set.root(), "exact-plugin", false, 2);
  RawRocks raw(set.copy("exact-raw"));
  delete_set_markers(raw, set);
  {
    GarbageCollectionEvent first_pass(plugin.storage().db_cell());
    plugin.rt().run(first_pass.run());
  }
  if (!settled(plugin, raw)) {
    state.SkipWithError("the databases did not settle");
    return;
  }
  const auto keys = random_stored_keys(set.groups(), kQueryKeys);
  auto channel = std::make_shared<CountingChannel>();
  size_t plugin_next = 0;
  size_t raw_next = 0;
  const uint64_t passes_before = gc_passes(plugin.storage());
  for (auto _ : state) {
    const Pairs pairs = run_pairs(
        40,
        [&] {
          plugin.rt().run(plugin_exact_block(plugin.storage(), keys, plugin_next, kExactBlock, channel));
          plugin_next += kExactBlock;
          return kExactBlock;
        },
        [&] {
          for (size_t n = 0; n < kExactBlock; ++n) {
            const rocksdb::Slice key(keys[raw_next++ % keys.size()]);
            std::string payload;
            std::string record;
            check(raw.db().Get(rocksdb::ReadOptions(), raw.payloads(), key, &payload), "get");
            check(raw.db().Get(rocksdb::ReadOptions(), raw.infos(), key, &record), "get");
            benchmark::DoNotOptimize(payload.data());
            benchmark::DoNotOptimize(record.data());
          }
          return kExactBlock;
        });
    report_pairs(state, pairs);
  }
  state.counters["gc_passes"] = static_cast<double>(gc_passes(plugin.storage()) - passes_before);
  if (channel->replies() != plugin_next) state.SkipWithError("replies missing");
}

// ---------------------------------------------------------------------------
// Wildcard query of one group of kItemsPerGroup keys (990 stored values and,
// until the collection removed them, 10 markers), paired. Plug-in: on_query
// of p/kNNNNN/**, replies taken by a counting channel, on a 2-thread runtime.
// Reference: what the plug-in's scan reads, as it reads it: one snapshot, an
// iterator over the group's records and one over its payloads walked side by
// side (both bounded by the group's prefix), each record decoded, markers
// skipped, and each value's key, payload and timestamp copied into a result
// (a batch of at most 256 kept, as the plug-in's replies are).

constexpr size_t kWildcardBlock = 16;

asio::awaitable<void> plugin_wildcard_block(RocksdbStorage& storage, const std::vector<uint32_t>& groups, size_t first,
                                            size_t n, const std::shared_ptr<CountingChannel>& channel) {
  for (size_t i = first; i < first + n; ++i) {
    Query query = query_of(group_selector(groups[i % groups.size()]), channel);
    auto done = co_await storage.on_query(std::move(query));
    if (!done.ok()) std::abort();
  }
}

struct RawResult {
  std::string key;
  std::string payload;
  Timestamp timestamp;
};

// One wildcard query of the reference; the number of values found.
size_t raw_wildcard(RawRocks& raw, uint32_t group, std::vector<RawResult>& results) {
  const std::string selector = group_selector(group);
  const std::string prefix = selector.substr(0, selector.size() - 3);  // "p/k01234"
  std::string bound = prefix;
  ++bound.back();
  const rocksdb::Slice bound_slice(bound);
  rocksdb::ManagedSnapshot snapshot(&raw.db());
  rocksdb::ReadOptions options;
  options.snapshot = snapshot.snapshot();
  options.iterate_upper_bound = &bound_slice;
  std::unique_ptr<rocksdb::Iterator> records(raw.db().NewIterator(options, raw.infos()));
  std::unique_ptr<rocksdb::Iterator> payloads(raw.db().NewIterator(options, raw.payloads()));
  size_t found = 0;
  results.clear();
  payloads->Seek(prefix);
  for (records->Seek(prefix); records->Valid(); records->Next()) {
    auto info = decode_data_info(records->value().ToStringView());
    if (!info.ok()) std::abort();
    if (info->deleted) continue;
    while (payloads->Valid() && payloads->key().compare(records->key()) < 0) payloads->Next();
    if (!payloads->Valid() || payloads->key() != records->key()) continue;
    if (results.size() == kQueryBatchResults) results.clear();
    results.push_back(RawResult{records->key().ToString(), payloads->value().ToString(), info->timestamp});
    ++found;
  }
  check(records->status(), "iterate");
  return found;
}

void BM_WildcardQuery(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  set.copy("wildcard-plugin");
  PluginStorage plugin(set.root(), "wildcard-plugin", false, 2);
  RawRocks raw(set.copy("wildcard-raw"));
  const auto groups = random_groups(set.groups(), 512);
  auto channel = std::make_shared<CountingChannel>();
  std::vector<RawResult> results;
  size_t plugin_next = 0;
  size_t raw_next = 0;
  size_t raw_matches = 0;
  run_pairs_with_pass(
      state, plugin, 20,
      [&] {
        plugin.rt().run(plugin_wildcard_block(plugin.storage(), groups, plugin_next, kWildcardBlock, channel));
        plugin_next += kWildcardBlock;
        return kWildcardBlock;
      },
      [&] {
        for (size_t n = 0; n < kWildcardBlock; ++n) raw_matches += raw_wildcard(raw, groups[raw_next++ % groups.size()], results);
        return kWildcardBlock;
      });
  state.counters["matches/op"] = static_cast<double>(channel->replies()) / static_cast<double>(plugin_next);
  state.counters["raw_matches/op"] = static_cast<double>(raw_matches) / static_cast<double>(raw_next);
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

void BM_Enumeration(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  set.copy("enumeration-plugin");
  PluginStorage plugin(set.root(), "enumeration-plugin", false);
  RawRocks raw(set.copy("enumeration-raw"));
  delete_set_markers(raw, set);
  // A first walk of each side fills the block cache, so the heap measured
  // below is the list's own.
  (void)raw_walk(raw);
  (void)plugin.rt().run(plugin.storage().get_all_entries());
  DbCell& cell = *plugin.storage().db_cell();
  const auto settle = [&] { return settled(plugin, raw); };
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
  // The collection runs at its real period meanwhile: its passes find
  // nothing left to remove, but they run.
  const uint64_t passes_before = gc_passes(plugin.storage());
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
  state.counters["gc_passes"] = static_cast<double>(gc_passes(plugin.storage()) - passes_before);
  state.counters["own_bytes/entry"] = own_bytes / static_cast<double>(entries);
  state.counters["peak_bytes/entry"] = peak_bytes / static_cast<double>(entries);
  state.counters["peak/own"] = peak_bytes / own_bytes;
}

// ---------------------------------------------------------------------------
// Garbage collection: one pass over the data set removing its 1 % markers.
// The plug-in's first pass also fills its marker index (reported apart); the
// markers are deleted again through the storage (untimed) before each pass.
// The timer is off here: the row drives the passes itself. Reference: what the
// pass did before it kept an index of the markers, a walk of every record and
// one batch of the deletes, under a std::mutex.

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

// Samples of new keys sent at a steady rate (open loop) from a thread of its
// own, each ingested on the storage's runtime: the writers a collection pass
// meets while a collection row measures.
class WriteLoad {
 public:
  WriteLoad(PluginStorage& plugin, int rate)
      : plugin_(plugin), period_(std::chrono::nanoseconds(std::chrono::seconds(1)) / rate), thread_([this] { send(); }) {}
  ~WriteLoad() { stop(); }
  // Stops sending and waits for the samples sent; how many were sent.
  size_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    while (in_flight_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sent_;
  }

 private:
  void send() {
    auto due = Clock::now();
    while (!stop_.load()) {
      due += period_;
      std::this_thread::sleep_until(due);
      ++in_flight_;
      asio::co_spawn(plugin_.rt().context(), write(ingest_key(mix(next_++ + (uint64_t{1} << 40)))), asio::detached);
      ++sent_;
    }
  }
  asio::awaitable<void> write(std::string key) {
    Sample sample = put_sample(key);
    auto outcome = co_await plugin_.storage().on_sample(std::move(sample));
    if (!outcome.ok()) std::abort();
    --in_flight_;
  }

  PluginStorage& plugin_;
  std::chrono::nanoseconds period_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> in_flight_{0};
  uint64_t next_ = 0;
  size_t sent_ = 0;
  std::thread thread_;
};

constexpr int kGcLoadRate = 2000;

// The plug-in's pass, on a 2-thread runtime while samples of new keys arrive
// at kGcLoadRate per second; the lock probe is the arriving writer's wait.
void BM_PluginGcPass(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  set.copy("gc-plugin");
  PluginStorage plugin(set.root(), "gc-plugin", false, 2, kNoGc);
  GarbageCollectionEvent event(plugin.storage().db_cell());
  const NTP64 start = *NTP64::now();
  {
    WriteLoad load(plugin, kGcLoadRate);
    LockWatch watch(*plugin.storage().db_cell());
    const auto began = Clock::now();
    plugin.rt().run(event.run_at(start));
    state.counters["first_pass_ms"] = ms(Clock::now() - began);
    state.counters["first_pass_lock_hold_ms"] = ms(watch.stop_and_longest_hold());
    state.counters["first_pass_lock_hold_p99_ms"] = ms(watch.p99());
    state.counters["first_pass_probe_preempted_ms"] = ms(watch.preempted_max());
  }
  double hold_ms = 0;
  double hold_p99_ms = 0;
  double preempted_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    plugin.rt().run(plant_markers_through(plugin.storage(), set.groups()));
    // The watcher's and the load's threads are started untimed.
    WriteLoad load(plugin, kGcLoadRate);
    LockWatch watch(*plugin.storage().db_cell());
    state.ResumeTiming();
    plugin.rt().run(event.run_at(start));
    state.PauseTiming();
    hold_ms = std::max(hold_ms, ms(watch.stop_and_longest_hold()));
    hold_p99_ms = std::max(hold_p99_ms, ms(watch.p99()));
    preempted_ms = std::max(preempted_ms, ms(watch.preempted_max()));
    load.stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lock_hold_ms"] = hold_ms;
  state.counters["lock_hold_p99_ms"] = hold_p99_ms;
  state.counters["probe_preempted_ms"] = preempted_ms;
  auto guard = plugin.storage().db_cell()->lock_blocking();
  size_t left = 0;
  {
    std::unique_ptr<rocksdb::Iterator> it((*guard)->raw().NewIterator(rocksdb::ReadOptions(), (*guard)->cf(kDataInfoCf)));
    for (it->Seek("p/"); it->Valid() && it->key().starts_with("p/"); it->Next()) ++left;
  }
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
// Ingest of new keys into the data set (the freshness read misses), paired.
// Plug-in: on_sample of Puts on a 2-thread runtime. Reference: the raw
// ingest step (a Get of the record, one batch of payload and record).

void BM_NewKeys(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  set.copy("newkeys-plugin");
  PluginStorage plugin(set.root(), "newkeys-plugin", false, 2);
  RawRocks raw(set.copy("newkeys-raw"));
  const std::string record = record_of(new_reception_timestamp(), false);
  uint64_t plugin_next = 0;
  uint64_t raw_next = 0;
  run_pairs_with_pass(
      state, plugin, 10,
      [&] {
        plugin.rt().run(plugin_ingest_block(plugin.storage(), Keys::Misses, plugin_next, kIngestBlock));
        plugin_next += kIngestBlock;
        return kIngestBlock;
      },
      [&] {
        for (size_t i = 0; i < kIngestBlock; ++i) {
          raw_ingest(raw, ingest_key_at(Keys::Misses, raw_next++), payload_bytes(), record);
        }
        return kIngestBlock;
      });
}

// ---------------------------------------------------------------------------
// The streamed listing of the whole data set (list_entries, as `list` and
// GET /@list use it): its peak heap beside the entries' own bytes, which do
// not grow with the number of entries, and its time per entry. Plug-in only.

class CountingSink final : public EntrySink {
 public:
  asio::awaitable<bool> take(std::vector<ListedEntry>& batch) override {
    entries_ += batch.size();
    co_return true;
  }
  size_t entries() const { return entries_; }

 private:
  size_t entries_ = 0;
};

void BM_Listing(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  set.copy("listing-plugin");
  PluginStorage plugin(set.root(), "listing-plugin", false, 1, kNoGc);
  double peak = 0;
  size_t entries = 0;
  for (auto _ : state) {
    CountingSink sink;
    const long before = testing::heap_live_bytes();
    testing::reset_heap_peak();
    auto listed = plugin.rt().run(plugin.storage().list_entries(sink));
    if (!listed.ok()) {
      state.SkipWithError("listing failed");
      return;
    }
    peak = std::max(peak, static_cast<double>(testing::heap_peak_bytes() - before));
    entries = sink.entries();
  }
  if (entries != set.records()) state.SkipWithError("the listing missed entries");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peak_heap_mb"] = peak / 1e6;
}

// ---------------------------------------------------------------------------
// Opening the data set: open_storage of a copy, beside DB::Open of another
// copy with the plug-in's settings, alternately (three pairs; fresh copies
// each time, whose page cache holds what the copies share).

void BM_Open(benchmark::State& state, int scale) {
  const Dataset& set = dataset(scale);
  std::vector<double> plugin_ms;
  std::vector<double> raw_ms;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const auto time_plugin = [&] {
        set.copy("open-plugin");
        const auto began = Clock::now();
        { PluginStorage plugin(set.root(), "open-plugin", false, 1, kNoGc); }
        plugin_ms.push_back(ms(Clock::now() - began));
      };
      const auto time_raw = [&] {
        const auto dir = set.copy("open-raw");
        const auto began = Clock::now();
        { RawRocks raw(dir); }
        raw_ms.push_back(ms(Clock::now() - began));
      };
      if (i % 2 == 0) {
        time_plugin();
        time_raw();
      } else {
        time_raw();
        time_plugin();
      }
    }
  }
  // Open and close: the close of both sides (a flush of empty memtables) is
  // small beside the open.
  state.counters["open_ms"] = median(plugin_ms);
  state.counters["raw_open_ms"] = median(raw_ms);
  state.counters["open_ms_max"] = *std::max_element(plugin_ms.begin(), plugin_ms.end());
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
  const uint64_t passes_before = gc_passes(plugin.storage());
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
  state.counters["gc_passes"] = static_cast<double>(gc_passes(plugin.storage()) - passes_before);
  state.SetItemsProcessed(static_cast<int64_t>(ops) * state.iterations());
}

// ---------------------------------------------------------------------------

void register_all() {
  const auto paired = [](const std::string& row, auto function) {
    benchmark::RegisterBenchmark(("storage/" + row).c_str(), function)->UseManualTime()->Iterations(1);
  };
  paired("ingest_misses", [](benchmark::State& s) { BM_Ingest(s, Keys::Misses, false, kIngestBlock, 10); });
  paired("ingest_overwrites", [](benchmark::State& s) { BM_Ingest(s, Keys::Overwrites, false, kIngestBlock, 10); });
  // The "sync": true setting: each write waits for the log's fsync (its cost:
  // this row beside ingest_misses).
  paired("ingest_misses_sync", [](benchmark::State& s) { BM_Ingest(s, Keys::Misses, true, 300, 6); });
  paired("ingest_4_writers", [](benchmark::State& s) { BM_ConcurrentIngest(s, 4, 4); });
  paired("ingest_16_writers", [](benchmark::State& s) { BM_ConcurrentIngest(s, 16, host_runtime_threads()); });
  if (const char* file = std::getenv("KAVEX_BENCH_RAW_KEYS"); file != nullptr && *file != '\0') {
    benchmark::RegisterBenchmark("raw/ingest_listed_keys",
                                 [path = std::string(file)](benchmark::State& s) { BM_RawListedKeys(s, path); })
        ->UseManualTime()
        ->Iterations(1);
  }

  paired("import_batches", BM_ImportBatches);
  paired("exact_query", [](benchmark::State& s) { BM_ExactQuery(s, 1); });
  for (int scale : scales()) {
    const std::string x = scale_suffix(scale);
    if (scale != 1) paired("exact_query" + x, [scale](benchmark::State& s) { BM_ExactQuery(s, scale); });
    paired("wildcard_query" + x, [scale](benchmark::State& s) { BM_WildcardQuery(s, scale); });
    paired("ingest_new_keys" + x, [scale](benchmark::State& s) { BM_NewKeys(s, scale); });
    // One row holds both sides (see BM_Enumeration); its time is the
    // plug-in's. At 100 N the list alone would take some 5 GB: the listing
    // row stands for it there.
    if (scale <= 10) {
      benchmark::RegisterBenchmark(("storage/enumeration" + x).c_str(),
                                   [scale](benchmark::State& s) { BM_Enumeration(s, scale); })
          ->UseManualTime()
          ->Iterations(scale == 1 ? 7 : 3);
    }
    benchmark::RegisterBenchmark(("storage/listing" + x).c_str(), [scale](benchmark::State& s) { BM_Listing(s, scale); })
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("storage/gc_pass" + x).c_str(),
                                 [scale](benchmark::State& s) { BM_PluginGcPass(s, scale); })
        ->UseRealTime()
        ->Iterations(scale == 1 ? 4 : 2);
    benchmark::RegisterBenchmark(("raw/gc_pass" + x).c_str(), [scale](benchmark::State& s) { BM_RawGcPass(s, scale); })
        ->UseRealTime()
        ->Iterations(scale == 1 ? 4 : 2);
    benchmark::RegisterBenchmark(("storage/open" + x).c_str(), [scale](benchmark::State& s) { BM_Open(s, scale); })
        ->UseRealTime()
        ->Iterations(1);
    // The reference of a latency row is the plug-in with the collection off.
    benchmark::RegisterBenchmark(("storage/ingest_latency" + x).c_str(),
                                 [scale](benchmark::State& s) { BM_IngestLatency(s, scale, true); })
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("raw/ingest_latency" + x).c_str(),
                                 [scale](benchmark::State& s) { BM_IngestLatency(s, scale, false); })
        ->UseRealTime()
        ->Iterations(1);
  }
}

}  // namespace
}  // namespace kavex::rocksdb_backend

int main(int argc, char** argv) {
  using namespace kavex::rocksdb_backend;
  if (env_flag("KAVEX_BENCH_BUILD_ONLY")) {
    for (int scale : scales()) (void)dataset(scale);
    return 0;
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("dataset_keys", std::to_string(dataset_keys()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
