/*
 * Runs StorageManager and its two streaming readers against a fake volume whose per-storage state
 * the tests read and alter directly. A shared fixture adds three storages with nested key
 * expressions, so that one sample or query reaches one, two or all of them, and their order gives
 * the indices used throughout. Single operations go through the runtime's blocking run, after
 * which the fake's state can be inspected. Streamed queries and listings instead run on the
 * runtime while the test thread takes batches, and their outcome is read once next has returned
 * false. The window between the two sides is also tested alone, without a runtime.
 */
#include "tool/local/storage_manager.h"

#include <gtest/gtest.h>

#include "host/collecting_channel.h"
#include "tool/testing/fake_volume_testing.h"
#include "tool/local/host_config.h"

namespace kavex::tool {
namespace {

using testing::FakeStorageState;
using testing::FakeVolume;

// The text must be a valid key expression, because the result is unwrapped without a check.
OwnedKeyExpr ke(std::string_view text) { return OwnedKeyExpr::try_from(text).value(); }

// `time` is the raw 64-bit NTP value, with seconds in the upper 32 bits and the fraction in the
// lower 32. Small values such as 5 or 10 are therefore fractions of a second after the epoch:
// useful for ordering samples and never too far ahead of the clock. Without `time` the sample has
// no timestamp and ingest stamps it.
Sample put_sample(std::string_view key, std::string payload, std::optional<uint64_t> time = std::nullopt) {
  std::optional<Timestamp> ts;
  // The id is the same for every sample, so two samples made here with different times are ordered
  // by time alone.
  if (time) ts = Timestamp{NTP64(*time), *ID::try_from(1)};
  return Sample{KeyExpr(ke(key)), Value::make(KBuf(std::move(payload))), SampleKind::Put, ts, SourceInfo::empty()};
}

// Three storages: "all" on **, "demo" on demo/**, "one" on demo/a.
class StorageManagerTest : public ::testing::Test {
 protected:
  // The order of creation fixes the indices the tests pass around: 0 is "all", 1 is "demo", 2 is
  // "one". A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto volume = std::make_unique<FakeVolume>();
    // Taken before the move below, which leaves `volume` empty; the manager then owns the volume
    // and this pointer only observes it.
    volume_ = volume.get();
    manager_ = std::make_unique<StorageManager>(std::move(volume));
    for (auto [name, key] : {std::pair{"all", "**"}, {"demo", "demo/**"}, {"one", "demo/a"}}) {
      StorageConfig config{name, ke(key), std::nullopt, "fake", nlohmann::json::object()};
      ASSERT_TRUE(rt_.run(manager_->add_storage(std::move(config))).ok());
    }
  }

  // Turns indices into names so that a failed expectation shows which storages were chosen. The
  // order of the indices is kept and therefore compared as well.
  std::vector<std::string> names(const std::vector<size_t>& indices) const {
    std::vector<std::string> out;
    for (size_t i : indices) out.push_back(manager_->storages()[i].name);
    return out;
  }

  // The entries of storage `index`'s listing.
  KResult<std::vector<ListedEntry>> list_storage(size_t index) {
    // The sink is passed by reference into the running listing. It may live on this stack frame
    // because run returns only when the listing has ended.
    CollectingSink sink;
    KTRY(rt_.run(manager_->list_storage(index, sink)));
    return sink.entries();
  }

  // Declared before the manager so that it is destroyed after it: the manager's destructor closes
  // the storages and blocks, and the runtime that runs their tasks must still exist then.
  Runtime rt_{3};
  // Not owned; valid as long as manager_ lives.
  FakeVolume* volume_ = nullptr;
  std::unique_ptr<StorageManager> manager_;
};

TEST_F(StorageManagerTest, SamplesGoToIncludingStoragesQueriesToIntersectingOnes) {
  struct Case {
    std::string key;
    std::vector<std::string> including;
    std::vector<std::string> intersecting;
  };
  const std::vector<Case> cases = {
      {"demo/a", {"all", "demo", "one"}, {"all", "demo", "one"}},
      {"demo/b", {"all", "demo"}, {"all", "demo"}},
      {"other/x", {"all"}, {"all"}},
      // A wildcard is included only where every key it matches belongs.
      {"demo/*", {"all", "demo"}, {"all", "demo", "one"}},
      {"**", {"all"}, {"all", "demo", "one"}},
      {"*/a", {"all"}, {"all", "demo", "one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(names(manager_->storages_including(ke(c.key))), c.including);
    EXPECT_EQ(names(manager_->storages_intersecting(ke(c.key))), c.intersecting);
  }
}

TEST_F(StorageManagerTest, IngestReachesEveryIncludingStorageAndCombinesOutcomes) {
  auto outcome = rt_.run(manager_->ingest(put_sample("demo/b", "v", 10)));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, IngestOutcome::Stored);
  ASSERT_EQ(volume_->state("all")->samples.size(), 1u);
  ASSERT_EQ(volume_->state("demo")->samples.size(), 1u);
  EXPECT_EQ(volume_->state("one")->samples.size(), 0u);
  // Each storage gets the whole sample, the last one too (it takes it).
  for (const char* name : {"all", "demo"}) {
    SCOPED_TRACE(name);
    const Sample& got = volume_->state(name)->samples[0];
    EXPECT_EQ(got.key_expr.as_str(), "demo/b");
    EXPECT_EQ(got.value.payload.contiguous(), "v");
    EXPECT_EQ(got.value.encoding, Value::make(KBuf()).encoding);
  }

  // Older everywhere: Stale.
  outcome = rt_.run(manager_->ingest(put_sample("demo/b", "old", 5)));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, IngestOutcome::Stale);

  // Stale in one storage but new in another: the new one's outcome wins.
  volume_->state("demo")->stored.erase("demo/b");
  // "all" still holds time 10 and calls 5 stale, while "demo" has just forgotten the key and
  // stores it. The combined outcome must not depend on which storage answered first or last.
  outcome = rt_.run(manager_->ingest(put_sample("demo/b", "old", 5)));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, IngestOutcome::Stored);
}

// A watch sees the samples stored or removed on the keys its expression
// includes, stamped as the storages got them, once each however many
// storages took them; not a stale one nor a refused one; nothing after its
// subscription ends.
TEST_F(StorageManagerTest, WatchersSeeWhatIsStoredOnTheirKeys) {
  // Declared before the subscriptions, so the vectors the watchers write to outlive the watches.
  std::vector<std::string> seen_demo, seen_a;
  // Held in an optional so that the watch can be ended in the middle of the test with reset(); the
  // other subscription lasts until the end of the scope.
  std::optional<WatchSubscription> demo(
      manager_->watch(ke("demo/**"), [&](const Sample& sample, IngestOutcome outcome) {
        seen_demo.push_back(std::string(sample.key_expr.as_str()) + " " + std::string(to_string(outcome)) + " " +
                            sample.value.payload.contiguous() + " " +
                            std::to_string(sample.timestamp ? sample.timestamp->time.as_u64() : 0));
      }));
  const WatchSubscription a = manager_->watch(ke("demo/a"),
                                              [&](const Sample& sample, IngestOutcome) {
                                                seen_a.push_back(std::string(sample.key_expr.as_str()));
                                              });
  // Each run waits for its ingest, and watchers are called on the thread that runs the ingest, so
  // the vectors can be read below without a lock.
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/a", "v", 10))).ok());   // three storages take it
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/a", "old", 5))).ok());  // stale
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("other/x", "v", 10))).ok());  // not watched
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/b", "v"))).ok());       // stamped here
  ASSERT_FALSE(rt_.run(manager_->ingest(put_sample("demo/c", "v", ~uint64_t{0}))).ok());  // too far ahead
  ASSERT_EQ(seen_demo.size(), 2u);
  EXPECT_EQ(seen_demo[0], "demo/a Stored v 10");  // the payload too, though storages took the sample
  EXPECT_TRUE(seen_demo[1].starts_with("demo/b Stored v ")) << seen_demo[1];
  EXPECT_NE(seen_demo[1], "demo/b Stored v 0");  // the reception time
  EXPECT_EQ(seen_a, std::vector<std::string>{"demo/a"});
  demo.reset();
  // Time 20 is newer than the stored 10, so this is a real store and not a stale sample. Only the
  // remaining watcher may see it: seen_a grows to 2 while seen_demo stays at 2.
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/a", "v", 20))).ok());
  EXPECT_EQ(seen_demo.size(), 2u);
  EXPECT_EQ(seen_a.size(), 2u);
}

TEST_F(StorageManagerTest, IngestFailsWithFirstErrorButStillOffersTheSample) {
  // "all" is the first storage in order, so its failure comes before "demo" is offered the sample.
  // An ingest that stopped at the first error would leave "demo" without the key.
  volume_->state("all")->fail_with = KERROR("disk on fire");
  auto outcome = rt_.run(manager_->ingest(put_sample("demo/b", "v")));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "disk on fire");
  EXPECT_EQ(volume_->state("demo")->stored.count("demo/b"), 1u);
}

TEST(StorageManagerNoStorage, IngestWithoutIncludingStorageFails) {
  Runtime rt(3);
  StorageManager manager(std::make_unique<FakeVolume>());
  StorageConfig config{"s", ke("demo/**"), std::nullopt, "fake", nlohmann::json::object()};
  ASSERT_TRUE(rt.run(manager.add_storage(std::move(config))).ok());
  auto outcome = rt.run(manager.ingest(put_sample("elsewhere/x", "v")));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "No storage includes key elsewhere/x");
}

TEST(StorageManagerNoStorage, CreateStorageErrorNamesTheStorage) {
  Runtime rt(3);
  StorageManager manager(std::make_unique<FakeVolume>());
  // The fake volume refuses the volume name "other". The manager's message names the storage, and
  // the volume's own error must survive as its source.
  StorageConfig config{"s", ke("**"), std::nullopt, "other", nullptr};
  auto added = rt.run(manager.add_storage(std::move(config)));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "Failed to create storage \"s\"");
  ASSERT_NE(added.error().source(), nullptr);
  EXPECT_EQ(added.error().source()->message(), "unknown volume other");
}

TEST_F(StorageManagerTest, QueryCollectsRepliesOfIntersectingStoragesInOrder) {
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/a", "A", 1))).ok());
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("other/x", "X", 1))).ok());
  auto replies = rt_.run(manager_->query(Selector{KeyExpr(ke("demo/*")), "p=1"}));
  ASSERT_TRUE(replies.ok());
  std::vector<std::string> keys;
  for (const auto& r : *replies) keys.emplace_back(r.key_expr.as_str());
  // "all", then "demo", then "one", each answering demo/a.
  EXPECT_EQ(keys, (std::vector<std::string>{"demo/a", "demo/a", "demo/a"}));
  // The storage gets the selector as it was asked, parameters included, and not narrowed to its
  // own key demo/a.
  EXPECT_EQ(volume_->state("one")->queries, std::vector<std::string>{"demo/*?p=1"});

  replies = rt_.run(manager_->query(Selector{KeyExpr(ke("other/**")), ""}));
  ASSERT_TRUE(replies.ok());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().value.payload.contiguous(), "X");
  EXPECT_TRUE(volume_->state("demo")->queries.size() == 1u);
}

TEST_F(StorageManagerTest, StatusHasTheVolumeAndEveryStorageByName) {
  // The storages form an object keyed by name, so its size equals the number of storages only
  // while their names differ.
  const auto status = manager_->status();
  EXPECT_EQ(status["volume"]["root"], "/fake");
  EXPECT_EQ(status["storages"]["demo"]["key_expr"], "demo/**");
  EXPECT_EQ(status["storages"]["demo"]["volume"]["id"], "fake");
  EXPECT_EQ(status["storages"].size(), 3u);
}

TEST_F(StorageManagerTest, StampsASampleOnceForEveryStorageThatTakesIt) {
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/a", "A"))).ok());
  const auto& all = volume_->state("all")->samples;
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].timestamp.has_value());
  EXPECT_EQ(all[0].timestamp->id, *ID::try_from(1));
  for (const auto* name : {"demo", "one"}) {
    SCOPED_TRACE(name);
    const auto& samples = volume_->state(name)->samples;
    ASSERT_EQ(samples.size(), 1u);
    // Stamping in each storage would give times that differ slightly; equality with the copy in
    // "all" shows the stamp was set before routing.
    EXPECT_EQ(samples[0].timestamp, all[0].timestamp);
  }
}

TEST(StorageManagerEdge, RefusesTimestampsTooFarAheadAndSuffixesThatAreNotUtf8) {
  Runtime rt(3);
  auto volume = std::make_unique<FakeVolume>();
  FakeVolume* fake = volume.get();
  StorageManager manager(std::move(volume), std::chrono::seconds(60));
  ASSERT_TRUE(rt.run(manager.add_storage({"s", ke("**"), std::nullopt, "fake", nlohmann::json::object()})).ok());
  // Read once, before the ingests, so the host clock is a little later at each check. The cases
  // keep 10 s of distance to the 60 s limit on both sides: 50 s ahead passes and 70 s ahead is
  // refused, even on a slow run.
  const uint64_t now = NTP64::now()->as_u64();
  struct Case {
    std::optional<uint64_t> time;
    std::string suffix;
    std::string error_start;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", ""},
      {now, ";charset=utf-8", ""},
      {now + (uint64_t{50} << 32), "", ""},
      {1, "é", ""},
      {now + (uint64_t{70} << 32), "", "Timestamp "},
      {UINT64_MAX, "", "Timestamp 2106-02-07T06:28:15.999999999Z is "},
      {std::nullopt, std::string("\xff", 1),
       "Invalid encoding suffix \"\\xFF\": it must be valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 0)"},
      {now, std::string(";charset=\xc3(", 10), "Invalid encoding suffix "},
  };
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    Sample sample = put_sample("k", "v", c.time);
    sample.value.encoding.suffix = c.suffix;
    auto outcome = rt.run(manager.ingest(std::move(sample)));
    if (c.error_start.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
      ++accepted;
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message().substr(0, c.error_start.size()), c.error_start) << outcome.error().message();
    }
    // A refused sample reaches no storage.
    EXPECT_EQ(fake->state("s")->samples.size(), accepted);
  }
  // The message gives the distance in whole seconds and the limit.
  Sample ahead = put_sample("k", "v", now + (uint64_t{3600} << 32) + (uint64_t{1} << 31));
  const std::string message = manager.check_sample(ahead).error().message();
  // The host clock in the message cannot be predicted, so its 30 characters after the first
  // parenthesis are copied from the message itself. This checks the length and place of the clock
  // text, not its value.
  EXPECT_EQ(message.substr(message.find(" is ")), " is 3600 s ahead of the host clock (" +
                                                      message.substr(message.find('(') + 1, 30) +
                                                      "); at most 60 s are allowed (`max_time_ahead_secs`)");
}

TEST_F(StorageManagerTest, ListingTellsDeletionMarkersFromValues) {
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/a", "A", 7))).ok());
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/b", "B", 8))).ok());
  Sample del = put_sample("demo/b", "", 9);
  del.kind = SampleKind::Delete;
  ASSERT_EQ(rt_.run(manager_->ingest(std::move(del))).value(), IngestOutcome::Removed);
  // Writes between the listing and the query: a value newer than its listed
  // time counts as live; one older than it (the listed state is gone) does not.
  volume_->state("demo")->after_listing = [](FakeStorageState& state) {
    // The hook changes only "demo", after its keys and times were listed. demo/a now carries 10
    // against the listed 7 and stays live; demo/b is a value again, but its 8 is below the listed
    // 9, so it is still reported as deleted.
    state.stored.at("demo/a").timestamp = Timestamp{NTP64(10), *ID::try_from(1)};
    state.stored.at("demo/b").kind = SampleKind::Put;
    state.stored.at("demo/b").timestamp = Timestamp{NTP64(8), *ID::try_from(1)};
  };
  struct Expected {
    std::string key;
    uint64_t time;
    bool deleted;
  };
  // The times are those of the listing, so "demo" matches "all" even though the hook has since
  // changed its entries. "one" holds only demo/a, because its key expression does not include
  // demo/b.
  const std::vector<std::vector<Expected>> expected = {
      {{"demo/a", 7, false}, {"demo/b", 9, true}},  // all
      {{"demo/a", 7, false}, {"demo/b", 9, true}},  // demo
      {{"demo/a", 7, false}},                        // one
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(manager_->storages()[i].name);
    auto listed = list_storage(i);
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    ASSERT_EQ(listed->size(), expected[i].size());
    for (size_t j = 0; j < listed->size(); ++j) {
      EXPECT_EQ((*listed)[j].key.as_str(), expected[i][j].key);
      EXPECT_EQ((*listed)[j].timestamp.time.as_u64(), expected[i][j].time);
      EXPECT_EQ((*listed)[j].deleted, expected[i][j].deleted);
    }
  }
  // Without writes in between, the revived demo/b is listed as a value.
  volume_->state("demo")->after_listing = nullptr;
  // The hook's changes have stayed in the state, so demo/b is now both listed and queried as a
  // value at time 8. Index 1 is demo/b, which follows demo/a.
  EXPECT_FALSE(list_storage(1).value()[1].deleted);
}

TEST_F(StorageManagerTest, AllEntriesConcatenatesStoragesInOrder) {
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/a", "A", 7))).ok());
  auto entries = rt_.run(manager_->all_entries());
  ASSERT_TRUE(entries.ok());
  // One entry from each storage: the same key held by several storages is repeated, not merged.
  ASSERT_EQ(entries->size(), 3u);
  for (const auto& [key, ts] : *entries) {
    EXPECT_EQ(key.as_str(), "demo/a");
    EXPECT_EQ(ts.time.as_u64(), 7u);
  }
}

}  // namespace
}  // namespace kavex::tool

namespace kavex::tool {
namespace {

class StreamedQueryTest : public StorageManagerTest {
 protected:
  // Stores `n` keys demo/k0000... in every storage that includes them.
  void store(int n) {
    // The zero-padded number makes text order equal to numeric order up to 9999, which the
    // sortedness checks rely on. Every key gets time 1, so a later write at 2 or 3 wins. A failed
    // assertion leaves only this helper, not the calling test.
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(rt_.run(manager_->ingest(put_sample(fmt::format("demo/k{:04}", i), "v", 1))).ok());
    }
  }
};

// try_push takes what push would take without waiting, and leaves the rest.
TEST(StreamWindowTest, TryPushTakesOnlyWhatPushWouldTakeAtOnce) {
  // Never run: try_push, finish, take and close do not suspend, so the window only needs an
  // executor to be built with.
  asio::io_context io;
  // try_push refuses an item that would bring the window up to a limit, since push would add it
  // and then wait. With 3 items allowed, two are taken and the third would make 3. With 10 bytes
  // allowed, 4 + 4 = 8 fits and the next would make 12. A single item of 10 bytes already reaches
  // the limit, so none is taken.
  struct Case {
    const char* name;
    size_t max_items, max_bytes;
    std::vector<size_t> bytes;  // of the items pushed in turn
    size_t taken;               // how many try_push took before one would wait
  } cases[] = {
      {"items", 3, 1000, {1, 1, 1, 1}, 2},
      {"bytes", 100, 10, {4, 4, 4}, 2},
      {"one item too large", 100, 10, {10}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWindow<std::string> window(io.get_executor(), c.max_items, c.max_bytes);
    size_t taken = 0;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      std::string item = "item" + std::to_string(i);
      const auto now = window.try_push(item, c.bytes[i]);
      if (!now) {
        EXPECT_EQ(item, "item" + std::to_string(i));  // left for push
        break;
      }
      EXPECT_TRUE(*now);
      ++taken;
    }
    EXPECT_EQ(taken, c.taken);
    // Must come before take, which would otherwise block forever in the case where no item was
    // taken.
    window.finish(ok_result());
    std::vector<std::string> out;
    ASSERT_EQ(window.take(out), c.taken > 0);
    EXPECT_EQ(out.size(), c.taken);
    window.close();
    std::string late = "late";
    // The window is empty and has room for one byte in each case, so false rather than nullopt
    // shows that closing is checked before the limits.
    EXPECT_EQ(window.try_push(late, 1), std::optional<bool>(false));
  }
}

TEST_F(StreamedQueryTest, DeliversEveryReplyInOrderThroughASmallWindow) {
  store(3000);  // more than the stream's window of 1024 waiting replies
  // Index 0 asks "all" alone, so each key comes once and the replies can be checked for order.
  StreamedQuery query(rt_, *manager_, Selector{KeyExpr(ke("demo/**")), ""}, 0);
  std::vector<std::string> keys;
  size_t batches = 0;
  for (std::vector<Sample> batch; query.next(batch);) {
    ++batches;
    EXPECT_LE(batch.size(), 1024u);
    for (const auto& reply : batch) keys.emplace_back(reply.key_expr.as_str());
  }
  // Read only after next has returned false. The outcome starts as a success and is replaced when
  // the producer finishes, so an earlier look could miss a failure.
  ASSERT_TRUE(query.outcome().ok());
  ASSERT_EQ(keys.size(), 3000u);
  EXPECT_EQ(keys.front(), "demo/k0000");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Two batches hold at most 2048 of the 3000 replies, so a third is needed. Fewer would mean the
  // producer ran past the window.
  EXPECT_GE(batches, 3u);
}

TEST_F(StreamedQueryTest, AFailureComesAfterTheRepliesSentBeforeIt) {
  store(10);
  volume_->state("demo")->fail_query_after = 4;
  volume_->state("demo")->query_error = KError::bare("scan failed");
  // "all" answers its 10, "demo" 4 and fails; "one" is never asked.
  StreamedQuery query(rt_, *manager_, Selector{KeyExpr(ke("demo/**")), ""});
  size_t replies = 0;
  for (std::vector<Sample> batch; query.next(batch);) replies += batch.size();
  EXPECT_EQ(replies, 14u);
  ASSERT_FALSE(query.outcome().ok());
  EXPECT_EQ(query.outcome().error().to_string(), "scan failed");
  EXPECT_TRUE(volume_->state("one")->queries.empty());
}

TEST_F(StreamedQueryTest, LeavingEarlyStopsTheQuery) {
  store(3000);
  {
    StreamedQuery query(rt_, *manager_, Selector{KeyExpr(ke("demo/**")), ""}, 0);
    std::vector<Sample> batch;
    // One batch takes at most 1024 replies, so at least 1976 remain, more than the window holds.
    // The query therefore cannot finish by itself, and the destructor has to close the window to
    // let it end.
    ASSERT_TRUE(query.next(batch));
  }  // the producer, suspended on a full window, is refused and ends
  // The runtime is free for other work afterwards.
  EXPECT_TRUE(rt_.run(manager_->ingest(put_sample("demo/after", "v", 2))).ok());
}

using StreamedListingTest = StreamedQueryTest;

TEST_F(StreamedListingTest, DeliversEveryEntryStorageByStorageThroughASmallWindow) {
  store(3000);
  // demo/a is the one key that all three storages include, and it sorts before the demo/k keys.
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/a", "v", 2))).ok());
  Sample del = put_sample("demo/k0001", "", 3);
  del.kind = SampleKind::Delete;
  ASSERT_TRUE(rt_.run(manager_->ingest(std::move(del))).ok());
  // "all" and "demo" hand 30 batches each, many more than the window holds;
  // "one" gives its single entry by the default listing.
  volume_->state("all")->listing_batch = 101;
  volume_->state("demo")->listing_batch = 100;
  StreamedListing listing(rt_, *manager_);
  std::vector<std::vector<std::string>> keys(3);
  std::vector<size_t> order;
  size_t deleted = 0;
  for (std::vector<ListedBatch> batches; listing.next(batches);) {
    EXPECT_LE(batches.size(), 4u);
    for (const auto& batch : batches) {
      ASSERT_LT(batch.storage, 3u);
      // Noted only when the storage changes, so an interleaved listing would give a longer list
      // than 0, 1, 2.
      if (order.empty() || order.back() != batch.storage) order.push_back(batch.storage);
      for (const auto& entry : batch.entries) {
        keys[batch.storage].emplace_back(entry.key.as_str());
        deleted += entry.deleted;
      }
    }
  }
  ASSERT_TRUE(listing.outcome().ok()) << listing.outcome().error().to_string();
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
  // The 3000 stored keys and demo/a. The deleted demo/k0001 still counts, because its marker is
  // listed.
  EXPECT_EQ(keys[0].size(), 3001u);
  EXPECT_EQ(keys[1].size(), 3001u);
  EXPECT_EQ(keys[2], (std::vector<std::string>{"demo/a"}));
  EXPECT_EQ(keys[0][1], "demo/k0000");
  EXPECT_EQ(keys[0].back(), "demo/k2999");
  EXPECT_TRUE(std::is_sorted(keys[1].begin(), keys[1].end()));
  EXPECT_EQ(deleted, 2u);  // demo/k0001 in "all" and "demo"
}

TEST_F(StreamedListingTest, AFailureComesAfterTheEntriesHandedBeforeIt) {
  store(10);
  volume_->state("all")->listing_batch = 3;
  // Fails "demo" before its first reply, so none of its entries may reach the consumer.
  volume_->state("demo")->fail_query_after = 0;
  volume_->state("demo")->query_error = KError::bare("scan failed");
  // "all" hands its 10; "demo" fails; "one" is never asked.
  StreamedListing listing(rt_, *manager_);
  size_t entries = 0;
  for (std::vector<ListedBatch> batches; listing.next(batches);) {
    for (const auto& batch : batches) {
      EXPECT_EQ(batch.storage, 0u);
      entries += batch.entries.size();
    }
  }
  EXPECT_EQ(entries, 10u);
  ASSERT_FALSE(listing.outcome().ok());
  EXPECT_EQ(listing.outcome().error().to_string(), "scan failed");
  EXPECT_TRUE(volume_->state("one")->queries.empty());
}

TEST_F(StreamedListingTest, LeavingEarlyStopsTheListing) {
  store(3000);
  // 3000 entries make 300 batches. After one next at most 4 are taken and 4 more wait, so the
  // listing is still far inside "all" when the scope ends and cannot have reached "demo".
  volume_->state("all")->listing_batch = 10;
  {
    StreamedListing listing(rt_, *manager_);
    std::vector<ListedBatch> batches;
    ASSERT_TRUE(listing.next(batches));
  }  // the producer, suspended on a full window, is refused and ends
  // No later storage was listed ("demo" would have queried `**`).
  EXPECT_TRUE(volume_->state("demo")->queries.empty());
  EXPECT_TRUE(rt_.run(manager_->ingest(put_sample("demo/after", "v", 2))).ok());
}

}  // namespace
}  // namespace kavex::tool
