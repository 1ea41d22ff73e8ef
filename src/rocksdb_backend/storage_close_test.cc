// Garbage collection of deletion markers, the close sequence and the status
// record. White-box where a test must control the clock, the lock or the
// collection period; through the exported entry point otherwise.

#include <dirent.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "datainfo/datainfo.h"
#include "rocksdb_backend/gc.h"
#include "rocksdb_backend/storage.h"
#include "rocksdb_backend/storage_fixture.h"

namespace kavex::testing {
namespace {

using namespace std::chrono_literals;
using rocksdb_backend::DbCell;
using rocksdb_backend::GarbageCollectionEvent;
using rocksdb_backend::RocksdbStorage;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr uint64_t kDelay = (uint64_t{5} << 32) + 1;

class StorageCloseTest : public StorageFixture {
 protected:
  // A writable storage opened in-process with a chosen collection period.
  std::unique_ptr<RocksdbStorage> open_direct(Runtime& rt, const std::string& dir, std::chrono::nanoseconds period,
                                              nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json cfg = {{"dir", dir}, {"create_db", true}};
    cfg.update(extra);
    auto s = rt.run(rocksdb_backend::open_storage(root(), StorageConfig{"t", ke("**"), std::nullopt, "rocksdb", cfg},
                                                  period));
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  void run_pass(RocksdbStorage& s, uint64_t start) {
    GarbageCollectionEvent event(s.db_cell());
    rt_.run(event.run_at(NTP64(start)));
  }
};

std::vector<std::string> listed_keys(const std::vector<StoredEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& [k, t] : entries) out.emplace_back(k.as_str());
  return out;
}

std::string marker_or_value(const Timestamp& t, bool deleted) {
  auto r = encode_data_info(Encoding{}, t, deleted);
  EXPECT_TRUE(r.ok());
  return std::string(r->bytes());
}

size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(StorageCloseTest, PassRemovesOnlyMarkersOlderThanTheLimit) {
  auto s = open_direct(rt_, "db", 1h);
  const uint64_t t = uint64_t{1000} << 32;
  ASSERT_EQ(*del(*s, "at_limit", ts(t)), IngestOutcome::Removed);
  ASSERT_EQ(*del(*s, "older", ts(t - 1)), IngestOutcome::Removed);
  ASSERT_EQ(*put(*s, "value", "v", ts(1)), IngestOutcome::Stored);
  ASSERT_EQ(*del(*s, "future", ts(t + (uint64_t{100} << 32))), IngestOutcome::Removed);

  run_pass(*s, t + kDelay);  // limit == t
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(listed_keys(*list), ElementsAre("at_limit", "future", "value"));

  run_pass(*s, t + kDelay + 1);
  list = entries(*s);
  EXPECT_THAT(listed_keys(*list), ElementsAre("future", "value"));

  run_pass(*s, ~uint64_t{0});
  list = entries(*s);
  EXPECT_THAT(listed_keys(*list), ElementsAre("value"));  // stored values are never collected
}

TEST_F(StorageCloseTest, PassLogLinesAndCorruptRecords) {
  {
    RawDb raw(root() / "db");
    raw.put("data_info", "corrupt", "\x80\x80");
  }
  auto s = open_direct(rt_, "db", 1h);
  ScopedLogCapture logs;
  run_pass(*s, uint64_t{1} << 40);
  EXPECT_EQ(logs.sink().messages(kBackendTarget, spdlog::level::trace),
            (std::vector<std::string>{"Start garbage collection of obsolete data-infos",
                                      "End garbage collection of obsolete data-infos"}));

  for (const char* k : {"m1", "m2", "m3"}) ASSERT_EQ(*del(*s, k, ts(1)), IngestOutcome::Removed);
  logs.sink().clear();
  run_pass(*s, uint64_t{1} << 40);
  std::vector<std::string> pass_lines;
  for (const auto& m : logs.sink().messages(kBackendTarget, spdlog::level::trace)) {
    if (m.find("garbage") != std::string::npos || m.find("Garbage") != std::string::npos) pass_lines.push_back(m);
  }
  EXPECT_EQ(pass_lines, (std::vector<std::string>{"Start garbage collection of obsolete data-infos",
                                                  "Garbage collect 3 old data-info",
                                                  "End garbage collection of obsolete data-infos"}));
  EXPECT_TRUE(logs.sink().messages(kBackendTarget, spdlog::level::warn).empty());
  s.reset();
  RawDb raw(root() / "db");
  EXPECT_THAT(raw.keys("data_info"), ElementsAre("corrupt"));
}

// A pass over many records removes exactly the expired markers, whatever
// their history: planted before the storage opened, written through the
// storage, overwritten by a put, deleted again with a newer time.
TEST_F(StorageCloseTest, PassRemovesExactlyTheExpiredMarkersAmongManyRecords) {
  const uint64_t t = uint64_t{100000} << 32;  // the pass's limit below
  constexpr int kKeys = 12000;                // several steps of the filling walk
  const auto key = [](int i) { return fmt::format("r/{:05}", i); };
  std::set<std::string> expect_gone;
  {
    RawDb raw(root() / "db");
    for (int i = 0; i < kKeys; ++i) {
      if (i % 7 == 0) {
        raw.put("data_info", key(i), marker_or_value(ts(t - 1 - i), true));  // expired marker
        expect_gone.insert(key(i));
      } else if (i % 7 == 1) {
        raw.put("data_info", key(i), marker_or_value(ts(t + i), true));  // too young
      } else {
        raw.put("default", key(i), "v");
        raw.put("data_info", key(i), marker_or_value(ts(1), false));  // an old value
      }
    }
  }
  auto s = open_direct(rt_, "db", 1h);
  struct Change {
    const char* what;
    SampleKind kind;
    int key;
    uint64_t time;
    bool gone;
  } changes[] = {
      {"planted expired marker overwritten by a put", SampleKind::Put, 0, t + 5, false},
      {"planted young marker deleted again, newer", SampleKind::Delete, 1, t + 3, false},
      {"planted expired marker deleted again, still expired", SampleKind::Delete, 14, t - 3, true},
      {"planted expired marker deleted again, now young", SampleKind::Delete, 7, t + 2, false},
      {"value deleted, expired", SampleKind::Delete, 2, t - 1, true},
      {"value deleted at the limit", SampleKind::Delete, 3, t, false},
      {"new key deleted, expired", SampleKind::Delete, kKeys + 1, 5, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ingest(*s, key(c.key), c.kind, ts(c.time), Value::make(KBuf("w"))).ok());
    if (c.gone) {
      expect_gone.insert(key(c.key));
    } else {
      expect_gone.erase(key(c.key));
    }
  }
  ScopedLogCapture logs;
  run_pass(*s, t + kDelay);  // limit == t
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::trace,
                                   fmt::format("Garbage collect {} old data-info", expect_gone.size())));
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  std::set<std::string> listed;
  for (const auto& [k, time] : *list) listed.insert(std::string(k.as_str()));
  for (int i = 0; i <= kKeys + 1; ++i) {
    if (i == kKeys) continue;
    EXPECT_EQ(listed.count(key(i)), expect_gone.count(key(i)) ? 0u : 1u) << key(i);
  }
  EXPECT_EQ(listed.size(), size_t{kKeys + 1} - expect_gone.size());

  // The markers left are those at or above the limit: a pass with a later
  // limit takes them all and leaves the values.
  run_pass(*s, t + uint64_t{kKeys + 10} + kDelay);
  list = entries(*s);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> values;
  for (int i = 0; i < kKeys; ++i) {
    if ((i % 7 >= 2 && i != 2 && i != 3) || i == 0) values.push_back(key(i));
  }
  EXPECT_EQ(listed_keys(*list), values);
}

TEST_F(StorageCloseTest, FirstPassLosesNoMarkerWrittenWhileItWalks) {
  const uint64_t t = uint64_t{100000} << 32;  // the passes' limit below
  constexpr int kKeys = 30000;                // many steps of the filling walk
  const auto key = [](int i) { return fmt::format("w/{:05}", i); };
  {
    RawDb raw(root() / "db");
    for (int i = 0; i < kKeys; ++i) {
      raw.put("default", key(i), "v");
      raw.put("data_info", key(i), marker_or_value(ts(1), false));  // old values
    }
  }
  auto s = open_direct(rt_, "db", 1h);
  std::atomic<bool> pass_done{false};
  std::thread pass([&] {
    run_pass(*s, t + kDelay);  // limit == t
    pass_done = true;
  });
  // Expired deletes from both ends while the first pass walks (and after it,
  // up to a bound): keys the walk has passed and keys it has yet to reach.
  std::set<std::string> deleted;
  for (int n = 0; n < 4000 && (!pass_done || n < 200); ++n) {
    const int i = n % 2 == 0 ? n / 2 : kKeys - 1 - n / 2;
    ASSERT_EQ(*del(*s, key(i), ts(t - 1 - static_cast<uint64_t>(n))), IngestOutcome::Removed);
    deleted.insert(key(i));
  }
  pass.join();
  // The next pass (same limit) takes every marker the first one left.
  run_pass(*s, t + kDelay);
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> expected;
  for (int i = 0; i < kKeys; ++i) {
    if (!deleted.count(key(i))) expected.push_back(key(i));
  }
  EXPECT_EQ(listed_keys(*list), expected);
}

TEST_F(StorageCloseTest, PassKeepsWhatIsWrittenWhileItRemoves) {
  const uint64_t t = uint64_t{100000} << 32;  // the pass's limit below
  constexpr int kKeys = 6000;                 // many removal batches
  const auto key = [](int i) { return fmt::format("m/{:05}", i); };
  {
    RawDb raw(root() / "db");
    for (int i = 0; i < kKeys; ++i) raw.put("data_info", key(i), marker_or_value(ts(t - 1 - i), true));
  }
  auto s = open_direct(rt_, "db", 1h);
  std::atomic<bool> pass_done{false};
  std::thread pass([&] {
    run_pass(*s, t + kDelay);  // limit == t
    pass_done = true;
  });
  // While the pass removes, two keys in five are written again and again
  // (a put, or a delete too young to go), so that some writes fall between a
  // removal batch's read of their records and its deletes.
  std::set<std::string> kept;
  for (int n = 0; n < 200000 && (!pass_done || n < 2 * kKeys); ++n) {
    const int i = (n * 5) % kKeys + (n % 2);  // i % 5 is 0 (put) or 1 (young delete)
    const Timestamp later = ts(t + 10 + static_cast<uint64_t>(n));
    if (i % 5 == 0) {
      ASSERT_EQ(*put(*s, key(i), "v", later), IngestOutcome::Stored);
    } else {
      ASSERT_EQ(*del(*s, key(i), later), IngestOutcome::Removed);
    }
    kept.insert(key(i));
  }
  pass.join();
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  // Every key written during the pass is still there (a value, or a marker
  // younger than the limit); every other planted marker is gone.
  EXPECT_EQ(listed_keys(*list), std::vector<std::string>(kept.begin(), kept.end()));
  for (const auto& k : kept) {
    if (std::stoi(k.substr(2)) % 5 != 0) continue;
    EXPECT_EQ(query_keys(*s, k), std::vector<std::string>{k});
  }
}

TEST_F(StorageCloseTest, CollectionRunsOnItsOwnEveryPeriod) {
  auto s = open_dir("db");  // the real 5 s period
  ASSERT_EQ(*del(*s, "gone", std::nullopt), IngestOutcome::Removed);
  ASSERT_EQ(*put(*s, "kept", "v"), IngestOutcome::Stored);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> keys;
  do {
    std::this_thread::sleep_for(500ms);
    auto list = entries(*s);
    ASSERT_TRUE(list.ok());
    keys = listed_keys(*list);
  } while (keys.size() > 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_THAT(keys, ElementsAre("kept"));
}

TEST_F(StorageCloseTest, DoNothingKeepsTheDatabase) {
  ScopedLogCapture logs;
  {
    auto s = open_dir("keep");
    ASSERT_EQ(*put(*s, "a", "v", ts(3)), IngestOutcome::Stored);
  }
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::debug,
                                   "Close Rocksdb storage, keeping database " + (root() / "keep").string() +
                                       " as it is"));
  auto again = open_dir("keep");
  auto replies = query(*again, "a");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].timestamp, ts(3));
}

TEST_F(StorageCloseTest, DestroyDbRemovesTheDatabase) {
  ScopedLogCapture logs;
  {
    auto s = open_ok({{"dir", "gone"}, {"create_db", true}, {"on_closure", "destroy_db"}});
    ASSERT_EQ(*put(*s, "a", "v", ts(3)), IngestOutcome::Stored);
  }
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::debug,
                                   "Close Rocksdb storage, destroying database " + (root() / "gone").string()));
  EXPECT_LE(count_entries((root() / "gone").c_str()), 2u);  // at most "." and ".."
  auto fresh = open_dir("gone");
  auto list = entries(*fresh);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST_F(StorageCloseTest, ReadOnlyCloseLogsTheRefusedFlush) {
  {
    RawDb raw(root() / "src");
    raw.put("data_info", "k", "\x01\x01\x01\x00\x00\x00");
    raw.checkpoint(root() / "ro");
  }
  ScopedLogCapture logs;
  {
    auto s = open_ok({{"dir", "ro"}, {"read_only", true}});
    ASSERT_NE(s, nullptr);
  }
  const auto warns = logs.sink().messages(kBackendTarget, spdlog::level::warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], StartsWith("Closing Rocksdb storage, flush failed: "));
}

TEST_F(StorageCloseTest, StatusRecord) {
  StorageConfig config{"t", ke("demo/**"), ke("demo"), "rocksdb",
                       {{"dir", "st"}, {"create_db", true}, {"id", "other"}}};
  auto s = rt_.run(volume_->create_storage(config));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->get_admin_status(),
            (nlohmann::json{{"key_expr", "demo/**"},
                            {"strip_prefix", "demo"},
                            {"volume", {{"dir", "st"}, {"create_db", true}, {"id", "rocksdb"}}}}));
  auto plain = open_dir("plain");
  EXPECT_FALSE(plain->get_admin_status().contains("strip_prefix"));
}

// Releases `storage` on `where` (a runtime thread, or a thread of its own)
// while the test holds the storage's lock; the release must wait for the lock
// and finish once it is released. With `wait_for_pass_queued`, a collection
// pass of the storage's timer waits for the lock first: the one waiter of the
// lock (nothing else uses the storage), whenever the timer started it.
void release_while_locked(std::unique_ptr<RocksdbStorage> storage, Runtime* where, bool wait_for_pass_queued,
                          CaptureSink& sink) {
  std::shared_ptr<DbCell> cell = storage->db_cell();
  std::optional<DbCell::Guard> held;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A pass may hold the lock for a moment.
  while (!(held = cell->try_lock()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(held.has_value());
  if (wait_for_pass_queued) {
    while (cell->waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(cell->waiting(), 1u);
  }
  // What passes before this one logged does not count.
  sink.clear();
  std::promise<void> released;
  auto done = released.get_future();
  auto release = [&storage, &released] {
    storage.reset();
    released.set_value();
  };
  std::thread own;
  if (where != nullptr) {
    asio::post(where->context(), release);
  } else {
    own = std::thread(release);
  }
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);  // waits for the lock
  held.reset();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  if (own.joinable()) own.join();
  std::this_thread::sleep_for(50ms);
  // The pass that waited for the lock never got it.
  EXPECT_FALSE(sink.contains(kBackendTarget, spdlog::level::trace, "End garbage collection of obsolete data-infos"));
}

TEST_F(StorageCloseTest, ReleaseWaitsForTheLockWithoutDeadlock) {
  struct Case {
    const char* name;
    int threads;
    bool on_runtime;
    bool pass_queued;
  } cases[] = {
      {"1 thread, released on it, pass queued", 1, true, true},
      {"1 thread, released elsewhere, pass queued", 1, false, true},
      {"4 threads, released on one, pass queued", 4, true, true},
      {"4 threads, released elsewhere, no pass", 4, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(c.threads);
    ScopedLogCapture logs;
    auto s = open_direct(rt, "lock" + std::to_string(n++), c.pass_queued ? 20ms : 1h);
    ASSERT_NE(s, nullptr);
    release_while_locked(std::move(s), c.on_runtime ? &rt : nullptr, c.pass_queued, logs.sink());
    EXPECT_TRUE(logs.sink().contains(kTimerTarget, spdlog::level::trace, "Stopping timer..."));
  }
}

// A walk that goes on after the lock was released (an enumeration, a
// wildcard scan) holds a lease; the release of the storage waits for it
// before it closes the database, and finishes once it ends.
TEST_F(StorageCloseTest, ReleaseWaitsForAWalkInProgress) {
  auto s = open_direct(rt_, "walk", 1h);
  ASSERT_EQ(*put(*s, "a", "v", ts(1)), IngestOutcome::Stored);
  std::shared_ptr<DbCell> cell = s->db_cell();
  std::optional<rocksdb_backend::WalkLease> lease;
  std::unique_ptr<rocksdb::Iterator> it;
  {
    auto guard = cell->lock_blocking();
    lease.emplace((*guard)->lease_walk());
    it.reset((*guard)->raw().NewIterator(rocksdb::ReadOptions(), (*guard)->cf(rocksdb_backend::kDataInfoCf)));
  }
  std::promise<void> released;
  auto done = released.get_future();
  std::thread closer([&] {
    s.reset();
    released.set_value();
  });
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);  // waits for the walk
  // The walk still reads the open database.
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->key().ToString(), "a");
  it.reset();
  lease.reset();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  closer.join();
}

size_t open_fds() { return count_entries("/proc/self/fd"); }
size_t threads() { return count_entries("/proc/self/task"); }

TEST_F(StorageCloseTest, RepeatedOpenCloseLeavesNothingBehind) {
  Runtime rt(2);
  { auto warm = open_direct(rt, "cycle", 1ms); }
  std::this_thread::sleep_for(100ms);
  const size_t fds = open_fds();
  const size_t tasks = threads();
  for (int i = 0; i < 150; ++i) {
    auto s = open_direct(rt, "cycle", 1ms);  // passes run while it is open
    ASSERT_NE(s, nullptr);
    if (i % 10 == 0) {
      ASSERT_EQ(*del(*s, "k" + std::to_string(i), ts(1)), IngestOutcome::Removed);
    }
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(open_fds(), fds);
  EXPECT_LE(threads(), tasks);
}

}  // namespace
}  // namespace kavex::testing
