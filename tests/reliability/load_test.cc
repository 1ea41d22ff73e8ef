// Many concurrent writers and readers on several storages, all on one
// four-thread executor, for a fixed number of operations; at the end every
// key must hold exactly its newest sample.
//
// Writers send puts and deletes with timestamps that are distinct and come in
// shuffled order, so that samples race each other and many arrive after a
// newer one. Every payload names its key and time, so readers can check each
// reply they get: a payload must always arrive with the record of the same
// sample. KAVEX_LOAD_OPS sets the number of writes (default 4000).

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/plugin_loader.h"
#include "host/interface_testing.h"

namespace kavex::reliability {
namespace {

constexpr int kStorages = 3;
constexpr int kWriters = 8;
constexpr int kReaders = 4;
constexpr int kKeysPerStorage = 24;
constexpr int kThreads = 4;
// Far in the future, so that no deletion marker becomes old enough for
// garbage collection while the test runs.
constexpr uint64_t kBaseTime = uint64_t{4'000'000'000} << 32;

uint64_t load_ops() {
  const char* text = std::getenv("KAVEX_LOAD_OPS");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : 4000;
}

std::string key_name(int k) { return fmt::format("k{:02}", k); }
std::string payload_of(const std::string& key, uint64_t time) { return fmt::format("{}@{}", key, time); }
KnownEncoding encoding_of(uint64_t time) { return static_cast<KnownEncoding>(time % (kKnownEncodingMax + 1)); }

struct Write {
  int storage;
  std::string key;
  SampleKind kind;
  Timestamp timestamp;
  IngestOutcome outcome;
};

// Problems found on the executor's threads, reported on the test's thread.
class Problems {
 public:
  void add(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (texts_.size() < 20) texts_.push_back(std::move(text));
    ++count_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string summary() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& t : texts_) out += t + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  size_t count_ = 0;
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KBACKEND_ROCKSDB_ROOT", root_.path().c_str(), 1);
    auto plugin = load_plugin(KAVEX_PLUGIN_PATH);
    ASSERT_TRUE(plugin.ok()) << plugin.error().to_string();
    auto volume = plugin->create_volume(VolumeConfig{});
    ASSERT_TRUE(volume.ok()) << volume.error().to_string();
    volume_ = std::move(volume).value();
    for (int s = 0; s < kStorages; ++s) {
      StorageConfig config{fmt::format("load{}", s), *OwnedKeyExpr::try_from(fmt::format("load{}/**", s)),
                           *OwnedKeyExpr::try_from(fmt::format("load{}", s)), "rocksdb",
                           nlohmann::json{{"dir", fmt::format("s{}", s)}, {"create_db", true}}};
      auto storage = rt_.run(volume_->create_storage(std::move(config)));
      ASSERT_TRUE(storage.ok()) << storage.error().to_string();
      storages_.push_back(std::move(storage).value());
    }
  }
  void TearDown() override {
    storages_.clear();
    volume_.reset();
  }

  static std::string full_key(int storage, const std::string& key) { return fmt::format("load{}/{}", storage, key); }

  // Writer `w` sends `count` samples. Times rise with the operation number,
  // each pushed ahead by a random jitter so that a writer's samples and
  // those of different writers overtake each other; the operation number in
  // the low bits and the writer's ID keep every timestamp distinct.
  // REQUIRES: count < 2^24.
  asio::awaitable<void> writer(int w, uint64_t count, std::vector<Write>& log) {
    std::mt19937_64 rng(1000 + w);
    for (uint64_t j = 0; j < count; ++j) {
      const int s = static_cast<int>(rng() % kStorages);
      const std::string key = key_name(static_cast<int>(rng() % kKeysPerStorage));
      const SampleKind kind = rng() % 5 == 0 ? SampleKind::Delete : SampleKind::Put;
      const uint64_t time = kBaseTime + ((j + rng() % 16) << 24) + j;
      const Timestamp t{NTP64(time), *ID::try_from(w + 1)};
      Value value = kind == SampleKind::Put
                        ? Value{KBuf(payload_of(key, time)), Encoding{encoding_of(time), {}}}
                        : Value{KBuf(), Encoding{}};
      Sample sample{KeyExpr(*OwnedKeyExpr::try_from(full_key(s, key))), std::move(value), kind, t,
                    SourceInfo::empty()};
      auto outcome = co_await storages_[s]->on_sample(std::move(sample));
      if (!outcome.ok()) {
        problems_.add(fmt::format("writer {}: {}", w, outcome.error().to_string()));
        continue;
      }
      log.push_back(Write{s, key, kind, t, *outcome});
    }
  }

  void check_reply(int s, const Sample& reply, std::string_view what) {
    const std::string prefix = fmt::format("load{}/", s);
    const std::string_view text = reply.key_expr.as_str();
    if (!text.starts_with(prefix) || !reply.timestamp) {
      problems_.add(fmt::format("{}: unexpected reply on {}", what, text));
      return;
    }
    const std::string key(text.substr(prefix.size()));
    const uint64_t time = reply.timestamp->time.as_u64();
    if (reply.value.payload.contiguous() != payload_of(key, time) || reply.value.encoding.prefix != encoding_of(time)) {
      problems_.add(fmt::format("{}: {} replied payload '{}' with the record of time {}", what, text,
                                reply.value.payload.contiguous(), time));
    }
  }

  // Reader `r` runs `count` exact queries, wildcard queries and entry
  // listings, checking every reply as it comes.
  asio::awaitable<void> reader(int r, uint64_t count) {
    std::mt19937_64 rng(2000 + r);
    for (uint64_t j = 0; j < count; ++j) {
      const int s = static_cast<int>(rng() % kStorages);
      const uint64_t choice = rng() % 8;
      if (choice == 0) {
        auto entries = co_await storages_[s]->get_all_entries();
        if (!entries.ok()) problems_.add(fmt::format("reader {}: {}", r, entries.error().to_string()));
        continue;
      }
      const std::string selector = choice < 3 ? fmt::format("load{}/**", s)
                                              : full_key(s, key_name(static_cast<int>(rng() % kKeysPerStorage)));
      auto channel = std::make_shared<testing::CollectingChannel>();
      Query query(Selector{KeyExpr(*OwnedKeyExpr::try_from(selector)), ""}, std::nullopt, channel);
      auto answered = co_await storages_[s]->on_query(std::move(query));
      if (!answered.ok()) problems_.add(fmt::format("reader {}: {}", r, answered.error().to_string()));
      for (const Sample& reply : channel->samples()) check_reply(s, reply, selector);
    }
  }

  testing::TempDir root_;
  testing::Runtime rt_{kThreads};
  std::unique_ptr<Volume> volume_;
  std::vector<std::unique_ptr<Storage>> storages_;
  Problems problems_;
};

TEST_F(LoadTest, EveryKeyEndsWithItsNewestSample) {
  const uint64_t ops = load_ops();
  std::vector<std::vector<Write>> logs(kWriters);
  std::vector<std::future<void>> tasks;
  for (int w = 0; w < kWriters; ++w) {
    tasks.push_back(asio::co_spawn(rt_.context(), writer(w, ops / kWriters, logs[w]), asio::use_future));
  }
  for (int r = 0; r < kReaders; ++r) {
    tasks.push_back(asio::co_spawn(rt_.context(), reader(r, ops / (4 * kReaders)), asio::use_future));
  }
  for (auto& t : tasks) t.get();
  ASSERT_EQ(problems_.count(), 0u) << problems_.summary();

  // The newest write of every key, by timestamp.
  std::map<std::pair<int, std::string>, const Write*> newest;
  size_t writes = 0, stale = 0;
  for (const auto& log : logs) {
    for (const Write& write : log) {
      ++writes;
      const Write*& best = newest[{write.storage, write.key}];
      if (best == nullptr || best->timestamp < write.timestamp) best = &write;
    }
  }
  ASSERT_EQ(writes, ops / kWriters * kWriters);
  for (const auto& log : logs) {
    for (const Write& write : log) {
      const Write* best = newest[{write.storage, write.key}];
      if (write.outcome == IngestOutcome::Stale) {
        ++stale;
        // Only a newer sample of the same key can make a sample stale.
        EXPECT_LT(write.timestamp, best->timestamp) << full_key(write.storage, write.key);
      } else {
        EXPECT_EQ(write.outcome, write.kind == SampleKind::Put ? IngestOutcome::Stored : IngestOutcome::Removed);
      }
    }
  }
  for (const auto& [where, best] : newest) EXPECT_NE(best->outcome, IngestOutcome::Stale) << where.second;

  for (int s = 0; s < kStorages; ++s) {
    SCOPED_TRACE(fmt::format("storage {}", s));
    std::map<std::string, Timestamp> want_entries;
    std::map<std::string, std::string> want_values;
    for (const auto& [where, best] : newest) {
      if (where.first != s) continue;
      const std::string key = full_key(s, where.second);
      want_entries.emplace(key, best->timestamp);
      if (best->kind == SampleKind::Put) want_values.emplace(key, payload_of(where.second, best->timestamp.time.as_u64()));
    }
    auto entries = rt_.run(storages_[s]->get_all_entries());
    ASSERT_TRUE(entries.ok()) << entries.error().to_string();
    std::map<std::string, Timestamp> listed;
    for (const auto& [key, t] : *entries) listed.emplace(std::string(key.as_str()), t);
    EXPECT_TRUE(listed == want_entries) << listed.size() << " entries listed, " << want_entries.size() << " expected";

    auto channel = std::make_shared<testing::CollectingChannel>();
    Query query(Selector{KeyExpr(*OwnedKeyExpr::try_from(fmt::format("load{}/**", s))), ""}, std::nullopt, channel);
    ASSERT_TRUE(rt_.run(storages_[s]->on_query(std::move(query))).ok());
    std::map<std::string, std::string> replied;
    for (const Sample& reply : channel->samples()) {
      const std::string key(reply.key_expr.as_str());
      replied.emplace(key, reply.value.payload.contiguous());
      auto want = want_entries.find(key);
      ASSERT_NE(want, want_entries.end()) << key;
      EXPECT_EQ(reply.timestamp, std::optional<Timestamp>(want->second)) << key;
    }
    EXPECT_EQ(replied, want_values);
  }
  std::printf("[ load     ] %zu writes (%zu stale) and %llu reads on %d storages, %zu keys checked\n", writes, stale,
              static_cast<unsigned long long>(ops / (4 * kReaders) * kReaders), kStorages, newest.size());
}

}  // namespace
}  // namespace kavex::reliability
