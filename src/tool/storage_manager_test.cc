/*
 * Drives StorageManager against a FakeVolume to check routing, merging of outcomes, error reports
 * and the collecting of replies and entries. The fixture builds a manager with three overlapping
 * storages; each test runs the manager's coroutines to completion on a Runtime. Most then look
 * into the per-storage state that the fake volume shares with its storages, which is also where a
 * test plants a failure or removes a stored key. Two tests build their own manager, for a key that
 * no storage includes and for a storage that cannot be created.
 */
#include "tool/storage_manager.h"

#include <gtest/gtest.h>

#include "tool/fake_volume.h"
#include "tool/host_config.h"

namespace kavex::tool {
namespace {

using testing::FakeVolume;

OwnedKeyExpr ke(std::string_view text) { return OwnedKeyExpr::try_from(text).value(); }

// Without `time` the sample has no timestamp, and the fake storage then stores it without
// comparing ages. The timestamps made here share one ID, so the time alone orders them.
Sample put_sample(std::string_view key, std::string payload, std::optional<uint64_t> time = std::nullopt) {
  std::optional<Timestamp> ts;
  if (time) ts = Timestamp{NTP64(*time), *ID::try_from(1)};
  return Sample{KeyExpr(ke(key)), Value::make(KBuf(std::move(payload))), SampleKind::Put, ts, SourceInfo::empty()};
}

// Three storages: "all" on **, "demo" on demo/**, "one" on demo/a.
class StorageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto volume = std::make_unique<FakeVolume>();
    // Taken before the move gives ownership to the manager; valid only while manager_ keeps the
    // volume.
    volume_ = volume.get();
    manager_ = std::make_unique<StorageManager>(std::move(volume));
    // The order matters: it gives the storages the indices 0, 1 and 2, and the expected name lists
    // follow it.
    for (auto [name, key] : {std::pair{"all", "**"}, {"demo", "demo/**"}, {"one", "demo/a"}}) {
      StorageConfig config{name, ke(key), std::nullopt, "fake", nlohmann::json::object()};
      ASSERT_TRUE(rt_.run(manager_->add_storage(std::move(config))).ok());
    }
  }

  std::vector<std::string> names(const std::vector<size_t>& indices) const {
    std::vector<std::string> out;
    for (size_t i : indices) out.push_back(manager_->storages()[i].name);
    return out;
  }

  // Declared before manager_ and so destroyed after it: the storages are released while the
  // runtime still exists.
  Runtime rt_{3};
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
  // `samples` records each delivery, even one judged stale or failed, so these counts check the
  // routing and not what was kept.
  EXPECT_EQ(volume_->state("all")->samples.size(), 1u);
  EXPECT_EQ(volume_->state("demo")->samples.size(), 1u);
  EXPECT_EQ(volume_->state("one")->samples.size(), 0u);

  // Older everywhere: Stale.
  outcome = rt_.run(manager_->ingest(put_sample("demo/b", "old", 5)));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, IngestOutcome::Stale);

  // Stale in one storage but new in another: the new one's outcome wins.
  volume_->state("demo")->stored.erase("demo/b");
  // With its entry erased, "demo" has no time to compare with and stores 5, while "all" still
  // holds 10 and answers Stale.
  outcome = rt_.run(manager_->ingest(put_sample("demo/b", "old", 5)));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, IngestOutcome::Stored);
}

TEST_F(StorageManagerTest, IngestFailsWithFirstErrorButStillOffersTheSample) {
  volume_->state("all")->fail_with = KERROR("disk on fire");
  auto outcome = rt_.run(manager_->ingest(put_sample("demo/b", "v")));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "disk on fire");
  // The planted error makes "all" return before it stores anything; "demo" must still have kept
  // the sample.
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
  // FakeVolume accepts only the id "fake", so creation fails with the volume's own error, expected
  // below as the source of the manager's error.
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
  // The fake records the selector as text, which shows that the parameters reach the storage along
  // with the key expression.
  EXPECT_EQ(volume_->state("one")->queries, std::vector<std::string>{"demo/*?p=1"});

  replies = rt_.run(manager_->query(Selector{KeyExpr(ke("other/**")), ""}));
  ASSERT_TRUE(replies.ok());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().value.payload.contiguous(), "X");
  EXPECT_TRUE(volume_->state("demo")->queries.size() == 1u);
}

TEST_F(StorageManagerTest, StatusHasTheVolumeAndEveryStorageByName) {
  const auto status = manager_->status();
  EXPECT_EQ(status["volume"]["root"], "/fake");
  EXPECT_EQ(status["storages"]["demo"]["key_expr"], "demo/**");
  EXPECT_EQ(status["storages"]["demo"]["volume"]["id"], "fake");
  EXPECT_EQ(status["storages"].size(), 3u);
}

// One ingest on demo/a is kept by three storages, and the listing keeps the duplicates: three
// entries, each with time 7.
TEST_F(StorageManagerTest, AllEntriesConcatenatesStoragesInOrder) {
  ASSERT_TRUE(rt_.run(manager_->ingest(put_sample("demo/a", "A", 7))).ok());
  auto entries = rt_.run(manager_->all_entries());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  for (const auto& [key, ts] : *entries) {
    EXPECT_EQ(key.as_str(), "demo/a");
    EXPECT_EQ(ts.time.as_u64(), 7u);
  }
}

}  // namespace
}  // namespace kavex::tool
