// Samples written together: a batch judges and writes its samples exactly as
// if they had come one by one in arrival order, and many writers of the same
// keys leave the newest sample of each.

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <mutex>
#include <random>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "datainfo/datainfo.h"
#include "rocksdb_backend/gc.h"
#include "rocksdb_backend/storage.h"
#include "rocksdb_backend/storage_fixture.h"

namespace kavex::testing {
namespace {

using rocksdb_backend::GarbageCollectionEvent;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using StorageIngestTest = StorageFixture;

// One row holds both the sample to send and the text its outcome must have, so a test can walk
// samples and expectations with one index. Rows whose outcome is checked elsewhere leave that text
// empty.
struct Step {
  const char* key;
  SampleKind kind;
  std::optional<uint64_t> time;  // nullopt: the reception time
  const char* payload;
  // The outcome ("Stored", "Removed", "Stale") or the error message.
  const char* outcome;
};

// A given time goes through ts() with its default id, so two steps with the same time carry equal
// timestamps, not merely equal times; the "d" case below depends on that. A step without a time
// yields a sample without a timestamp.
Sample sample_of(const Step& step) {
  return Sample{KeyExpr(ke(step.key)), Value::make(KBuf(std::string(step.payload))), step.kind,
                step.time ? std::optional<Timestamp>(ts(*step.time)) : std::nullopt, SourceInfo::empty()};
}

// Success and failure fold into one string, so a single expected column covers both: a stored
// sample gives "Stored", a failed one its error message.
std::string outcome_text(const KResult<IngestOutcome>& outcome) {
  return outcome.ok() ? std::string(to_string(*outcome)) : outcome.error().message();
}

constexpr auto P = SampleKind::Put;
constexpr auto D = SampleKind::Delete;

// Each case runs on a database of its own: records are planted raw, the "before" steps go in
// singly, the batch goes in through ingest_together, and then both the outcomes and the replies to
// queries are compared.
TEST_F(StorageIngestTest, BatchJudgesEachSampleAsIfAppliedInArrivalOrder) {
  // In the first case the comparison for "a" moves within the batch: 10 is stored, 5 is older than
  // 10 and stale, the delete at 20 removes, 15 is older than that delete and stale, 30 is stored.
  // Judging against the database alone would accept 5 and 15, as nothing is stored for "a"
  // beforehand.
  const struct Case {
    const char* name;
    std::vector<Step> before;  // written one by one first
    std::vector<Step> batch;
    // The value stored for each key afterwards ("" when none).
    std::map<std::string, std::string> after;
  } cases[] = {
      {"later samples of a key meet the earlier ones",
       {},
       {{"a", P, 10, "a1", "Stored"},
        {"a", P, 5, "a2", "Stale"},
        {"a", D, 20, "", "Removed"},
        {"a", P, 15, "a4", "Stale"},
        {"a", P, 30, "a5", "Stored"}},
       {{"a", "a5"}}},
      {"stored records are the first comparison",
       {{"b", P, 50, "b0", "Stored"}, {"gone", D, 50, "", "Removed"}},
       {{"b", P, 40, "b1", "Stale"},
        {"c", P, 1, "c1", "Stored"},
        {"gone", P, 40, "g1", "Stale"},
        {"b", D, 60, "", "Removed"},
        {"gone", P, 70, "g2", "Stored"}},
       {{"b", ""}, {"c", "c1"}, {"gone", "g2"}}},
      {"an equal timestamp replaces",
       {},
       {{"d", P, 10, "x", "Stored"}, {"d", P, 10, "y", "Stored"}},
       {{"d", "y"}}},
      {"reception times follow arrival",
       {{"e", P, std::nullopt, "e0", "Stored"}},
       {{"e", P, std::nullopt, "e1", "Stored"}, {"f", D, std::nullopt, "", "Removed"},
        {"e", P, std::nullopt, "e2", "Stored"}},
       {{"e", "e2"}, {"f", ""}}},
      {"bad samples fail alone",
       {},
       {{"h", P, 10, "h1", "Stored"},
        {"bad", P, 10, "x", "Failed to decode data-info (timestamp)"},
        {"bad", D, 20, "", "Failed to decode data-info (timestamp)"},
        {"h", P, 20, "h2", "Stored"}},
       {{"h", "h2"}, {"bad", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, giving "db0", "db1" and so on. This works only
    // while the loop binds c by reference; a copy would not lie inside the array.
    const std::string dir = "db" + std::to_string(&c - cases);
    {
      // The block closes the raw database before the storage opens the same directory, since
      // RocksDB lets only one writable instance hold it.
      RawDb raw(root() / dir);
      raw.put("default", "bad", "v");
      // This record is what makes both "bad" samples fail to decode a timestamp. It is planted in
      // every case, though only the last one sends samples to that key.
      raw.put("data_info", "bad", "\x80");
    }
    auto s = open_rocksdb(dir);
    ASSERT_NE(s, nullptr);
    // Each of these steps completes before the next starts, so their records are already in the
    // database when the batch is judged.
    for (const auto& step : c.before) {
      EXPECT_EQ(outcome_text(rt_.run(s->on_sample(sample_of(step)))), step.outcome) << step.key;
    }
    std::vector<Sample> batch;
    for (const auto& step : c.batch) batch.push_back(sample_of(step));
    const auto outcomes = ingest_together(*s, std::move(batch));
    // Fatal on a mismatch, because the loop below indexes c.batch by the position of the outcome.
    ASSERT_EQ(outcomes.size(), c.batch.size());
    for (size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcome_text(outcomes[i]), c.batch[i].outcome) << "sample " << i;
    }
    for (const auto& [key, payload] : c.after) {
      SCOPED_TRACE(key);
      // "bad" keeps its payload under a damaged record: raw reads tell.
      if (key == "bad") continue;
      const auto replies = query(*s, key);
      // An empty expected payload stands for a deleted key, which must give no reply at all rather
      // than a reply with an empty value.
      if (payload.empty()) {
        EXPECT_TRUE(replies.empty());
      } else {
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].value.payload.contiguous(), payload);
      }
    }
  }
}

// The database is written by a storage, copied through raw access and reopened read-only from the
// copy. The first two holders of "live" each close at the end of their block, so they never have
// it open together.
TEST_F(StorageIngestTest, BatchKeepsTheRefusalsAndLogLinesOfSingleSamples) {
  {
    auto writable = open_dir("live");
    ASSERT_TRUE(put(*writable, "a", "v", ts(100)).ok());
  }
  {
    RawDb raw(root() / "live");
    raw.checkpoint(root() / "copy");
  }
  auto s = open_rocksdb("copy", {{"read_only", true}});
  ASSERT_NE(s, nullptr);
  // Capture starts after the storage is open, so that lines logged while opening cannot upset the
  // exact list of warnings expected below.
  ScopedLogCapture logs;
  // The timestamp is judged before the refusal: the put at 50 is older than the stored 100, so it
  // is "Stale" and gives no warning, while the put at 200 gets as far as the read-only error. "b"
  // has no stored record to be older than, so it is refused too.
  const std::vector<Step> steps = {{"a", P, 200, "v2", "Received update for read-only DB"},
                                   {"a", P, 50, "v0", "Stale"},
                                   {"b", D, 10, "", "Received update for read-only DB"}};
  std::vector<Sample> batch;
  for (const auto& step : steps) batch.push_back(sample_of(step));
  const auto outcomes = ingest_together(*s, std::move(batch));
  ASSERT_EQ(outcomes.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(outcome_text(outcomes[i]), steps[i].outcome) << i;
  EXPECT_THAT(logs.sink().messages(kBackendTarget, spdlog::level::warn),
              ElementsAre("Received PUT for read-only DB on \"a\" - ignored",
                          "Received DELETE for read-only DB on \"b\" - ignored"));
  EXPECT_THAT(logs.sink().messages(kBackendTarget, spdlog::level::debug),
              ::testing::Contains("PUT on a dropped: out-of-date"));
  EXPECT_EQ(query(*s, "a")[0].value.payload.contiguous(), "v");
}

// Keys are stored without the prefix: "demo/example/b/c" becomes "b/c". The first and third steps
// meet on the same remainder "a", so the delete at 20 applies to the put at 10 from the same
// batch.
TEST_F(StorageIngestTest, BatchUnderStripPrefixWritesTheRemainders) {
  auto s = open_rocksdb("db", nlohmann::json::object(), "demo/example");
  ASSERT_NE(s, nullptr);
  const std::vector<Step> steps = {{"demo/example/a", P, 10, "1", "Stored"},
                                   {"demo/example/b/c", P, 10, "2", "Stored"},
                                   {"demo/example/a", D, 20, "", "Removed"}};
  std::vector<Sample> batch;
  for (const auto& step : steps) batch.push_back(sample_of(step));
  const auto outcomes = ingest_together(*s, std::move(batch));
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(outcome_text(outcomes[i]), steps[i].outcome) << i;
  // The storage must let go of the directory before RawDb can open it.
  s.reset();
  RawDb raw(root() / "db");
  // The deleted "a" keeps its record in data_info, while its payload is gone from default. The
  // iterator yields keys in byte order, so the ordered matcher is exact.
  EXPECT_THAT(raw.keys("data_info"), ElementsAre("a", "b/c"));
  EXPECT_THAT(raw.keys("default"), ElementsAre("b/c"));
}

TEST_F(StorageIngestTest, BatchKeepsTheMarkerIndexForCollection) {
  auto s = open_rocksdb("db");
  ASSERT_NE(s, nullptr);
  // One pass fills the index before the batch.
  GarbageCollectionEvent event(s->db_cell());
  rt_.run(event.run_at(NTP64(uint64_t{1} << 40)));
  // The steps cover the ways a marker can change inside one batch: m1 gains one, m2 loses its
  // marker to the newer put, m3 gains one after a put, and m4 has its time moved from 10 to 40.
  const std::vector<Step> steps = {{"m1", D, 10, "", "Removed"},
                                   {"m2", D, 10, "", "Removed"},
                                   {"m2", P, 20, "v", "Stored"},
                                   {"m3", P, 10, "v", "Stored"},
                                   {"m3", D, 30, "", "Removed"},
                                   {"m4", D, 10, "", "Removed"},
                                   {"m4", D, 40, "", "Removed"}};
  std::vector<Sample> batch;
  for (const auto& step : steps) batch.push_back(sample_of(step));
  const auto outcomes = ingest_together(*s, std::move(batch));
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(outcome_text(outcomes[i]), steps[i].outcome) << i;
  {
    // The block frees the mutex before the next collection pass, which works on the same database
    // cell.
    auto guard = s->db_cell()->lock_blocking();
    // The largest possible time puts no bound on age, so whatever the index holds is taken, up to
    // 100 markers.
    auto markers = (*guard)->markers().take_expired(UINT64_MAX, 100);
    std::vector<std::pair<std::string, uint64_t>> seen;
    for (auto& m : markers) seen.emplace_back(m.key, m.time);
    EXPECT_THAT(seen, UnorderedElementsAre(std::pair(std::string("m1"), ts(10).time.as_u64()),
                                           std::pair(std::string("m3"), ts(30).time.as_u64()),
                                           std::pair(std::string("m4"), ts(40).time.as_u64())));
    // Taking markers removes them from the index, so they are put back for the pass below to find.
    for (auto& m : markers) (*guard)->markers().on_marker(m.key, m.time);
  }
  rt_.run(event.run_at(NTP64(uint64_t{1} << 40)));
  auto list = entries(*s);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].first.as_str(), "m2");
}

// Runs `storage.on_sample(sample)`, noting whether it was aborted.
asio::awaitable<void> ingest_or_abort(rocksdb_backend::RocksdbStorage* storage, Sample sample,
                                      std::promise<std::string>* done) {
  // Asio reports the cancellation of an awaited operation by throwing, so the abort arrives here
  // as an exception instead of an outcome. Either way the promise is fulfilled and the waiting
  // test goes on.
  try {
    auto outcome = co_await storage->on_sample(std::move(sample));
    done->set_value(outcome_text(outcome));
  } catch (const asio::system_error& e) {
    done->set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
  }
}

// Whether `done` holds within 30 s (polled).
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asked once more after the loop, so a condition that came true during the last sleep still
  // counts. The predicate runs many times and should have no side effects.
  return done();
}

TEST_F(StorageIngestTest, WriterCancelledBeforeTheMutexPassesTheWritingOn) {
  auto s = open_rocksdb("db");
  ASSERT_NE(s, nullptr);
  // Held until the explicit unlock below, so the first sample stays stuck waiting and the handover
  // can be observed before anything is written.
  auto guard = s->db_cell()->lock_blocking();
  // The first sample claims the writing and waits for the mutex on a strand,
  // from which its cancellation is emitted.
  auto strand = asio::make_strand(rt_.executor());
  // A cancellation signal is not thread-safe and the runtime has several threads, so emitting must
  // share the strand with the coroutine that uses the slot.
  asio::cancellation_signal cancel;
  std::promise<std::string> first;
  auto first_done = first.get_future();
  asio::co_spawn(strand, ingest_or_abort(s.get(), sample_of({"a", P, 10, "a1", ""}), &first),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  ASSERT_TRUE(wait_until([&] { return s->writing_samples(); }));
  // Sized up front because the coroutines keep pointers to these promises; growing the vector
  // later would move them.
  std::vector<std::promise<KResult<IngestOutcome>>> later(2);
  std::vector<std::future<KResult<IngestOutcome>>> later_done;
  // The put of "a" at 5 is older than the cancelled one at 10. It can only be "Stored" if the
  // cancelled sample left no trace; otherwise it would be "Stale".
  const Step later_steps[] = {{"b", P, 10, "b1", "Stored"}, {"a", P, 5, "a0", "Stored"}};
  for (size_t i = 0; i < 2; ++i) {
    later_done.push_back(later[i].get_future());
    asio::co_spawn(rt_.executor(), ingest_into(s.get(), sample_of(later_steps[i]), &later[i]), asio::detached);
    // Waiting for each sample to queue fixes the order: "b" stands first and inherits the writing,
    // "a" stands behind it.
    ASSERT_TRUE(wait_until([&] { return s->waiting_samples() == i + 1; }));
  }
  // Terminal is the type that coroutines started with co_spawn react to by default; a milder one
  // would be filtered out.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(first_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first_done.get(), "aborted");
  // The first queued sample took over the writing before the cancelled one
  // ended; the one behind it still waits, for its batch.
  EXPECT_TRUE(s->writing_samples());
  EXPECT_EQ(s->waiting_samples(), 1u);
  guard.unlock();
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(later_done[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(outcome_text(later_done[i].get()), later_steps[i].outcome) << i;
  }
  // The cancelled sample was never written: the older "a" is what is stored.
  const auto replies = query(*s, "a");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value.payload.contiguous(), "a0");
  EXPECT_FALSE(s->writing_samples());
}

// The writer gives the writing up before the callers of its batch resume: a
// sample from another thread writes, and completes, while a caller resumed on
// the writer's thread has yet to return from its continuation.
TEST_F(StorageIngestTest, ASampleWritesWhileTheWritersCallersResume) {
  auto s = open_rocksdb("db");
  ASSERT_NE(s, nullptr);
  std::promise<KResult<IngestOutcome>> first;
  auto first_done = first.get_future();
  std::promise<std::string> second;
  auto second_done = second.get_future();
  // Keeps b's coroutine blocked, and with it the thread it runs on, until the test has seen a
  // third sample complete.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    auto guard = s->db_cell()->lock_blocking();
    // "a" claims the writing and waits for the mutex; "b" queues behind it.
    asio::co_spawn(rt_.executor(), ingest_into(s.get(), sample_of({"a", P, 10, "a1", ""}), &first), asio::detached);
    ASSERT_TRUE(wait_until([&] { return s->writing_samples(); }));
    asio::co_spawn(
        rt_.executor(),
        [&]() -> asio::awaitable<void> {
          Sample sample = sample_of({"b", P, 10, "b1", ""});
          auto outcome = co_await s->on_sample(std::move(sample));
          // The outcome is published before the blocking wait, so the test learns that "b" is
          // stored while its continuation is still running.
          second.set_value(outcome_text(outcome));
          // Resumed by the writer on its thread: holds that thread.
          released.wait();
        },
        asio::detached);
    ASSERT_TRUE(wait_until([&] { return s->waiting_samples() == 1; }));
  }
  ASSERT_EQ(second_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second_done.get(), "Stored");
  // a's caller resumes only once b's continuation has returned.
  EXPECT_EQ(first_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(s->writing_samples());
  std::promise<KResult<IngestOutcome>> third;
  auto third_done = third.get_future();
  asio::co_spawn(rt_.executor(), ingest_into(s.get(), sample_of({"c", P, 10, "c1", ""}), &third), asio::detached);
  // Kept in a variable rather than asserted at once: a fatal failure here would return before the
  // release, leaving a runtime thread blocked.
  const bool third_ready = third_done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_EQ(first_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(third_ready);
  EXPECT_EQ(outcome_text(third_done.get()), "Stored");
  ASSERT_EQ(first_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(outcome_text(first_done.get()), "Stored");
  for (const char* key : {"a", "b", "c"}) {
    const auto replies = query(*s, key);
    ASSERT_EQ(replies.size(), 1u) << key;
    EXPECT_EQ(replies[0].value.payload.contiguous(), std::string(key) + "1");
  }
}

// Writers on many threads, with puts and deletes of overlapping keys at
// random times, and each writer's own keys in arrival order: the newest
// sample of every key decides what it holds, whatever batches formed.
TEST_F(StorageIngestTest, ManyWritersOfOverlappingKeysKeepTheNewestPerKey) {
  auto s = open_rocksdb("db");
  ASSERT_NE(s, nullptr);
  // This makes 24 × 400 = 9600 samples. About three quarters go to the 16 shared keys, roughly 450
  // for each, so writers collide often.
  constexpr int kWriters = 24;
  constexpr int kPerWriter = 400;
  constexpr int kSharedKeys = 16;
  struct Newest {
    Timestamp timestamp;
    bool deleted;
    std::string payload;
  };
  // Guards both maps, which the writers update from several runtime threads. It is taken only
  // after the co_await, so it is not held across a suspension.
  std::mutex mutex;
  std::map<std::string, Newest> model;  // the shared keys
  std::map<std::string, std::string> last_own;  // each writer's own keys: the last payload put
  std::atomic<int> failures{0};

  std::vector<std::future<void>> done;
  for (int writer = 0; writer < kWriters; ++writer) {
    done.push_back(asio::co_spawn(
        rt_.context(),
        [&, writer]() -> asio::awaitable<void> {
          // Seeding with the writer's number makes its keys, kinds and times repeatable; only the
          // interleaving of the writers differs between runs.
          std::mt19937_64 rng(writer);
          for (int i = 0; i < kPerWriter; ++i) {
            const bool own = rng() % 4 == 0;
            const bool deleted = rng() % 3 == 0;
            const std::string key =
                own ? fmt::format("own/{}/{}", writer, rng() % 3) : fmt::format("k/{}", rng() % kSharedKeys);
            // Unique per sample, as in "3-17", and never empty, which leaves the empty string free
            // to mean a delete in both maps.
            const std::string payload = fmt::format("{}-{}", writer, i);
            // Distinct timestamps: the writer's id breaks ties of times.
            const std::optional<Timestamp> t =
                own ? std::nullopt : std::optional<Timestamp>(ts(1 + rng() % 5000, 1 + writer));
            // Bound to a named object first: g++ 12 destroys a temporary
            // argument twice inside co_await.
            Sample sample{KeyExpr(ke(key)), Value::make(KBuf(payload)), deleted ? D : P, t, SourceInfo::empty()};
            auto outcome = co_await s->on_sample(std::move(sample));
            if (!outcome.ok()) {
              ++failures;
              continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (own) {
              // Reception times grow in arrival order: every sample counts.
              EXPECT_NE(*outcome, IngestOutcome::Stale) << key;
              last_own[key] = deleted ? "" : payload;
              continue;
            }
            // Writers get here in no fixed order, so the model compares timestamps instead of
            // trusting the last arrival: if time 900 is recorded before 700, the 700 is ignored.
            // The outcome of a shared key is not checked, as it depends on the interleaving.
            auto it = model.find(key);
            if (it == model.end() || it->second.timestamp < *t) {
              model.insert_or_assign(key, Newest{*t, deleted, deleted ? "" : payload});
            }
          }
        },
        asio::use_future));
  }
  // After this loop no writer is running, so the maps are read below without the mutex.
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(failures.load(), 0);
  // The timestamp is compared only for shared keys; own keys got a reception time that the test
  // does not know.
  auto check = [&](const std::string& key, const std::string& payload, std::optional<Timestamp> t) {
    SCOPED_TRACE(key);
    const auto replies = query(*s, key);
    if (payload.empty()) {
      EXPECT_TRUE(replies.empty());
      return;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value.payload.contiguous(), payload);
    if (t) {
      EXPECT_EQ(replies[0].timestamp, *t);
    }
  };
  for (const auto& [key, newest] : model) check(key, newest.payload, newest.timestamp);
  for (const auto& [key, payload] : last_own) check(key, payload, std::nullopt);
  // The index knows exactly the keys whose newest sample is a delete.
  std::set<std::string> expected_markers;
  for (const auto& [key, newest] : model) {
    if (newest.deleted) expected_markers.insert(key);
  }
  for (const auto& [key, payload] : last_own) {
    if (payload.empty()) expected_markers.insert(key);
  }
  auto guard = s->db_cell()->lock_blocking();
  std::set<std::string> markers;
  // Nothing is put back this time, since the test ends with this check. Comparing whole sets
  // catches a missing marker as well as one left behind by a newer put.
  for (auto& m : (*guard)->markers().take_expired(UINT64_MAX, SIZE_MAX)) markers.insert(m.key);
  EXPECT_EQ(markers, expected_markers);
}

}  // namespace
}  // namespace kavex::testing
