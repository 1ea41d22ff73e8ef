// Ingestion, queries and enumeration on real databases, through the plug-in's
// exported entry point.

#include <gmock/gmock.h>

#include <random>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "datainfo/datainfo.h"
#include "rocksdb_backend/storage.h"
#include "rocksdb_backend/storage_fixture.h"

namespace kavex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using StorageTest = StorageFixture;

std::string record(const Encoding& e, const Timestamp& t, bool deleted) {
  auto r = encode_data_info(e, t, deleted);
  EXPECT_TRUE(r.ok());
  return std::string(r->bytes());
}

// A record cut inside its encoding suffix.
std::string cut(std::string record) {
  record.pop_back();
  return record;
}

TEST_F(StorageTest, IngestionFollowsTimestampOrder) {
  auto s = open_dir("db");
  struct Step {
    const char* what;
    SampleKind kind;
    Timestamp t;
    IngestOutcome outcome;
  } steps[] = {
      {"first put", SampleKind::Put, ts(100, 5), IngestOutcome::Stored},
      {"same timestamp overwrites", SampleKind::Put, ts(100, 5), IngestOutcome::Stored},
      {"same time, smaller id", SampleKind::Put, ts(100, 4), IngestOutcome::Stale},
      {"same time, larger id", SampleKind::Put, ts(100, 6), IngestOutcome::Stored},
      {"older time", SampleKind::Put, ts(99, 1000), IngestOutcome::Stale},
      {"id compared unsigned", SampleKind::Put, ts(100, u128(1) << 127), IngestOutcome::Stored},
      {"delete", SampleKind::Delete, ts(200, 1), IngestOutcome::Removed},
      {"late put after delete", SampleKind::Put, ts(150, 1), IngestOutcome::Stale},
      {"late delete", SampleKind::Delete, ts(150, 1), IngestOutcome::Stale},
      {"newer put revives", SampleKind::Put, ts(300, 1), IngestOutcome::Stored},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto r = ingest(*s, "k", step.kind, step.t, Value::make(KBuf("v" + std::to_string(n++))));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, step.outcome);
  }
  auto replies = query(*s, "k");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value.payload.contiguous(), "v9");
  EXPECT_EQ(replies[0].timestamp, ts(300, 1));
}

TEST_F(StorageTest, DeletionLeavesMarkerWithItsTimestamp) {
  auto s = open_dir("db");
  ASSERT_EQ(*del(*s, "never/stored", ts(10)), IngestOutcome::Removed);
  ASSERT_EQ(*put(*s, "kept", "v", ts(20)), IngestOutcome::Stored);
  EXPECT_TRUE(query(*s, "never/stored").empty());
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].first.as_str(), "kept");
  EXPECT_EQ((*list)[0].second, ts(20));
  EXPECT_EQ((*list)[1].first.as_str(), "never/stored");
  EXPECT_EQ((*list)[1].second, ts(10));
}

TEST_F(StorageTest, StoredStateOfPutsAndDeletes) {
  auto s = open_dir("db");
  ASSERT_EQ(*ingest(*s, "multi", SampleKind::Put, ts(1),
                    Value{KBuf(std::vector<std::string>{"ab", "", "cd"}), Encoding{KnownEncoding::TextPlain, "x"}}),
            IngestOutcome::Stored);
  ASSERT_EQ(*ingest(*s, "empty", SampleKind::Put, ts(1), Value::make(KBuf())), IngestOutcome::Stored);
  ASSERT_EQ(*put(*s, "gone", "v", ts(1)), IngestOutcome::Stored);
  ASSERT_EQ(*del(*s, "gone", ts(2)), IngestOutcome::Removed);
  s.reset();

  RawDb raw(root() / "db");
  EXPECT_EQ(raw.get("default", "multi"), "abcd");
  EXPECT_EQ(raw.get("data_info", "multi"), record(Encoding{KnownEncoding::TextPlain, "x"}, ts(1), false));
  EXPECT_EQ(raw.get("default", "empty"), "");
  EXPECT_EQ(raw.get("default", "gone"), std::nullopt);
  EXPECT_EQ(raw.get("data_info", "gone"), record(Encoding{}, ts(2), true));
}

TEST_F(StorageTest, SampleWithoutTimestampGetsReceptionTime) {
  auto s = open_dir("db");
  const NTP64 before = *NTP64::now();
  ASSERT_EQ(*put(*s, "now", "v"), IngestOutcome::Stored);
  const NTP64 after = *NTP64::now();
  auto replies = query(*s, "now");
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].timestamp.has_value());
  EXPECT_EQ(replies[0].timestamp->id.as_u128(), 1u);
  EXPECT_GE(replies[0].timestamp->time, before);
  EXPECT_LE(replies[0].timestamp->time, after);

  // A stored timestamp from the future wins over the reception time.
  ASSERT_EQ(*put(*s, "future", "v", ts(after.as_u64() + (uint64_t{3600} << 32))), IngestOutcome::Stored);
  EXPECT_EQ(*put(*s, "future", "w"), IngestOutcome::Stale);
}

TEST_F(StorageTest, LongEncodingSuffixIsStored) {
  auto s = open_dir("db");
  const std::string suffix(100, 's');
  const Timestamp t = ts(uint64_t{1} << 62, ~u128(0));
  ASSERT_EQ(*ingest(*s, "long", SampleKind::Put, t, Value{KBuf("v"), Encoding{KnownEncoding::TextPlain, suffix}}),
            IngestOutcome::Stored);
  auto replies = query(*s, "long");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value.encoding.suffix, suffix);
  EXPECT_EQ(replies[0].timestamp, t);
}

TEST_F(StorageTest, StripPrefixOnIngestion) {
  ScopedLogCapture logs;
  auto s = open_dir("db", "demo/example");
  ASSERT_EQ(*put(*s, "demo/example/a/b", "v", ts(5)), IngestOutcome::Stored);
  for (const char* refused : {"other/a", "demo/example", "demo/exam/a"}) {
    SCOPED_TRACE(refused);
    auto r = put(*s, refused, "v", ts(6));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("Received a Sample with keyexpr not starting with path_prefix "
                                               "'demo/example': '{}'",
                                               refused));
  }
  EXPECT_EQ(*put(*s, "demo/example/a/b", "v", ts(4)), IngestOutcome::Stale);
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::debug, "PUT on demo/example/a/b dropped: out-of-date"));
  s.reset();
  RawDb raw(root() / "db");
  EXPECT_THAT(raw.keys("default"), ElementsAre("a/b"));
  EXPECT_THAT(raw.keys("data_info"), ElementsAre("a/b"));
}

TEST_F(StorageTest, DamagedRecordRejectsSamplesUntilReplaced) {
  {
    RawDb raw(root() / "db");
    raw.put("default", "bad", "v");
    raw.put("data_info", "bad", "\x80");
  }
  auto s = open_dir("db");
  for (auto kind : {SampleKind::Put, SampleKind::Delete}) {
    auto r = ingest(*s, "bad", kind, ts(1), Value::make(KBuf("x")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to decode data-info (timestamp)");
  }
}

TEST_F(StorageTest, ExactQueries) {
  auto s = open_dir("db", "demo/example");
  ASSERT_EQ(*ingest(*s, "demo/example/a", SampleKind::Put, ts(7, 9),
                    Value{KBuf("payload"), Encoding{KnownEncoding::AppJson, "v1"}}),
            IngestOutcome::Stored);
  ASSERT_EQ(*del(*s, "demo/example/gone", ts(8)), IngestOutcome::Removed);

  ScopedLogCapture logs;
  auto replies = query(*s, "demo/example/a");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].key_expr.as_str(), "demo/example/a");
  EXPECT_EQ(replies[0].kind, SampleKind::Put);
  EXPECT_EQ(replies[0].value.payload.contiguous(), "payload");
  EXPECT_EQ(replies[0].value.encoding, (Encoding{KnownEncoding::AppJson, "v1"}));
  EXPECT_EQ(replies[0].timestamp, ts(7, 9));
  EXPECT_EQ(replies[0].source_info, SourceInfo::empty());

  EXPECT_TRUE(query(*s, "demo/example/gone").empty());
  EXPECT_TRUE(query(*s, "demo/example/absent").empty());
  EXPECT_TRUE(logs.sink().messages(kBackendTarget, spdlog::level::warn).empty());
}

TEST_F(StorageTest, WildcardQueriesInKeyOrder) {
  auto s = open_dir("db");
  for (const char* k : {"b/x", "a/y/z", "a/x", "a"}) ASSERT_EQ(*put(*s, k, k, ts(1)), IngestOutcome::Stored);
  ASSERT_EQ(*del(*s, "a/deleted", ts(2)), IngestOutcome::Removed);
  struct Case {
    const char* selector;
    std::vector<std::string> keys;
  } cases[] = {
      {"a/*", {"a/x"}},
      {"a/**", {"a", "a/x", "a/y/z"}},
      {"**", {"a", "a/x", "a/y/z", "b/x"}},
      {"*/x", {"a/x", "b/x"}},
      {"a/*/z", {"a/y/z"}},
      {"c/**", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(query_keys(*s, c.selector), c.keys);
  }
}

TEST_F(StorageTest, ScanStartsAtTheLiteralHead) {
  struct Case {
    const char* ke;
    const char* start;
  } cases[] = {
      {"a/**", "a"},      {"a/b/**/c", "a/b"}, {"a/*", "a/"},   {"x/$*y", "x/"},
      {"ab$*/c", "ab"},   {"**", ""},          {"*/a", ""},     {"a/*/**", "a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ke);
    EXPECT_EQ(rocksdb_backend::scan_start(keyexpr::from_str_unchecked(c.ke)), c.start);
  }
  auto s = open_dir("db");
  for (const char* k : {"x/!y", "x/zy", "x/y", "a", "ab"}) ASSERT_EQ(*put(*s, k, k, ts(1)), IngestOutcome::Stored);
  EXPECT_EQ(query_keys(*s, "x/$*y"), (std::vector<std::string>{"x/!y", "x/y", "x/zy"}));
  EXPECT_EQ(query_keys(*s, "a/**"), (std::vector<std::string>{"a"}));
}

TEST_F(StorageTest, PayloadWithoutRecord) {
  {
    RawDb raw(root() / "db");
    raw.put("default", "orphan", "data");
  }
  auto s = open_dir("db");
  const NTP64 before = *NTP64::now();
  auto replies = query(*s, "orphan");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value.encoding, (Encoding{KnownEncoding::AppOctetStream, ""}));
  EXPECT_EQ(replies[0].timestamp->id.as_u128(), 1u);
  EXPECT_GE(replies[0].timestamp->time, before);
  EXPECT_TRUE(query(*s, "orph$*").empty());  // scans walk the records
}

TEST_F(StorageTest, QueryStripPrefix) {
  ScopedLogCapture logs;
  auto s = open_dir("db", "demo/example");
  ASSERT_EQ(*put(*s, "demo/example/a/b", "v", ts(1)), IngestOutcome::Stored);
  EXPECT_EQ(query_keys(*s, "demo/**"), (std::vector<std::string>{"demo/example/a/b"}));
  EXPECT_TRUE(query(*s, "other/**", "x=1").empty());
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::warn,
                                   "Received query on selector 'other/**?x=1', but the configured "
                                   "strip_prefix='Some(\"demo/example\")' is not a prefix of this selector"));
}

TEST_F(StorageTest, QueryAnswersEveryRemainderInOrder) {
  {
    RawDb raw(root() / "db");
    for (const char* k : {"b", "a/b", "example/a/b"}) {
      raw.put("default", k, k);
      raw.put("data_info", k, record(Encoding{}, ts(1), false));
    }
  }
  auto s = open_dir("db", "demo/**");
  // demo/example/a/b minus demo/** leaves b, a/b and example/a/b.
  EXPECT_EQ(query_keys(*s, "demo/example/a/b"),
            (std::vector<std::string>{"demo/**/b", "demo/**/a/b", "demo/**/example/a/b"}));
}

TEST_F(StorageTest, ReplyChecksAnyKeyPermission) {
  auto s = open_dir("db");
  ASSERT_EQ(*put(*s, "a/x", "1", ts(1)), IngestOutcome::Stored);
  ASSERT_EQ(*put(*s, "a/y", "2", ts(1)), IngestOutcome::Stored);
  // Moves a/x's reply elsewhere, so only the permission lets it through.
  Interceptor move_x = std::make_shared<const std::function<Sample(Sample)>>([](Sample sample) {
    if (sample.key_expr.as_str() == "a/x") sample.key_expr = KeyExpr(ke("elsewhere/x"));
    return sample;
  });
  struct Case {
    const char* parameters;
    std::vector<std::string> keys;
  } cases[] = {
      {"", {"a/y"}},
      {"_anyke=false", {"a/y"}},
      {"_anyke&_anyke", {"a/y"}},
      {"_anyke", {"elsewhere/x", "a/y"}},
      {"_anyke=true", {"elsewhere/x", "a/y"}},
      {"x=1&_anyke=", {"elsewhere/x", "a/y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    ScopedLogCapture logs;
    std::vector<std::string> keys;
    for (const auto& r : query(*s, "a/*", c.parameters, move_x)) keys.emplace_back(r.key_expr.as_str());
    EXPECT_EQ(keys, c.keys);
    const auto errors = logs.sink().messages(kBackendTarget, spdlog::level::err);
    EXPECT_EQ(errors.size(), c.keys.size() == 1 ? 1u : 0u);
    if (!errors.empty()) {
      EXPECT_THAT(errors[0], StartsWith(fmt::format(
                                 "Error replying to query on a/*{}{} with a/x: Attempted to reply on `elsewhere/x`, "
                                 "which does not intersect with query `a/*`, despite query only allowing replies on "
                                 "matching key expressions at ",
                                 *c.parameters ? "?" : "", c.parameters)));
    }
  }
}

TEST_F(StorageTest, ClosedReplyChannelIsLoggedAndQuerySucceeds) {
  auto s = open_dir("db");
  ASSERT_EQ(*put(*s, "a", "1", ts(1)), IngestOutcome::Stored);
  ScopedLogCapture logs;
  auto channel = std::make_shared<CollectingChannel>();
  channel->close();
  Query q(Selector{KeyExpr(ke("a")), ""}, std::nullopt, channel);
  EXPECT_TRUE(rt_.run(s->on_query(std::move(q))).ok());
  const auto errors = logs.sink().messages(kBackendTarget, spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Error replying to query on a with a: sending on a closed channel at "));
}

TEST_F(StorageTest, EnumerationListsEverythingInKeyOrder) {
  auto s = open_dir("db", "demo/example");
  auto empty = entries(*s);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_EQ(*put(*s, "demo/example/x/y", "v", ts(3)), IngestOutcome::Stored);
  ASSERT_EQ(*del(*s, "demo/example/a", ts(4)), IngestOutcome::Removed);
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].first.as_str(), "demo/example/a");
  EXPECT_EQ((*list)[0].second, ts(4));
  EXPECT_EQ((*list)[1].first.as_str(), "demo/example/x/y");
  EXPECT_EQ((*list)[1].second, ts(3));
}

TEST_F(StorageTest, EnumerationOfPlantedKeys) {
  struct Case {
    std::string key;
    std::string record;
    std::string listed;  // empty: the call fails with `error`
    std::string error;
  } cases[] = {
      {"caf\xE9", record(Encoding{}, ts(1), false), "caf\xEF\xBF\xBD", ""},
      {"a//b", record(Encoding{}, ts(1), false), "",
       "Invalid key in database: 'a//b' - Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading "
       "and trailing slashes at "},
      {"k", cut(record(Encoding{KnownEncoding::TextPlain, "abc"}, ts(1), false)), "",
       "Getting all entries : failed to decode data_info for key 'k'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string dir = "planted" + std::to_string(n++);
    {
      RawDb raw(root() / dir);
      raw.put("data_info", c.key, c.record);
    }
    auto s = open_dir(dir);
    auto list = entries(*s);
    if (c.listed.empty()) {
      ASSERT_FALSE(list.ok());
      EXPECT_THAT(list.error().message(), StartsWith(c.error));
    } else {
      ASSERT_TRUE(list.ok());
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].first.as_str(), c.listed);
    }
  }
}

TEST_F(StorageTest, DamagedRecordsAreSkippedByScans) {
  {
    RawDb raw(root() / "db");
    raw.put("default", "a/bad", "v");
    raw.put("data_info", "a/bad", "\x80");
    raw.put("default", "a/badsuffix", "v");
    raw.put("data_info", "a/badsuffix", cut(record(Encoding{KnownEncoding::TextPlain, "abc"}, ts(1), false)));
    raw.put("default", "a//c", "v");
    raw.put("data_info", "a//c", record(Encoding{}, ts(1), false));
  }
  auto s = open_dir("db");
  ASSERT_EQ(*put(*s, "a/good", "v", ts(1)), IngestOutcome::Stored);
  ScopedLogCapture logs;
  EXPECT_EQ(query_keys(*s, "a/**"), (std::vector<std::string>{"a/good"}));
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::warn,
                                   "Replying to query on a/** : failed to decode data_info for key a/badsuffix"));
}

TEST_F(StorageTest, ConcurrentWritersKeepTheNewestSample) {
  auto s = open_dir("db");
  constexpr int kTasks = 16;
  constexpr int kPerTask = 60;
  const std::vector<std::string> keys = {"k/0", "k/1", "k/2", "k/3"};
  std::mutex mutex;
  std::map<std::string, Timestamp> newest;

  std::vector<std::future<void>> done;
  for (int task = 0; task < kTasks; ++task) {
    done.push_back(asio::co_spawn(
        rt_.context(),
        [&, task]() -> asio::awaitable<void> {
          std::mt19937_64 rng(task);
          for (int i = 0; i < kPerTask; ++i) {
            const std::string& key = keys[rng() % keys.size()];
            if (task % 4 == 3) {  // readers
              auto channel = std::make_shared<CollectingChannel>();
              // Arguments of a coroutine are bound to named objects first:
              // g++ 12 destroys a temporary argument twice inside co_await.
              Query q(Selector{KeyExpr(ke("k/*")), ""}, std::nullopt, channel);
              (void)co_await s->on_query(std::move(q));
              auto list = co_await s->get_all_entries();
              EXPECT_TRUE(list.ok());
              continue;
            }
            const Timestamp t = ts(rng() % 1000, 1 + rng() % 3);
            Sample sample{KeyExpr(ke(key)), Value::make(KBuf(fmt::format("{}-{}", task, i))), SampleKind::Put, t,
                          SourceInfo::empty()};
            auto r = co_await s->on_sample(std::move(sample));
            EXPECT_TRUE(r.ok());
            std::lock_guard<std::mutex> lock(mutex);
            auto it = newest.find(key);
            if (it == newest.end() || it->second < t) newest.insert_or_assign(key, t);
          }
        },
        asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (const auto& [key, expected] : newest) {
    SCOPED_TRACE(key);
    auto replies = query(*s, key);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].timestamp, expected);
  }
}

}  // namespace
}  // namespace kavex::testing
