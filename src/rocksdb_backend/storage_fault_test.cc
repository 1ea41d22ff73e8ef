// Storages over a file system that fails on demand: every write path returns
// an error or says what failed, nothing acknowledged is lost, reads go on.

#include <future>
#include <random>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>

#include "datainfo/datainfo.h"
#include "rocksdb_backend/fault_fs_testing.h"
#include "rocksdb_backend/gc.h"
#include "rocksdb_backend/storage.h"
#include "rocksdb_backend/storage_fixture.h"

namespace kavex::testing {
namespace {

using namespace std::chrono_literals;
using rocksdb_backend::GarbageCollectionEvent;
using rocksdb_backend::RocksdbStorage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StorageFaultTest : public StorageFixture {
 protected:
  std::unique_ptr<RocksdbStorage> open_faulty(const std::string& dir, nlohmann::json extra = nlohmann::json::object(),
                                              std::optional<std::string> strip_prefix = std::nullopt) {
    return open_rocksdb(dir, std::move(extra), std::move(strip_prefix), fs_.env());
  }
  // The payload and time stored for `key`, as a reply to an exact query.
  std::optional<std::pair<std::string, uint64_t>> stored(Storage& s, std::string_view key) {
    auto replies = query(s, key);
    if (replies.empty()) return std::nullopt;
    return std::pair(replies[0].value.payload.contiguous(), replies[0].timestamp->time.as_u64());
  }

  FaultFileSystem fs_;  // outlives every storage a test opens
};

struct WriteFault {
  const char* name;
  unsigned ops;
  const char* files;
  const char* message;  // in the error
  bool disk_full = false;
  // The write reached the file before the failure, so it may be found after
  // a restart: a failed write's outcome is unknown, like any database's.
  bool may_survive = false;
  nlohmann::json settings = nlohmann::json::object();
};

const WriteFault kWriteFaults[] = {
    {"write-ahead log append", FaultFileSystem::kWrite, ".log", "IO error: injected fault"},
    {"write-ahead log sync", FaultFileSystem::kSync, ".log", "IO error: injected fault", false, true,
     {{"sync", true}}},
    {"full disk", 0, "", "No space left on device", true},
};

void arm(FaultFileSystem& fs, const WriteFault& f) {
  fs.only_files_containing(f.files);
  if (f.disk_full) {
    fs.fill_disk();
  } else {
    fs.fail(f.ops);
  }
}

TEST_F(StorageFaultTest, FailedWritesAreErrorsAndLoseNothingAcknowledged) {
  for (const auto& f : kWriteFaults) {
    SCOPED_TRACE(f.name);
    const std::string dir = std::string("db-") + std::to_string(&f - kWriteFaults);
    {
      auto s = open_faulty(dir, f.settings);
      ASSERT_EQ(*put(*s, "a", "v1", ts(10)), IngestOutcome::Stored);
      ASSERT_EQ(*put(*s, "b", "w1", ts(10)), IngestOutcome::Stored);
      arm(fs_, f);
      auto refused_put = put(*s, "a", "v2", ts(20));
      ASSERT_FALSE(refused_put.ok());
      EXPECT_THAT(refused_put.error().message(), ::testing::StartsWith("Rocksdb error: "));
      EXPECT_THAT(refused_put.error().message(), HasSubstr(f.message));
      auto refused_delete = del(*s, "b", ts(20));
      ASSERT_FALSE(refused_delete.ok());
      EXPECT_THAT(refused_delete.error().message(), HasSubstr(f.message));
      // Reads go on while writes fail.
      EXPECT_EQ(stored(*s, "a"), std::pair(std::string("v1"), uint64_t{10}));
      EXPECT_EQ(stored(*s, "b"), std::pair(std::string("w1"), uint64_t{10}));
      auto list = entries(*s);
      ASSERT_TRUE(list.ok()) << list.error().to_string();
      EXPECT_EQ(list->size(), 2u);
      fs_.heal();
    }
    auto s = open_faulty(dir);
    if (f.may_survive) {
      EXPECT_THAT(stored(*s, "a"), ::testing::AnyOf(std::pair(std::string("v1"), uint64_t{10}),
                                                    std::pair(std::string("v2"), uint64_t{20})));
    } else {
      EXPECT_EQ(stored(*s, "a"), std::pair(std::string("v1"), uint64_t{10}));
      EXPECT_EQ(stored(*s, "b"), std::pair(std::string("w1"), uint64_t{10}));
    }
    ASSERT_EQ(*put(*s, "a", "v3", ts(30)), IngestOutcome::Stored);
    EXPECT_EQ(stored(*s, "a"), std::pair(std::string("v3"), uint64_t{30}));
  }
}

Sample sample_of(std::string_view key, SampleKind kind, uint64_t time, std::string payload = "") {
  return Sample{KeyExpr(ke(key)), Value::make(KBuf(std::move(payload))), kind, ts(time), SourceInfo::empty()};
}

TEST_F(StorageFaultTest, FailedBatchWriteFailsEverySampleOfIt) {
  for (const auto& f : kWriteFaults) {
    SCOPED_TRACE(f.name);
    auto s = open_faulty(std::string("db-") + std::to_string(&f - kWriteFaults), f.settings);
    ASSERT_EQ(*put(*s, "old", "o1", ts(10)), IngestOutcome::Stored);
    arm(fs_, f);
    std::vector<Sample> batch;
    batch.push_back(sample_of("a", SampleKind::Put, 20, "a1"));
    batch.push_back(sample_of("old", SampleKind::Put, 5, "o0"));   // older than the stored one
    batch.push_back(sample_of("b", SampleKind::Put, 20, "b1"));
    batch.push_back(sample_of("old", SampleKind::Delete, 20));
    batch.push_back(sample_of("a", SampleKind::Put, 15, "a0"));    // older than the batch's own "a"
    const auto outcomes = ingest_together(*s, std::move(batch));
    ASSERT_EQ(outcomes.size(), 5u);
    // Out of date against what is stored stays out of date; everything that
    // depended on the failed write fails with its error.
    ASSERT_TRUE(outcomes[1].ok()) << outcomes[1].error().to_string();
    EXPECT_EQ(*outcomes[1], IngestOutcome::Stale);
    std::string first_error;
    for (const size_t i : {0, 2, 3, 4}) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(outcomes[i].ok());
      EXPECT_THAT(outcomes[i].error().message(), ::testing::StartsWith("Rocksdb error: "));
      EXPECT_THAT(outcomes[i].error().message(), HasSubstr(f.message));
      if (first_error.empty()) first_error = outcomes[i].error().message();
      EXPECT_EQ(outcomes[i].error().message(), first_error);
    }
    fs_.heal();
    // Nothing of the failed batch is visible, neither now nor after a
    // restart (a failed sync's data may have reached the log).
    for (const bool reopened : {false, true}) {
      SCOPED_TRACE(reopened ? "after reopening" : "before reopening");
      if (reopened) {
        s.reset();
        s = open_faulty(std::string("db-") + std::to_string(&f - kWriteFaults), f.settings);
        ASSERT_NE(s, nullptr);
      }
      if (f.may_survive) continue;
      EXPECT_EQ(stored(*s, "a"), std::nullopt);
      EXPECT_EQ(stored(*s, "b"), std::nullopt);
      EXPECT_EQ(stored(*s, "old"), std::pair(std::string("o1"), uint64_t{10}));
    }
    // Later writes work, alone and in a batch.
    ASSERT_EQ(*put(*s, "a", "a2", ts(30)), IngestOutcome::Stored);
    std::vector<Sample> next;
    next.push_back(sample_of("b", SampleKind::Put, 30, "b2"));
    next.push_back(sample_of("old", SampleKind::Delete, 30));
    const auto later = ingest_together(*s, std::move(next));
    ASSERT_EQ(later.size(), 2u);
    ASSERT_TRUE(later[0].ok()) << later[0].error().to_string();
    ASSERT_TRUE(later[1].ok()) << later[1].error().to_string();
    EXPECT_EQ(*later[0], IngestOutcome::Stored);
    EXPECT_EQ(*later[1], IngestOutcome::Removed);
    EXPECT_EQ(stored(*s, "a"), std::pair(std::string("a2"), uint64_t{30}));
    EXPECT_EQ(stored(*s, "b"), std::pair(std::string("b2"), uint64_t{30}));
    EXPECT_EQ(stored(*s, "old"), std::nullopt);
  }
}

TEST_F(StorageFaultTest, SyncSettingWaitsForTheLogsSync) {
  const struct {
    nlohmann::json settings;
    bool synced;
  } cases[] = {
      {nlohmann::json::object(), false},
      {{{"sync", false}}, false},
      {{{"sync", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto s = open_faulty("db" + std::to_string(&c - cases), c.settings);
    fs_.only_files_containing(".log");
    fs_.fail(FaultFileSystem::kSync);
    auto outcome = put(*s, "a", "v", ts(10));
    fs_.heal();
    if (c.synced) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_THAT(outcome.error().message(), HasSubstr("injected fault"));
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    }
  }
}

TEST_F(StorageFaultTest, WritesWorkAgainWithoutRestartOnceSpaceIsFreed) {
  auto s = open_faulty("db");
  ASSERT_EQ(*put(*s, "a", "v1", ts(10)), IngestOutcome::Stored);
  fs_.fill_disk();
  auto refused = put(*s, "a", "v2", ts(20));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("No space left on device"));
  fs_.heal();
  KResult<IngestOutcome> again = put(*s, "a", "v3", ts(30));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!again.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    again = put(*s, "a", "v3", ts(30));
  }
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(stored(*s, "a"), std::pair(std::string("v3"), uint64_t{30}));
}

TEST_F(StorageFaultTest, OpenOnAFullDiskServesReads) {
  {
    auto s = open_faulty("db");
    ASSERT_EQ(*put(*s, "a", "v1", ts(10)), IngestOutcome::Stored);
    ASSERT_EQ(*del(*s, "gone", ts(10)), IngestOutcome::Removed);
  }
  {
    // Acknowledged, in the log only: a crash before any flush.
    auto db = rocksdb_backend::open_db(root() / "db", {.env = fs_.env()});
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_TRUE(db->raw().Put(db->write_options(), db->cf(rocksdb_backend::kDefaultCf), "b", "w1").ok());
    auto record = encode_data_info(Encoding{KnownEncoding::AppOctetStream, {}}, ts(11), false);
    ASSERT_TRUE(db->raw().Put(db->write_options(), db->cf(rocksdb_backend::kDataInfoCf), "b",
                              rocksdb_backend::as_slice(record->bytes())).ok());
  }
  fs_.fill_disk();
  ScopedLogCapture logs;
  auto s = open_faulty("db");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->has_timer());
  // The host asks the storage's probe why it refuses writes.
  const auto* probe = rocksdb_backend::storage_probe(*s);
  ASSERT_NE(probe, nullptr);
  EXPECT_THAT(probe->write_refusal(),
              ::testing::Optional(::testing::StartsWith(
                  "the disk was full when the storage was opened, so it serves reads only until it is opened again "
                  "(Failed to open data-info database from ")));
  EXPECT_THAT(logs.sink().messages(kBackendTarget, spdlog::level::warn),
              ::testing::Contains(::testing::StartsWith(
                  "Storage \"t\": the disk is full, so its database is open read-only: reads work, writes fail "
                  "until the storage is opened again with free space (Failed to open data-info database from ")));
  EXPECT_EQ(stored(*s, "a"), std::pair(std::string("v1"), uint64_t{10}));
  EXPECT_EQ(stored(*s, "b"), std::pair(std::string("w1"), uint64_t{11}));
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 3u);
  auto refused = put(*s, "a", "v2", ts(20));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("Cannot write \"a\": the disk was full when the storage was opened, so it "
                                    "serves reads only until it is opened again (Failed to open data-info "
                                    "database from "));
  EXPECT_THAT(refused.error().message(), HasSubstr("No space left on device"));
  // An older sample is still just stale.
  EXPECT_EQ(*put(*s, "a", "v0", ts(5)), IngestOutcome::Stale);
  logs.sink().clear();
  s.reset();
  EXPECT_THAT(logs.sink().messages(kBackendTarget, spdlog::level::warn),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("flush failed"))));
  fs_.heal();
  s = open_faulty("db");
  EXPECT_TRUE(s->has_timer());
  EXPECT_EQ(s->write_refusal(), std::nullopt);
  ASSERT_EQ(*put(*s, "a", "v2", ts(20)), IngestOutcome::Stored);
  EXPECT_EQ(stored(*s, "b"), std::pair(std::string("w1"), uint64_t{11}));
}

// The read-only fallback follows the kind of the open's failure, not its
// words: the database's path is part of the message.
TEST_F(StorageFaultTest, FullDiskFallbackFollowsTheKindOfFailure) {
  const struct {
    const char* name;
    const char* dir;
    rocksdb::IOStatus fault;  // on every write, or ok for none
    bool locked;              // another open holds the database
    bool falls_back;
    ErrorCode code;           // of the failed open
  } cases[] = {
      {"full disk, other words", "quota", rocksdb::IOStatus::NoSpace("injected", "quota exceeded"), false, true,
       ErrorCode::NoSpace},
      {"locked, the words in the path", "No space left on device", rocksdb::IOStatus::OK(), true, false,
       ErrorCode::Locked},
      {"input/output error", "io", rocksdb::IOStatus::IOError("injected", "No space left on device?"), false, false,
       ErrorCode::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { ASSERT_EQ(*put(*open_faulty(c.dir), "a", "v1", ts(10)), IngestOutcome::Stored); }
    std::optional<rocksdb_backend::Db> holder;
    if (c.locked) {
      auto held = rocksdb_backend::open_db(root() / c.dir, {});
      ASSERT_TRUE(held.ok()) << held.error().to_string();
      holder.emplace(std::move(held).value());
    }
    if (!c.fault.ok()) {
      fs_.fail(FaultFileSystem::kWrite | FaultFileSystem::kSync | FaultFileSystem::kDirectory, c.fault);
    }
    auto s = rt_.run(rocksdb_backend::open_storage(
        root(), StorageConfig{"t", ke("**"), std::nullopt, "rocksdb", {{"dir", c.dir}}}, std::chrono::hours(1),
        fs_.env()));
    fs_.heal();
    if (c.falls_back) {
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      EXPECT_FALSE((*s)->has_timer());
      EXPECT_EQ(stored(**s, "a"), std::pair(std::string("v1"), uint64_t{10}));
      auto refused = put(**s, "a", "v2", ts(20));
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().code(), c.code);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().code(), c.code);
    }
  }
}

TEST_F(StorageFaultTest, FailedReadsAreErrorsNotPartialResults) {
  {
    auto s = open_faulty("db");
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(put(*s, fmt::format("k/{:03}", i), "v", ts(10)).ok());
  }  // flushed into a table at close
  auto s = open_faulty("db");
  wait_for_compactions(*s);
  fs_.only_files_containing(".sst");
  fs_.fail(FaultFileSystem::kRead);
  auto list = entries(*s);
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error().message(), HasSubstr("injected fault"));
  auto channel = std::make_shared<CollectingChannel>();
  Query q(Selector{KeyExpr(ke("k/**")), ""}, std::nullopt, channel);
  auto answered = rt_.run(s->on_query(std::move(q)));
  ASSERT_FALSE(answered.ok());
  EXPECT_THAT(answered.error().message(), HasSubstr("injected fault"));
  EXPECT_LT(channel->samples().size(), 200u);
  auto ingest = put(*s, "k/005", "w", ts(20));
  ASSERT_FALSE(ingest.ok());
  EXPECT_THAT(ingest.error().message(), ::testing::StartsWith("Failed to get data-info for \"k/005\": "));
  EXPECT_GT(fs_.injected(), 0u);
  fs_.heal();
  list = entries(*s);
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  EXPECT_EQ(list->size(), 200u);
}

TEST_F(StorageFaultTest, FailedExactReadFailsTheQueryAfterTheOtherReplies) {
  // The storage strips "demo/**", so the query for demo/example/a/b reads the
  // stored keys b, a/b and example/a/b, in that order. a/b's record lies in a
  // table of its own, which then fails to read.
  std::string failing_table;
  {
    RawDb raw(root() / "db");
    const auto stored_record = [] {
      auto r = encode_data_info(Encoding{KnownEncoding::TextPlain, ""}, ts(1), false);
      EXPECT_TRUE(r.ok());
      return std::string(r->bytes());
    };
    raw.put("default", "a/b", "in the failing table");
    raw.put("data_info", "a/b", stored_record());
    const auto first = raw.table_files("data_info");
    ASSERT_EQ(first.size(), 1u);
    failing_table = first[0].filename().string();
    for (const char* k : {"b", "example/a/b"}) {
      raw.put("default", k, k);
      raw.put("data_info", k, stored_record());
    }
    ASSERT_EQ(raw.table_files("data_info").size(), 2u);
  }
  auto s = open_faulty("db", nlohmann::json::object(), "demo/**");
  wait_for_compactions(*s);
  fs_.only_files_containing(failing_table);
  fs_.fail(FaultFileSystem::kRead);
  ScopedLogCapture logs;
  auto channel = std::make_shared<CollectingChannel>();
  Query q(Selector{KeyExpr(ke("demo/example/a/b")), ""}, std::nullopt, channel);
  auto answered = rt_.run(s->on_query(std::move(q)));
  ASSERT_FALSE(answered.ok());
  EXPECT_THAT(answered.error().message(), HasSubstr("injected fault"));
  EXPECT_GT(fs_.injected(), 0u);
  EXPECT_THAT(channel->keys(), ElementsAre("demo/**/b", "demo/**/example/a/b"));
  EXPECT_EQ(query_warnings(logs.sink()),
            (std::vector<std::string>{"Replying to query on demo/example/a/b : failed get key a/b : " +
                                      answered.error().to_string()}));

  // Once the table reads again, the same query answers every key.
  fs_.heal();
  auto again = std::make_shared<CollectingChannel>();
  ASSERT_TRUE(rt_.run(s->on_query(Query(Selector{KeyExpr(ke("demo/example/a/b")), ""}, std::nullopt, again))).ok());
  EXPECT_THAT(again->keys(), ElementsAre("demo/**/b", "demo/**/a/b", "demo/**/example/a/b"));
}

// A reply channel that notes how many table bytes the storage had read when
// the first reply arrived.
class FirstReplyProbe final : public ReplyChannel {
 public:
  explicit FirstReplyProbe(const FaultFileSystem& fs) : fs_(fs) {}
  asio::awaitable<bool> send(Sample) override {
    if (sent_++ == 0) read_at_first_ = fs_.bytes_read();
    co_return true;
  }
  size_t sent() const { return sent_; }
  uint64_t read_at_first() const { return read_at_first_; }

 private:
  const FaultFileSystem& fs_;
  size_t sent_ = 0;  // one send at a time; read after the query ended
  uint64_t read_at_first_ = 0;
};

TEST_F(StorageFaultTest, RepliesLeaveWhileTheScanWalks) {
  constexpr int kKeys = 4000;
  constexpr size_t kPayload = 4096;  // random: the tables hold about 16 MB
  {
    auto s = open_faulty("db");
    std::mt19937_64 rng(7);
    for (int i = 0; i < kKeys; ++i) {
      std::string payload(kPayload, '\0');
      for (auto& c : payload) c = static_cast<char>(rng());
      ASSERT_EQ(*put(*s, fmt::format("s/{:05}", i), payload, ts(1)), IngestOutcome::Stored);
    }
  }  // flushed into tables at close
  auto s = open_faulty("db");
  auto probe = std::make_shared<FirstReplyProbe>(fs_);
  const uint64_t before = fs_.bytes_read();
  ASSERT_TRUE(rt_.run(s->on_query(Query(Selector{KeyExpr(ke("s/**")), ""}, std::nullopt, probe))).ok());
  const uint64_t walked = fs_.bytes_read() - before;
  ASSERT_EQ(probe->sent(), static_cast<size_t>(kKeys));
  ASSERT_GT(walked, kKeys * kPayload);
  // The first reply left after about one batch of payloads (plus what the
  // iterators read ahead), long before the walk read the rest.
  EXPECT_LT(probe->read_at_first() - before, walked / 4);
  EXPECT_GT(probe->read_at_first() - before, 0u);
}

TEST_F(StorageFaultTest, FailedCollectionWriteKeepsMarkersAndSaysSo) {
  auto s = open_faulty("db");
  for (const char* k : {"m1", "m2"}) ASSERT_EQ(*del(*s, k, ts(1)), IngestOutcome::Removed);
  fs_.only_files_containing(".log");
  fs_.fail(FaultFileSystem::kWrite);
  ScopedLogCapture logs;
  GarbageCollectionEvent event(s->db_cell());
  rt_.run(event.run_at(NTP64(uint64_t{1} << 40)));
  const auto warnings = logs.sink().messages(kBackendTarget, spdlog::level::warn);
  EXPECT_THAT(warnings, ::testing::Contains(::testing::StartsWith(
                            "Failed to clean-up old data-info : Rocksdb error: IO error: injected fault")));
  fs_.heal();
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  // The storage's figures count the pass, and no marker removed.
  const auto figures = s->figures();
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->collection_passes, 1u);
  EXPECT_EQ(figures->markers_removed, 0u);
  EXPECT_GT(figures->memtable_bytes, 0u);
}

// Records the collection cannot read are not gone: the markers stay, and the
// pass says what failed, whether the walk that finds the markers or the
// re-read before their removal met the failure.
TEST_F(StorageFaultTest, CollectionThatCannotReadItsRecordsKeepsThemAndSaysSo) {
  const struct {
    const char* name;
    bool index_filled_first;  // the failure meets the re-read, not the walk
  } cases[] = {{"walk", false}, {"re-read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("db-") + c.name;
    {
      auto s = open_faulty(dir);
      for (const char* k : {"m1", "m2", "m3"}) ASSERT_EQ(*del(*s, k, ts(1)), IngestOutcome::Removed);
    }  // flushed into a table at close
    auto s = open_faulty(dir);
    GarbageCollectionEvent event(s->db_cell());
    if (c.index_filled_first) rt_.run(event.run_at(NTP64(0)));  // finds the markers, removes none
    wait_for_compactions(*s);
    ScopedLogCapture logs;
    fs_.only_files_containing(".sst");
    fs_.fail(FaultFileSystem::kRead);
    rt_.run(event.run_at(NTP64(uint64_t{1} << 40)));
    fs_.heal();
    EXPECT_GT(fs_.injected(), 0u);
    EXPECT_THAT(logs.sink().messages(kBackendTarget, spdlog::level::warn),
                ::testing::Contains(::testing::StartsWith(
                    "Failed to clean-up old data-info : Rocksdb error: IO error: injected fault")));
    auto list = entries(*s);
    ASSERT_TRUE(list.ok()) << list.error().to_string();
    EXPECT_EQ(list->size(), 3u);
    // Once the table reads again, a pass removes them.
    logs.sink().clear();
    rt_.run(event.run_at(NTP64(uint64_t{1} << 40)));
    EXPECT_TRUE(logs.sink().messages(kBackendTarget, spdlog::level::warn).empty());
    list = entries(*s);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
    const auto figures = s->figures();
    ASSERT_TRUE(figures.has_value());
    EXPECT_EQ(figures->markers_removed, 3u);
    EXPECT_EQ(figures->collection_passes, c.index_filled_first ? 3u : 2u);
    EXPECT_GT(figures->live_sst_files, 0u);
    EXPECT_GT(figures->live_sst_bytes, 0u);
  }
}

// The first pass's filling walk reads on a thread of its own while the pass
// waits on its executor. A storage released on that executor's only thread
// while a step reads (the release then waits for the step's lease there)
// must close: the step gives its lease back itself, before waking the pass.
TEST_F(StorageFaultTest, ReleaseOnThePassOnlyThreadWhileTheFillingWalkReads) {
  {
    auto s = open_faulty("db");
    for (const char* k : {"m1", "m2", "m3"}) ASSERT_EQ(*del(*s, k, ts(1)), IngestOutcome::Removed);
  }  // flushed into a table at close
  auto s = open_faulty("db");
  wait_for_compactions(*s);
  std::shared_ptr<rocksdb_backend::DbCell> cell = s->db_cell();
  GarbageCollectionEvent event(cell);
  Runtime one(1);
  std::promise<void> released;
  auto done = released.get_future();
  std::atomic<bool> armed{true};
  fs_.on_table_read([&] {
    if (!armed.exchange(false)) return;
    // On the walker thread, inside a step: the release starts on the pass's
    // thread, and the step reads on once the close holds the mutex.
    asio::post(one.context(), [&] {
      s.reset();
      released.set_value();
    });
    while (auto guard = cell->try_lock()) {
      guard->unlock();
      std::this_thread::yield();
    }
  });
  asio::cancellation_signal cancel;
  auto pass = asio::co_spawn(one.context(), event.run_at(NTP64(uint64_t{1} << 40)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(armed.load());
  fs_.on_table_read(nullptr);
  // The pass then waits for the retired mutex, as a timer's pass would, until
  // it is cancelled (the timer's stop does that).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (cell->waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(cell->waiting(), 1u);
  asio::post(one.context(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(pass.wait_for(30s), std::future_status::ready);
  EXPECT_THROW(pass.get(), asio::system_error);
}

// A removal batch reads its candidates' records without the storage's mutex:
// samples written while it reads (here from inside that read, on another
// runtime) must survive the batch's deletes.
TEST_F(StorageFaultTest, CollectionKeepsWhatIsWrittenWhileItReadsItsCandidates) {
  const auto key = [](int i) { return "m/" + std::to_string(i); };
  constexpr int kMarkers = 10;  // one removal batch
  {
    auto s = open_faulty("db");
    for (int i = 0; i < kMarkers; ++i) ASSERT_EQ(*del(*s, key(i), ts(1 + i)), IngestOutcome::Removed);
  }  // flushed at close: the reopened storage reads its markers from a table
  auto s = open_faulty("db");
  Runtime writer(1);
  std::atomic<bool> armed{true};
  std::atomic<int> fired{0};
  const uint64_t young = uint64_t{1} << 41;  // above the pass's limit
  fs_.on_table_read([&] {
    // Only while a batch reads without the mutex: it watches its keys then.
    auto guard = s->db_cell()->try_lock();
    if (!guard || (**guard)->markers().watched() == 0 || !armed.exchange(false)) return;
    guard->unlock();
    ++fired;
    struct Write {
      int key;
      SampleKind kind;
    } writes[] = {{0, SampleKind::Put}, {3, SampleKind::Put}, {5, SampleKind::Delete}, {9, SampleKind::Delete}};
    for (const auto& w : writes) {
      Sample sample{KeyExpr(ke(key(w.key))), Value::make(KBuf("v")), w.kind, ts(young), SourceInfo::empty()};
      auto done = writer.run(s->on_sample(std::move(sample)));
      ASSERT_TRUE(done.ok());
      EXPECT_EQ(*done, w.kind == SampleKind::Put ? IngestOutcome::Stored : IngestOutcome::Removed);
    }
  });
  ScopedLogCapture logs;
  GarbageCollectionEvent event(s->db_cell());
  rt_.run(event.run_at(NTP64(uint64_t{1} << 40)));
  fs_.on_table_read(nullptr);
  ASSERT_EQ(fired.load(), 1);
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::trace, "Garbage collect 6 old data-info"));
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> listed;
  for (const auto& [k, t] : *list) listed.emplace_back(k.as_str());
  EXPECT_EQ(listed, (std::vector<std::string>{key(0), key(3), key(5), key(9)}));
  EXPECT_EQ(stored(*s, key(0)), std::pair(std::string("v"), young));
  EXPECT_EQ(stored(*s, key(3)), std::pair(std::string("v"), young));
  // The young markers are collected by a later pass past their time.
  rt_.run(event.run_at(NTP64(young + rocksdb_backend::MIN_DELAY_BEFORE_REMOVAL.as_u64() + 1)));
  list = entries(*s);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(StorageFaultTest, FailedFlushAtCloseLosesNothing) {
  {
    auto s = open_faulty("db");
    ASSERT_EQ(*put(*s, "a", "v1", ts(10)), IngestOutcome::Stored);
    fs_.only_files_containing(".sst");
    fs_.fail(FaultFileSystem::kWrite);
    ScopedLogCapture logs;
    s.reset();
    EXPECT_THAT(logs.sink().messages(kBackendTarget, spdlog::level::warn),
                ::testing::Contains(::testing::StartsWith("Closing Rocksdb storage, flush failed: ")));
    fs_.heal();
  }
  auto s = open_faulty("db");
  EXPECT_EQ(stored(*s, "a"), std::pair(std::string("v1"), uint64_t{10}));
}

TEST_F(StorageFaultTest, FailedDestroyAtCloseIsAnErrorLine) {
  const struct {
    unsigned ops;
    const char* reason;  // after "Failed to destroy Rocksdb database '<path>' : "
  } cases[] = {
      {FaultFileSystem::kDirectory, "IO error: injected fault: "},
      // RocksDB's destroy ignores a directory it cannot list.
      {FaultFileSystem::kList, "IO error: the database is still there after destroying it: "},
  };
  for (const auto& c : cases) {
    const std::string dir = "db" + std::to_string(&c - cases);
    SCOPED_TRACE(c.reason);
    auto s = open_faulty(dir, {{"on_closure", "destroy_db"}});
    ASSERT_EQ(*put(*s, "a", "v1", ts(10)), IngestOutcome::Stored);
    ScopedLogCapture logs;
    fs_.fail(c.ops);
    s.reset();
    fs_.heal();
    EXPECT_THAT(logs.sink().messages(kBackendTarget, spdlog::level::err),
                ::testing::Contains(::testing::StartsWith("Failed to destroy Rocksdb database '" +
                                                          (root() / dir).string() + "' : " + c.reason)));
    EXPECT_TRUE(std::filesystem::exists(root() / dir / "CURRENT"));
  }
}

}  // namespace
}  // namespace kavex::testing
