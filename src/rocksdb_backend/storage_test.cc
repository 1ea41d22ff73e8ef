// Ingestion, queries and enumeration on real databases, through the plug-in's
// exported entry point.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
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

// Encodes a record with the same encoder the tests elsewhere expect the storage to match, both for
// planting records and for comparing stored bytes. It returns a copy, because the bytes belong to
// the local result r.
std::string record(const Encoding& e, const Timestamp& t, bool deleted) {
  auto r = encode_data_info(e, t, deleted);
  EXPECT_TRUE(r.ok());
  return std::string(r->bytes());
}

// A record cut inside its encoding suffix.
std::string cut(std::string record) {
  // Callers pass a record with the suffix "abc", so the lost byte is the c and the suffix is one
  // byte shorter than the record announces. With an empty suffix, the last byte would not be
  // suffix text.
  record.pop_back();
  return record;
}

// `record` (made with Encoding{}) with the unknown encoding code 21.
std::string unknown_prefix(std::string record) {
  // A record made with Encoding{} ends in three single bytes: the deleted flag, the encoding code
  // and what stands for the empty suffix. The code is therefore second from the end, and
  // hexadecimal 15 is 21. With a longer suffix this index would hit the suffix instead.
  record[record.size() - 2] = '\x15';
  return record;
}

// `record` (made with Encoding{}) cut after its timestamp, before the
// deleted flag.
std::string record_flag_cut(std::string record) {
  // Drops the same three closing bytes, which leaves the timestamp whole and nothing after it.
  record.resize(record.size() - 3);
  return record;
}

// Runs the steps in order on one key, each judged against the timestamp that the steps before it
// left. Time is compared first, then the id: after (100, 6) is stored, (99, 1000) is stale despite
// its larger id. An equal timestamp is stored again, so only a strictly older sample is dropped.
TEST_F(StorageTest, IngestionFollowsTimestampOrder) {
  auto s = open_dir("db");
  // The id with only bit 127 set would be negative in a signed comparison and lose to 6. The two
  // samples at time 150 lose to the deletion at 200, which shows that a deletion keeps its
  // timestamp for later comparisons.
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
    // The counter advances on each step, stale ones and deletes included, so the tenth and last
    // step carries v9, the payload expected at the end.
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
  // Deleting a key that was never stored still counts as Removed and writes a marker; without it,
  // a put older than the deletion could arrive later and be stored.
  ASSERT_EQ(*del(*s, "never/stored", ts(10)), IngestOutcome::Removed);
  ASSERT_EQ(*put(*s, "kept", "v", ts(20)), IngestOutcome::Stored);
  EXPECT_TRUE(query(*s, "never/stored").empty());
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  // The marker is listed along with the live key although no query replies it. The order is that
  // of the keys, not of the two calls above.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].first.as_str(), "kept");
  EXPECT_EQ((*list)[0].second, ts(20));
  EXPECT_EQ((*list)[1].first.as_str(), "never/stored");
  EXPECT_EQ((*list)[1].second, ts(10));
}

TEST_F(StorageTest, StoredStateOfPutsAndDeletes) {
  auto s = open_dir("db");
  // The payload consists of three slices, one of them empty, and must be stored as the one joined
  // run of bytes abcd.
  ASSERT_EQ(*ingest(*s, "multi", SampleKind::Put, ts(1),
                    Value{KBuf(std::vector<std::string>{"ab", "", "cd"}), Encoding{KnownEncoding::TextPlain, "x"}}),
            IngestOutcome::Stored);
  ASSERT_EQ(*ingest(*s, "empty", SampleKind::Put, ts(1), Value::make(KBuf())), IngestOutcome::Stored);
  ASSERT_EQ(*put(*s, "gone", "v", ts(1)), IngestOutcome::Stored);
  ASSERT_EQ(*del(*s, "gone", ts(2)), IngestOutcome::Removed);
  // Closes the database, since RawDb cannot open the directory while the storage holds it.
  s.reset();

  RawDb raw(root() / "db");
  EXPECT_EQ(raw.get("default", "multi"), "abcd");
  EXPECT_EQ(raw.get("data_info", "multi"), record(Encoding{KnownEncoding::TextPlain, "x"}, ts(1), false));
  // An empty payload is stored as a value of no bytes, while the deleted key below has no entry at
  // all in the default column family.
  EXPECT_EQ(raw.get("default", "empty"), "");
  EXPECT_EQ(raw.get("default", "gone"), std::nullopt);
  // The marker holds the deletion's own timestamp and the default encoding; nothing of the earlier
  // put's record remains.
  EXPECT_EQ(raw.get("data_info", "gone"), record(Encoding{}, ts(2), true));
}

TEST_F(StorageTest, SampleWithoutTimestampGetsReceptionTime) {
  auto s = open_dir("db");
  // Clock readings on both sides of the put bound the reception time, which cannot be known
  // exactly. The bounds are inclusive, as two readings may be equal.
  const NTP64 before = *NTP64::now();
  ASSERT_EQ(*put(*s, "now", "v"), IngestOutcome::Stored);
  const NTP64 after = *NTP64::now();
  auto replies = query(*s, "now");
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].timestamp.has_value());
  // A timestamp made by the storage itself carries the id 1.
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
  // An id with all 128 bits set and a time with a high bit set make the record long in its
  // timestamp as well as in its suffix.
  const Timestamp t = ts(uint64_t{1} << 62, ~u128(0));
  ASSERT_EQ(*ingest(*s, "long", SampleKind::Put, t, Value{KBuf("v"), Encoding{KnownEncoding::TextPlain, suffix}}),
            IngestOutcome::Stored);
  auto replies = query(*s, "long");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value.encoding.suffix, suffix);
  EXPECT_EQ(replies[0].timestamp, t);
}

TEST_F(StorageTest, SuffixThatDoesNotReadBackIsRefused) {
  auto s = open_dir("db");
  ASSERT_EQ(*put(*s, "k", "old", ts(10)), IngestOutcome::Stored);
  const struct {
    std::string suffix;
    const char* message;
  } cases[] = {
      {"\xff", "Invalid encoding suffix \"\\xFF\": it must be valid UTF-8 (invalid utf-8 sequence of 1 bytes from "
               "index 0)"},
      {"ok\xc3", "Invalid encoding suffix \"ok\\xC3\": it must be valid UTF-8 (incomplete utf-8 byte sequence "
                 "from index 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Time 20 is newer than the stored 10, so the timestamp is no reason to drop the sample and
    // the suffix alone causes the refusal.
    auto refused = ingest(*s, "k", SampleKind::Put, ts(20), Value{KBuf("new"), Encoding{KnownEncoding::TextPlain, c.suffix}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.message);
    auto replies = query(*s, "k");
    ASSERT_EQ(replies.size(), 1u);
    // The refusal has to come before anything is written: payload and timestamp must both still be
    // those of the old sample, also after the second case.
    EXPECT_EQ(replies[0].value.payload.contiguous(), "old");
    EXPECT_EQ(replies[0].timestamp, ts(10));
  }
  // A valid multi-byte suffix reads back as it was given.
  ASSERT_EQ(*ingest(*s, "k", SampleKind::Put, ts(30), Value{KBuf("v"), Encoding{KnownEncoding::TextPlain, "caf\xc3\xa9"}}),
            IngestOutcome::Stored);
  EXPECT_EQ(query(*s, "k")[0].value.encoding.suffix, "caf\xc3\xa9");
}

TEST_F(StorageTest, StripPrefixOnIngestion) {
  ScopedLogCapture logs;
  auto s = open_dir("db", "demo/example");
  ASSERT_EQ(*put(*s, "demo/example/a/b", "v", ts(5)), IngestOutcome::Stored);
  // The three keys fail in different ways: one lies elsewhere, one is the prefix itself and leaves
  // no key to store, and demo/exam/a shares only leading characters with the prefix, not whole
  // chunks.
  for (const char* refused : {"other/a", "demo/example", "demo/exam/a"}) {
    SCOPED_TRACE(refused);
    auto r = put(*s, refused, "v", ts(6));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("Received a Sample with keyexpr not starting with path_prefix "
                                               "'demo/example': '{}'",
                                               refused));
  }
  // A stale sample is a normal outcome, logged at debug level under its full key and not under the
  // stripped one.
  EXPECT_EQ(*put(*s, "demo/example/a/b", "v", ts(4)), IngestOutcome::Stale);
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::debug, "PUT on demo/example/a/b dropped: out-of-date"));
  s.reset();
  RawDb raw(root() / "db");
  // Keys are stored without the prefix, in both column families. Exactly one key in each also
  // shows that the refused puts wrote nothing.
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
  // The stored timestamp cannot be read, so a new sample cannot be ordered against it. Both kinds
  // must fail with the decoder's message instead of overwriting the record.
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

  // Capture starts after the setup, so the closing check covers the queries alone: a deleted or
  // absent key is an ordinary empty answer and must not be warned about.
  ScopedLogCapture logs;
  auto replies = query(*s, "demo/example/a");
  ASSERT_EQ(replies.size(), 1u);
  // The key is stored as a, and the reply must carry the full key with the prefix put back.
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

// A scan starts at the literal text before the first wildcard. The slash before ** is dropped,
// since ** may match nothing: starting at a/ would skip the key a. Before a single * or $* the
// slash stays, because a chunk must follow.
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
  // With no record to read, the reply gets a generic encoding and a timestamp taken at the time of
  // the query, with the storage's id 1.
  EXPECT_EQ(replies[0].value.encoding, (Encoding{KnownEncoding::AppOctetStream, ""}));
  EXPECT_EQ(replies[0].timestamp->id.as_u128(), 1u);
  EXPECT_GE(replies[0].timestamp->time, before);
  EXPECT_TRUE(query(*s, "orph$*").empty());  // scans walk the records
}

TEST_F(StorageTest, QueryStripPrefix) {
  ScopedLogCapture logs;
  auto s = open_dir("db", "demo/example");
  ASSERT_EQ(*put(*s, "demo/example/a/b", "v", ts(1)), IngestOutcome::Stored);
  // The selector is wider than the strip prefix. It must still reach the stored a/b, and the reply
  // gets its prefix back.
  EXPECT_EQ(query_keys(*s, "demo/**"), (std::vector<std::string>{"demo/example/a/b"}));
  // No key under this selector can belong to the storage. The outcome is an empty answer and a
  // warning that quotes the selector with its parameters.
  EXPECT_TRUE(query(*s, "other/**", "x=1").empty());
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::warn,
                                   "Received query on selector 'other/**?x=1', but the configured "
                                   "strip_prefix='Some(\"demo/example\")' is not a prefix of this selector"));
}

TEST_F(StorageTest, QueryAnswersEveryRemainderInOrder) {
  {
    RawDb raw(root() / "db");
    // Each key is its own payload, planted raw so that all three remainders of the one queried key
    // exist at once.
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
  // Permission is given by the bare name, by an empty value or by true. The value false and a
  // repeated name do not give it.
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
    // Unlike a closed channel, a reply refused for its key does not end the query: a/y is still
    // delivered after a/x failed.
    EXPECT_EQ(keys, c.keys);
    const auto errors = logs.sink().messages(kBackendTarget, spdlog::level::err);
    // One expected key means that a/x was refused, which logs one error; with both keys delivered
    // nothing may be logged.
    EXPECT_EQ(errors.size(), c.keys.size() == 1 ? 1u : 0u);
    if (!errors.empty()) {
      // The message names both the stored key a/x and the altered key. The question mark appears
      // only when the selector has parameters.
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
  // Closed before the query starts, so the very first send fails. The lost querier is no failure
  // of the storage, hence a logged error and a successful result.
  channel->close();
  Query q(Selector{KeyExpr(ke("a")), ""}, std::nullopt, channel);
  EXPECT_TRUE(rt_.run(s->on_query(std::move(q))).ok());
  const auto errors = logs.sink().messages(kBackendTarget, spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Error replying to query on a with a: sending on a closed channel at "));
}

// A reply channel whose querier goes away after taking `accepted` replies.
class LeavingChannel final : public ReplyChannel {
 public:
  explicit LeavingChannel(size_t accepted) : accepted_(accepted) {}
  asio::awaitable<bool> send(Sample sample) override {
    // Counted before the check, so the refused send is included and a test can tell one failed
    // attempt from many.
    ++attempts_;
    // Refuses without recording the key, so keys_ holds exactly the accepted replies. With
    // accepted_ at 0 the first send already fails.
    if (keys_.size() == accepted_) co_return false;
    keys_.emplace_back(sample.key_expr.as_str());
    co_return true;
  }
  // One send at a time; read after the query ended.
  size_t attempts_ = 0;
  std::vector<std::string> keys_;

 private:
  const size_t accepted_;
};

TEST_F(StorageTest, QuerierThatLeavesEndsTheQuery) {
  auto s = open_dir("db");
  // The numbers are padded to four digits, so that key order is also number order and the refused
  // key follows from the count.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(put(*s, fmt::format("a/{:04}", i), "v", ts(1)).ok());
  // The querier leaves at the first reply, in the middle and at the very last one, where 999
  // replies are accepted and only the thousandth fails.
  struct Case {
    size_t accepted;
    std::string refused;  // the key of the one reply that fails
  } cases[] = {{0, "a/0000"}, {300, "a/0300"}, {999, "a/0999"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted);
    ScopedLogCapture logs;
    auto channel = std::make_shared<LeavingChannel>(c.accepted);
    ASSERT_TRUE(rt_.run(s->on_query(Query(Selector{KeyExpr(ke("a/**")), ""}, std::nullopt, channel))).ok());
    ASSERT_EQ(channel->keys_.size(), c.accepted);
    if (c.accepted > 0) {
      EXPECT_EQ(channel->keys_.back(), fmt::format("a/{:04}", c.accepted - 1));
    }
    // Nothing is sent after the refused reply.
    EXPECT_EQ(channel->attempts_, c.accepted + 1);
    const auto errors = logs.sink().messages(kBackendTarget, spdlog::level::err);
    // After 300 accepted replies 700 remain, yet one error is logged: the walk stops instead of
    // failing once for each remaining key.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("Error replying to query on a/** with " + c.refused +
                                      ": sending on a closed channel at "));
  }
}

TEST_F(StorageTest, EnumerationListsEverythingInKeyOrder) {
  auto s = open_dir("db", "demo/example");
  // A storage with nothing in it yields an empty list, not an error.
  auto empty = entries(*s);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_EQ(*put(*s, "demo/example/x/y", "v", ts(3)), IngestOutcome::Stored);
  ASSERT_EQ(*del(*s, "demo/example/a", ts(4)), IngestOutcome::Removed);
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Deletion markers are listed with their timestamps, and the keys get their strip prefix back.
  EXPECT_EQ((*list)[0].first.as_str(), "demo/example/a");
  EXPECT_EQ((*list)[0].second, ts(4));
  EXPECT_EQ((*list)[1].first.as_str(), "demo/example/x/y");
  EXPECT_EQ((*list)[1].second, ts(3));
}

TEST_F(StorageTest, EnumerationOfPlantedKeys) {
  // Each key and record is planted raw. A key with a stray byte is listed with U+FFFD in its
  // place, while a key that is no valid key expression fails the call. The literal with byte FF is
  // split before the c, because C++ would otherwise read the c as another hexadecimal digit.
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
      // The whole record is checked, not only the timestamp an entry keeps.
      {"bad/suffix", record(Encoding{KnownEncoding::TextPlain, "a\xFF" "c"}, ts(1), false), "",
       "Getting all entries : failed to decode data_info for key 'bad/suffix'"},
      {"bad/prefix", unknown_prefix(record(Encoding{}, ts(1), false)), "",
       "Getting all entries : failed to decode data_info for key 'bad/prefix'"},
      {"bad/flag", record_flag_cut(record(Encoding{}, ts(1), false)), "",
       "Getting all entries : failed to decode data_info for key 'bad/flag'"},
      {"with/suffix", record(Encoding{KnownEncoding::TextPlain, "\xC3\xA9t\xC3\xA9"}, ts(7), false), "with/suffix",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case has its own database, so one bad entry cannot make the enumeration of another case
    // fail.
    const std::string dir = "planted" + std::to_string(n++);
    {
      RawDb raw(root() / dir);
      // No payload is planted: the enumeration works from the records alone.
      raw.put("data_info", c.key, c.record);
    }
    auto s = open_dir(dir);
    auto list = entries(*s);
    if (c.listed.empty()) {
      ASSERT_FALSE(list.ok());
      EXPECT_THAT(list.error().message(), StartsWith(c.error));
    } else {
      ASSERT_TRUE(list.ok()) << list.error().to_string();
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].first.as_str(), c.listed);
      EXPECT_EQ((*list)[0].second, *decode_timestamp(c.record));
    }
  }
}

TEST_F(StorageTest, EnumerationOfManyKeysFailsOnOneDamagedRecord) {
  // Enough keys for the entries' texts to span many shared blocks; the
  // damaged record sits deep in the walk.
  constexpr int kKeys = 6000;
  auto key_of = [](int i) {
    // The tail grows from 1 to 40 letters and starts again, so the texts differ in length. The
    // five padded digits in front keep key order equal to number order.
    return fmt::format("many/{:05}/{}", i, std::string(static_cast<size_t>(1 + i % 40), 'k'));
  };
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    const std::string dir = damaged ? "many-damaged" : "many";
    {
      RawDb raw(root() / dir);
      for (int i = 0; i < kKeys; ++i) {
        // Both runs plant the same keys; the damaged one differs in a single record whose encoding
        // code is unknown. The others get time i + 1, so a text paired with the wrong timestamp
        // would show.
        raw.put("data_info", key_of(i),
                damaged && i == 4321 ? unknown_prefix(record(Encoding{}, ts(1), false))
                                     : record(Encoding{}, ts(static_cast<uint64_t>(i) + 1), false));
      }
    }
    auto s = open_dir(dir);
    auto list = entries(*s);
    if (damaged) {
      ASSERT_FALSE(list.ok());
      // The one bad record among 6000 fails the whole call and is named by its key; the 4321
      // entries before it are not returned.
      EXPECT_EQ(list.error().message(),
                fmt::format("Getting all entries : failed to decode data_info for key '{}'", key_of(4321)));
      continue;
    }
    ASSERT_TRUE(list.ok()) << list.error().to_string();
    ASSERT_EQ(list->size(), static_cast<size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_EQ((*list)[static_cast<size_t>(i)].first.as_str(), key_of(i));
      ASSERT_EQ((*list)[static_cast<size_t>(i)].second, ts(static_cast<uint64_t>(i) + 1));
    }
    // Entries outlive the storage and the rest of the list.
    OwnedKeyExpr kept = (*list)[1234].first;
    s.reset();
    list->clear();
    EXPECT_EQ(kept.as_str(), key_of(1234));
  }
}

// A listing hands what the enumeration lists, in the same order, in bounded
// batches, each entry's deleted flag read from its record.
TEST_F(StorageTest, ListingHandsTheEnumerationInBatchesWithEachRecordsFlag) {
  // The field deleted is the flag in the planted record, and payload tells whether the default
  // column family gets a value too. The two are set independently, to show that a listing takes
  // its flag from the record and not from the payload.
  struct Planted {
    std::string key;
    bool deleted;
    bool payload;
  };
  // The rows must stay in key order, since the checks below pair them with the listed entries by
  // index and expect time 100 + i at each.
  std::vector<Planted> planted = {
      {"a/live", false, true},
      {"a/marker", true, false},
      // A value whose payload is missing is still a value: no deletion made
      // it, collection keeps it, and a query finds nothing to reply.
      {"b/no-payload", false, false},
      // A marker beside a payload left over is a marker all the same.
      {"c/marker-with-payload", true, true},
      {"caf\xE9", false, true},
  };
  // Adds d/00 to d/09, of which 0, 3, 6 and 9 are markers without payload and the rest are live.
  // That makes 15 entries in all.
  for (int i = 0; i < 10; ++i) planted.push_back({fmt::format("d/{:02}", i), i % 3 == 0, i % 3 != 0});
  {
    RawDb raw(root() / "db");
    for (size_t i = 0; i < planted.size(); ++i) {
      raw.put("data_info", planted[i].key, record(Encoding{}, ts(100 + i), planted[i].deleted));
      if (planted[i].payload) raw.put("default", planted[i].key, "v");
    }
  }
  for (const std::optional<std::string>& strip : {std::optional<std::string>(), std::optional<std::string>("demo/**")}) {
    SCOPED_TRACE(strip.value_or("no strip prefix"));
    auto s = open_rocksdb("db", nlohmann::json::object(), strip);
    // A batch size of 4 splits the 15 entries into 4, 4, 4 and a last batch of 3.
    s->set_list_batch_for_testing(4);
    const auto all = entries(*s);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    const Listing listed = listing(*s);
    ASSERT_TRUE(listed.outcome.ok()) << listed.outcome.error().to_string();
    EXPECT_THAT(listed.batches, ElementsAre(4u, 4u, 4u, 3u));
    ASSERT_EQ(listed.entries.size(), planted.size());
    ASSERT_EQ(all->size(), planted.size());
    for (size_t i = 0; i < planted.size(); ++i) {
      SCOPED_TRACE(planted[i].key);
      EXPECT_EQ(listed.entries[i].key, (*all)[i].first);
      EXPECT_EQ(listed.entries[i].timestamp, (*all)[i].second);
      EXPECT_EQ(listed.entries[i].timestamp, ts(100 + i));
      EXPECT_EQ(listed.entries[i].deleted, planted[i].deleted);
    }
    // Both runs read the same stored keys. The configured prefix is only put in front of them,
    // with its wildcard as written.
    const std::string head = strip ? "demo/**/" : "";
    EXPECT_EQ(listed.entries[0].key.as_str(), head + "a/live");
    EXPECT_EQ(listed.entries[4].key.as_str(), head + "caf\xEF\xBF\xBD");

    // The interface's default listing (an enumeration, then a query on `**`
    // for the live ones) agrees, except on the value without a payload,
    // which no reply shows live.
    CollectingSink by_query;
    // The qualified name calls the base class's version even if the storage overrides it, so both
    // ways of listing run on the same data.
    ASSERT_TRUE(rt_.run(s->Storage::list_entries(by_query)).ok());
    const auto queried = by_query.entries();
    ASSERT_EQ(queried.size(), planted.size());
    for (size_t i = 0; i < planted.size(); ++i) {
      EXPECT_EQ(queried[i].key, listed.entries[i].key);
      // The default listing can tell a live key only by a reply, so b/no-payload counts as deleted
      // here although its record says otherwise.
      EXPECT_EQ(queried[i].deleted, planted[i].deleted || planted[i].key == "b/no-payload") << planted[i].key;
    }
  }
}

// A listing that meets a key or record it cannot list, or a read that fails,
// hands on what it walked before and then fails as the enumeration does.
TEST_F(StorageTest, ListingFailsAfterHandingWhatItWalkedBefore) {
  // The last record carries a set deleted flag, yet its unknown encoding still fails the listing:
  // the flag alone does not make a record acceptable.
  const struct {
    std::string key;
    std::string record;
  } cases[] = {
      {"a//b", record(Encoding{}, ts(1), false)},
      {"k", cut(record(Encoding{KnownEncoding::TextPlain, "abc"}, ts(1), false))},
      {"bad/prefix", unknown_prefix(record(Encoding{}, ts(1), true))},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string dir = "failing" + std::to_string(n++);
    {
      RawDb raw(root() / dir);
      // The keys starting with 0/ sort before each bad key and z/after sorts behind it, so the
      // walk meets three good entries, then the bad one, and must never reach the last.
      for (const char* good : {"0/a", "0/b", "0/c", "z/after"}) {
        raw.put("data_info", good, record(Encoding{}, ts(2), false));
      }
      raw.put("data_info", c.key, c.record);
    }
    auto s = open_rocksdb(dir);
    s->set_list_batch_for_testing(2);
    const auto all = entries(*s);
    ASSERT_FALSE(all.ok());
    const Listing listed = listing(*s);
    ASSERT_FALSE(listed.outcome.ok());
    EXPECT_EQ(listed.outcome.error().message(), all.error().message());
    // With batches of 2, the third good entry waits in a batch that is not full. It must be handed
    // on before the error is returned, hence 2 and 1.
    EXPECT_THAT(listed.batches, ElementsAre(2u, 1u));
    ASSERT_EQ(listed.entries.size(), 3u);
    EXPECT_EQ(listed.entries[2].key.as_str(), "0/c");
  }

  // A table that no longer reads halfway through the walk.
  {
    RawDb raw(root() / "damaged");
    for (int i = 0; i < 3000; ++i) {
      raw.put("data_info", fmt::format("d/{:05}", i),
              record(Encoding{KnownEncoding::TextPlain, fmt::format("suffix-{}", i)}, ts(1 + i), false));
    }
    const auto files = raw.table_files("data_info");
    // With a single table file, damage at its middle falls between the first and the last keys.
    // Several files would leave it open which keys are hit.
    ASSERT_EQ(files.size(), 1u);
    damage_file(files[0], 0.5);
  }
  auto s = open_rocksdb("damaged");
  s->set_list_batch_for_testing(100);
  const Listing listed = listing(*s);
  ASSERT_FALSE(listed.outcome.ok());
  EXPECT_THAT(listed.outcome.error().message(), StartsWith("Rocksdb error: Corruption: "));
  // The lower bound shows that more than one batch was handed on, the upper one that the walk did
  // not reach the end.
  EXPECT_GT(listed.entries.size(), 100u);
  EXPECT_LT(listed.entries.size(), 3000u);
  for (size_t i = 0; i < listed.entries.size(); ++i) {
    ASSERT_EQ(listed.entries[i].key.as_str(), fmt::format("d/{:05}", i));
  }
  // Each batch but the last must be full, as the failure may cut the last one short. Writing i + 1
  // < size also keeps the unsigned count from wrapping when there are no batches.
  for (size_t i = 0; i + 1 < listed.batches.size(); ++i) EXPECT_EQ(listed.batches[i], 100u);
}

// A sink that wants no more ends the walk: the listing succeeds, and the
// storage goes on (the walk released its snapshot and lease).
TEST_F(StorageTest, ListingEndsWhenTheSinkWantsNoMore) {
  auto s = open_rocksdb("db");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(put(*s, fmt::format("k/{}", i), "v", ts(5)).ok());
  s->set_list_batch_for_testing(3);
  // The sink stops after two batches of 3, so six entries arrive and the last is k/5. Stopping
  // early is a success, not an error.
  const Listing first = listing(*s, 2);
  ASSERT_TRUE(first.outcome.ok()) << first.outcome.error().to_string();
  EXPECT_THAT(first.batches, ElementsAre(3u, 3u));
  ASSERT_EQ(first.entries.size(), 6u);
  EXPECT_EQ(first.entries[5].key.as_str(), "k/5");
  ASSERT_EQ(*del(*s, "k/0", ts(6)), IngestOutcome::Removed);
  const Listing whole = listing(*s);
  ASSERT_TRUE(whole.outcome.ok());
  // A new listing starts again from the first key, and its 10 entries make three batches of 3 and
  // one of 1.
  EXPECT_THAT(whole.batches, ElementsAre(3u, 3u, 3u, 1u));
  EXPECT_TRUE(whole.entries[0].deleted);
  EXPECT_EQ(whole.entries[0].timestamp, ts(6));
  // An empty storage hands no batch.
  auto empty = open_rocksdb("empty");
  const Listing none = listing(*empty);
  EXPECT_TRUE(none.outcome.ok());
  EXPECT_TRUE(none.batches.empty());
  s.reset();  // closes: no walk holds the database any more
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
  // The healthy key is stored through the storage itself and must be the only one replied,
  // although it sorts after the damaged ones.
  ASSERT_EQ(*put(*s, "a/good", "v", ts(1)), IngestOutcome::Stored);
  ScopedLogCapture logs;
  EXPECT_EQ(query_keys(*s, "a/**"), (std::vector<std::string>{"a/good"}));
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::warn,
                                   "Replying to query on a/** : failed to decode data_info for key a/badsuffix"));
}

// An exact query of a key whose record does not decode warns and skips it,
// as a scan does; the query succeeds and answers its other keys.
TEST_F(StorageTest, ExactQueryOfAnUndecodableRecordWarnsAndSkipsIt) {
  const struct {
    const char* key;
    std::string record;
    const char* error;  // the decoder's
  } cases[] = {
      {"bad", "\x80", "Failed to decode data-info (timestamp) at "},
      {"flag", record_flag_cut(record(Encoding{}, ts(1), false)), "Failed to decode data-info (encoding.prefix) at "},
      {"cut", cut(record(Encoding{KnownEncoding::TextPlain, "abc"}, ts(1), false)),
       "Failed to decode data-info (encoding.suffix) at "},
      {"unknown", unknown_prefix(record(Encoding{}, ts(1), false)), "Unknown encoding 21 at "},
  };
  {
    RawDb raw(root() / "db");
    for (const auto& c : cases) {
      raw.put("default", std::string("k/") + c.key, "v");
      raw.put("data_info", std::string("k/") + c.key, c.record);
    }
    raw.put("default", "good", "g");
    raw.put("data_info", "good", record(Encoding{}, ts(2), false));
  }
  auto s = open_dir("db", "demo/**");  // a query of demo/k/<key> reads the keys k/<key> and <key>
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ScopedLogCapture logs;
    auto channel = std::make_shared<CollectingChannel>();
    const std::string selector = std::string("demo/k/") + c.key;
    auto answered = rt_.run(s->on_query(Query(Selector{KeyExpr(ke(selector)), ""}, std::nullopt, channel)));
    ASSERT_TRUE(answered.ok()) << answered.error().to_string();
    EXPECT_TRUE(channel->samples().empty());
    const auto warnings = logs.sink().messages(kBackendTarget, spdlog::level::warn);
    // Only the undecodable record is warned about, not the absent second key. The warning ends
    // with the decoder's own error, which the scan's warning does not include.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith(fmt::format("Replying to query on {} : failed get key k/{} : {}", selector,
                                                    c.key, c.error)));
  }
  // A healthy key still answers after the bad ones, with the prefix in front as configured.
  EXPECT_EQ(query_keys(*s, "demo/good"), (std::vector<std::string>{"demo/**/good"}));
}

// Random bytes do not compress, so each payload block holds only a few keys
// and a damaged block costs only those.
std::string random_payload(std::mt19937_64& rng, size_t size) {
  // The caller owns the generator and seeds it with a constant, so each run gets the same bytes.
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// What a query on `selector` replies and warns when every key's payload is
// read with a point read of its own: the reference, computed on the raw
// database. The first payload that cannot be read ends the answer with its
// status.
struct Answer {
  // Holds the keys and warnings in the order met. The field failure is empty when the walk reached
  // the last key, and otherwise holds the status that ended it.
  std::vector<std::string> keys;
  std::vector<std::string> warnings;
  std::optional<rocksdb::Status> failure;
};

// Goes through the given keys in order and applies the checks one by one. Their order decides the
// outcome for a key with several problems: an unreadable flag is skipped without a warning, and a
// record that fails to decode is warned about only if its payload could be read.
Answer point_read_answer(RawDb& raw, std::string_view selector, const std::vector<std::string>& keys) {
  Answer answer;
  for (const auto& key : keys) {
    const auto record = raw.get("data_info", key);
    if (!record) continue;
    const auto deleted = decode_deleted_flag(*record);
    if (!deleted.ok() || *deleted) continue;
    std::string payload;
    const rocksdb::Status status = raw.read("default", key, &payload);
    // Tested before the general failure check, because NotFound is itself not ok. Swapped, a
    // merely missing payload would end the answer as a read error.
    if (status.IsNotFound()) continue;
    if (!status.ok()) {
      answer.warnings.push_back(
          fmt::format("Replying to query on {} : failed get key {} : {}", selector, key, status.ToString()));
      answer.failure = status;
      // Leaves the loop, not just this key: later keys count neither as replies nor as warnings.
      break;
    }
    if (!decode_data_info(*record).ok()) {
      answer.warnings.push_back(
          fmt::format("Replying to query on {} : failed to decode data_info for key {}", selector, key));
      continue;
    }
    answer.keys.push_back(key);
  }
  return answer;
}

// Absent payloads and records that do not decode are skipped; a payload that
// is stored but cannot be read (a damaged table block) fails the query after
// the replies found before it, RocksDB's status in the error.
TEST_F(StorageTest, WildcardQueryOverMissingOrDamagedPayloadsAndRecords) {
  std::mt19937_64 rng(5);
  std::vector<std::string> keys;
  Answer expected;
  {
    RawDb raw(root() / "db");
    // Keys with remainders 3 to 6 modulo 50 are irregular in four different ways, 60 of each among
    // the 3000, so they occur on both sides of the damage in the middle.
    for (int i = 0; i < 3000; ++i) {
      const std::string key = fmt::format("d/{:05}", i);
      keys.push_back(key);
      std::string info = record(Encoding{KnownEncoding::TextPlain, "s"}, ts(1 + i), false);
      if (i % 50 == 3) info = "\x80";                                                     // unreadable flag
      if (i % 50 == 4) info = cut(record(Encoding{KnownEncoding::TextPlain, "abc"}, ts(1), false));  // cut suffix
      if (i % 50 == 5) info = record(Encoding{}, ts(2), true);                           // marker with payload
      raw.put("data_info", key, info);
      if (i % 50 != 6) raw.put("default", key, random_payload(rng, 200));               // 6: no payload
    }
    // Has a payload but no record, so a scan never meets it. It is left out of keys for the same
    // reason.
    raw.put("default", "d/orphan", "no record");
    const auto files = raw.table_files("default");
    ASSERT_EQ(files.size(), 1u);
    damage_file(files[0], 0.5);
    // Computed after the damage and before the block closes the database, so the reference meets
    // the damaged table and the storage can then open the directory.
    expected = point_read_answer(raw, "d/**", keys);
  }
  // These two checks guard the test itself: enough replies before the failure, and a failure at
  // all. Otherwise the comparisons below could pass without testing the damage.
  ASSERT_GT(expected.keys.size(), 100u);
  ASSERT_TRUE(expected.failure.has_value()) << "the damage missed every payload block";
  auto s = open_dir("db");
  ScopedLogCapture logs;
  auto channel = std::make_shared<CollectingChannel>();
  auto answered = rt_.run(s->on_query(Query(Selector{KeyExpr(ke("d/**")), ""}, std::nullopt, channel)));
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error().message(), "Rocksdb error: " + expected.failure->ToString());
  EXPECT_EQ(answered.error().code(), ErrorCode::Corruption);
  // Everything found before the unreadable payload must have been sent, in the same order as the
  // reference; the failure does not take back replies.
  EXPECT_EQ(channel->keys(), expected.keys);
  EXPECT_EQ(query_warnings(logs.sink()), expected.warnings);
}

TEST_F(StorageTest, FailedScanFailsTheQueryAfterItsReplies) {
  std::mt19937_64 rng(6);
  {
    RawDb raw(root() / "db");
    for (int i = 0; i < 3000; ++i) {
      const std::string key = fmt::format("d/{:05}", i);
      std::string suffix = random_payload(rng, 12);
      // Turns the random bytes into letters, because a suffix has to be valid UTF-8. The cast to
      // unsigned comes first, as a negative char would give a negative remainder: E9 is 233, and
      // 233 modulo 26 is 25, the letter z.
      for (auto& c : suffix) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
      raw.put("data_info", key, record(Encoding{KnownEncoding::TextPlain, suffix}, ts(1 + rng() % 1000000), false));
      raw.put("default", key, "v");
    }
    const auto files = raw.table_files("data_info");
    ASSERT_EQ(files.size(), 1u);
    // Here the table of records is damaged, not that of payloads, so the walk itself fails instead
    // of a single read.
    damage_file(files[0], 0.5);
  }
  auto s = open_dir("db");
  ScopedLogCapture logs;
  auto channel = std::make_shared<CollectingChannel>();
  Query q(Selector{KeyExpr(ke("d/**")), ""}, std::nullopt, channel);
  auto answered = rt_.run(s->on_query(std::move(q)));
  ASSERT_FALSE(answered.ok());
  EXPECT_THAT(answered.error().message(), StartsWith("Rocksdb error: Corruption: "));
  // The keys before the damaged block were replied, in order.
  const auto replies = channel->samples();
  // The bounds show that the scan got well under way and yet did not finish; the loop then checks
  // that no key is missing among the replies.
  EXPECT_GT(replies.size(), 100u);
  EXPECT_LT(replies.size(), 3000u);
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].key_expr.as_str(), fmt::format("d/{:05}", i));
  EXPECT_EQ(query_warnings(logs.sink()),
            (std::vector<std::string>{"Replying to query on d/** : scan failed: " + answered.error().to_string()}));

  // The enumeration reports the failure instead of a partial list.
  auto list = entries(*s);
  ASSERT_FALSE(list.ok());
  // The same damage must surface in the enumeration with RocksDB's own corruption text.
  EXPECT_THAT(list.error().message(), StartsWith("Rocksdb error: Corruption: "));
}

// Collects a listing's entries and lets the walk resume through the
// runtime's queue after each batch (on whichever of its threads), as a host
// that waits for its output would.
class YieldingSink final : public EntrySink {
 public:
  asio::awaitable<bool> take(std::vector<ListedEntry>& batch) override {
    for (auto& entry : batch) entries.push_back(std::move(entry));
    ++batches;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Returning true asks for the next batch, so this sink always lets the walk run to its end.
    co_return true;
  }

  std::vector<ListedEntry> entries;
  size_t batches = 0;
};

// A writer stores a/x and then z/x with the same timestamp, round after
// round, while enumerations, listings and scans walk the many keys between
// them: each walk must see a state the writer went through, in which z/x is
// as new as a/x or one round behind.
TEST_F(StorageTest, WalksSeeOneStateWhileWritersRun) {
  {
    RawDb raw(root() / "db");
    // The 20000 keys sort between a/x and z/x. They keep each walk busy for a while between the
    // two, which gives the writer time to move on.
    for (int i = 0; i < 20000; ++i) {
      raw.put("default", fmt::format("m/{:05}", i), "v");
      raw.put("data_info", fmt::format("m/{:05}", i), record(Encoding{}, ts(1), false));
    }
  }
  auto s = open_dir("db");
  // The writer goes on until the walks are done, however the threads are
  // scheduled, so every walk races with writes.
  constexpr int kWalks = 30;
  std::atomic<int> walks{0};
  std::atomic<bool> writing{true};
  auto writer = asio::co_spawn(
      rt_.context(),
      [&]() -> asio::awaitable<void> {
        // Rounds start at 1, which leaves 0 free to mean that a key was not found. The loop ends
        // once the main thread has counted enough walks.
        for (uint64_t round = 1; walks < kWalks; ++round) {
          // The order matters: a/x is written first, so at any moment z/x is at the same round or
          // one behind, which is what the check called consistent accepts.
          for (const char* key : {"a/x", "z/x"}) {
            Sample sample{KeyExpr(ke(key)), Value::make(KBuf("w")), SampleKind::Put, ts(round), SourceInfo::empty()};
            auto r = co_await s->on_sample(std::move(sample));
            EXPECT_TRUE(r.ok());
          }
        }
        writing = false;
      },
      asio::use_future);
  const auto time_of = [](auto&& pairs, std::string_view key) -> uint64_t {
    for (const auto& [k, t] : pairs) {
      if (k == key) return t;
    }
    return 0;
  };
  // With a/x at 7, z/x may be at 7 or 6. A z/x at 8 would mean the walk read a/x early and z/x
  // from a later state. Before the first z/x is stored the pair is 1 and 0, which also passes.
  const auto consistent = [](uint64_t a, uint64_t z) { return z == a || z + 1 == a; };
  while (walks < kWalks) {
    auto list = entries(*s);
    if (!list.ok()) {
      // Records the failure and breaks instead of asserting: an assertion would return at once,
      // while the writer still uses this function's local variables.
      ADD_FAILURE() << list.error().to_string();
      walks = kWalks;  // stops the writer
      break;
    }
    std::vector<std::pair<std::string, uint64_t>> listed;
    for (const auto& [k, t] : *list) listed.emplace_back(std::string(k.as_str()), t.time.as_u64());
    const uint64_t a = time_of(listed, "a/x");
    const uint64_t z = time_of(listed, "z/x");
    // Each comparison adds 1 if its key was found, so the two keys are counted only once the
    // writer has stored them.
    EXPECT_EQ(listed.size(), 20000u + (a != 0) + (z != 0));
    EXPECT_TRUE(consistent(a, z)) << "listed a/x at " << a << ", z/x at " << z;

    YieldingSink sink;
    const auto listed_ok = rt_.run(s->list_entries(sink));
    if (!listed_ok.ok()) {
      ADD_FAILURE() << listed_ok.error().to_string();
      walks = kWalks;  // stops the writer
      break;
    }
    // With more than one batch, the sink has handed control back in the middle of the walk, so the
    // snapshot had to hold across the pause.
    EXPECT_GT(sink.batches, 1u);
    std::vector<std::pair<std::string, uint64_t>> walked;
    for (const auto& e : sink.entries) walked.emplace_back(std::string(e.key.as_str()), e.timestamp.time.as_u64());
    const uint64_t la = time_of(walked, "a/x");
    const uint64_t lz = time_of(walked, "z/x");
    EXPECT_EQ(walked.size(), 20000u + (la != 0) + (lz != 0));
    EXPECT_TRUE(consistent(la, lz)) << "walked a/x at " << la << ", z/x at " << lz;

    std::vector<std::pair<std::string, uint64_t>> replied;
    // The selector starts with a wildcard, so the scan begins at the first key and passes all the
    // m/ keys on its way from a/x to z/x.
    for (const auto& r : query(*s, "*/x")) replied.emplace_back(std::string(r.key_expr.as_str()), r.timestamp->time.as_u64());
    const uint64_t qa = time_of(replied, "a/x");
    const uint64_t qz = time_of(replied, "z/x");
    EXPECT_TRUE(consistent(qa, qz)) << "replied a/x at " << qa << ", z/x at " << qz;
    ++walks;
  }
  // The writer refers to local variables, so the test waits for it to end before they go out of
  // scope.
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_FALSE(writing);
}

// Exact reads run beside writes (they do not wait for the storage's mutex):
// each reply must still pair a payload with its own sample's record. The
// writer stores round N's payload "N" at time N, and deletes every fifth
// round, while readers query the key.
TEST_F(StorageTest, ExactReadsPairEachPayloadWithItsOwnRecord) {
  auto s = open_dir("db");
  constexpr int kReaders = 4;
  constexpr int kReadsEach = 3000;
  std::atomic<int> readers_done{0};
  std::atomic<uint64_t> written{0};
  auto writer = asio::co_spawn(
      rt_.context(),
      [&]() -> asio::awaitable<void> {
        // The writer runs until the last reader is done, so no reader is left reading a key that
        // has stopped changing.
        for (uint64_t round = 1; readers_done < kReaders; ++round) {
          // Rounds 5, 10, 15 and so on delete the key, so readers also meet the moments when
          // payload and record are removed or come back.
          const bool del = round % 5 == 0;
          Sample sample{KeyExpr(ke("k/x")), Value::make(KBuf(del ? "" : std::to_string(round))),
                        del ? SampleKind::Delete : SampleKind::Put, ts(round), SourceInfo::empty()};
          auto r = co_await s->on_sample(std::move(sample));
          EXPECT_TRUE(r.ok());
          ++written;
        }
      },
      asio::use_future);
  std::vector<std::future<void>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(asio::co_spawn(
        rt_.context(),
        [&]() -> asio::awaitable<void> {
          // Each reader reads while the writer writes, until it has checked
          // replies too: on a loaded machine the readers' first reads can
          // all come before the writer's first sample.
          int checked = 0;
          // A reader goes on until three things hold: 3000 reads made, 100 samples written, and at
          // least one reply checked. A read just after a deletion gets no reply and checks
          // nothing.
          for (int n = 0; n < kReadsEach || written < 100 || checked == 0; ++n) {
            auto channel = std::make_shared<CollectingChannel>();
            // Arguments of a coroutine are bound to named objects first:
            // g++ 12 destroys a temporary argument twice inside co_await.
            Query q(Selector{KeyExpr(ke("k/x")), ""}, std::nullopt, channel);
            auto answered = co_await s->on_query(std::move(q));
            EXPECT_TRUE(answered.ok());
            for (const Sample& reply : channel->take()) {
              ++checked;
              // Round 7 stores the payload 7 at time 7. A reply with payload 7 and time 8 would
              // join the payload of one sample to the record of another.
              EXPECT_EQ(reply.value.payload.contiguous(), std::to_string(reply.timestamp->time.as_u64()));
            }
          }
          ++readers_done;
        },
        asio::use_future));
  }
  // The readers are awaited first, because the writer stops only after all four have counted
  // themselves done.
  for (auto& f : readers) ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
}

TEST_F(StorageTest, ConcurrentWritersKeepTheNewestSample) {
  auto s = open_dir("db");
  constexpr int kTasks = 16;
  constexpr int kPerTask = 60;
  const std::vector<std::string> keys = {"k/0", "k/1", "k/2", "k/3"};
  // Guards newest, which the writing tasks update from whichever runtime thread they are on.
  std::mutex mutex;
  std::map<std::string, Timestamp> newest;

  std::vector<std::future<void>> done;
  for (int task = 0; task < kTasks; ++task) {
    done.push_back(asio::co_spawn(
        rt_.context(),
        [&, task]() -> asio::awaitable<void> {
          // Seeded with the task number, so each task draws the same keys and timestamps in every
          // run; only the way the tasks interleave changes.
          std::mt19937_64 rng(task);
          for (int i = 0; i < kPerTask; ++i) {
            const std::string& key = keys[rng() % keys.size()];
            // Tasks 3, 7, 11 and 15 only read, while the other 12 write 60 samples each, 720 in
            // all on four keys.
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
            // Times from 0 to 999 with ids from 1 to 3 make equal times likely, so the id often
            // has to decide. Samples arrive in random time order, and many are stale.
            const Timestamp t = ts(rng() % 1000, 1 + rng() % 3);
            Sample sample{KeyExpr(ke(key)), Value::make(KBuf(fmt::format("{}-{}", task, i))), SampleKind::Put, t,
                          SourceInfo::empty()};
            auto r = co_await s->on_sample(std::move(sample));
            // A stale sample is a success as well, so only real errors fail here.
            EXPECT_TRUE(r.ok());
            // Taken only after the co_await and released without another one: a coroutine may
            // resume on a different thread, and a std::mutex must be unlocked by the thread that
            // locked it.
            std::lock_guard<std::mutex> lock(mutex);
            auto it = newest.find(key);
            // Keeps the larger timestamp, so the result does not depend on the order in which the
            // tasks reach this line.
            if (it == newest.end() || it->second < t) newest.insert_or_assign(key, t);
          }
        },
        asio::use_future));
  }
  // All tasks must have ended before newest is read below without the lock.
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (const auto& [key, expected] : newest) {
    SCOPED_TRACE(key);
    auto replies = query(*s, key);
    ASSERT_EQ(replies.size(), 1u);
    // Only the timestamp is compared. Two samples may share one, and then the payload that remains
    // depends on which was stored last.
    EXPECT_EQ(replies[0].timestamp, expected);
  }
}

}  // namespace
}  // namespace kavex::testing
