// The streaming commands on a fake volume: replies written as they come,
// failures after part of the output, export into a file that a failure
// leaves alone, import order per key, and deleting by expression.
#include "tool/local/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/interface_testing.h"
#include "tool/testing/fake_volume_testing.h"
#include "tool/wire/forms.h"

namespace kavex::tool {
namespace {

using nlohmann::json;
using kavex::testing::read_file;
using testing::FakeVolume;

// Takes the value without checking the parse, so it is only for literal expressions known to be
// valid.
OwnedKeyExpr ke(std::string_view text) { return OwnedKeyExpr::try_from(text).value(); }

// Two storages: "all" on ** and "demo" on demo/**.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's in place, so the pattern has to be a mutable
    // string; afterwards it holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kavex-commands-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto volume = std::make_unique<FakeVolume>();
    // The plain pointer is taken before ownership moves into the session, and stays usable for as
    // long as the session lives.
    volume_ = volume.get();
    HostConfig config;
    for (auto [name, key] : {std::pair{"all", "**"}, {"demo", "demo/**"}}) {
      config.storages.push_back(StorageConfig{name, ke(key), std::nullopt, "fake", json::object()});
    }
    session_ = std::make_unique<HostSession>(std::move(config), std::move(volume));
    // Asking for the storages here makes a start-up failure stop the test before its body runs,
    // instead of showing up in its first put.
    ASSERT_TRUE(session_->storages().ok());
  }
  void TearDown() override {
    // The session owns the volume, so volume_ dangles from here on. It goes before the directory
    // does.
    session_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The timestamp is "TIME/ID": "5/1" is time 5 from id 1. A failed assertion returns from this
  // helper only, so the calling test runs on after it.
  void put(std::string key, std::string value, std::string timestamp) {
    ASSERT_TRUE(run_put(*session_, PutArgs{key, value, std::nullopt, std::nullopt, timestamp}).ok()) << key;
  }

  // Makes storage `name` fail its queries after `replies` replies.
  void break_queries(const std::string& name, size_t replies) {
    // With 0 replies the query fails before giving anything. Nothing clears the failure again, so
    // a test does its successful reads first.
    volume_->state(name)->fail_query_after = replies;
    volume_->state(name)->query_error = KError::bare("checksum mismatch in block 7");
  }

  std::filesystem::path dir_;
  FakeVolume* volume_ = nullptr;
  std::unique_ptr<HostSession> session_;
};

TEST_F(CommandsTest, GetWritesEachStyleAndFailsAfterThePartialOutput) {
  put("other/a", "A", "1/1");
  put("other/b", "B", "2/1");
  const struct {
    JsonArrayWriter::Style style;
    // The letters A and B stand for the two samples' JSON, which is put in below.
    std::string expected;
  } cases[] = {
      {JsonArrayWriter::Style::kOneLine, "[A,B]\n"},
      {JsonArrayWriter::Style::kMultiLine, "[\n  A,\n  B\n]\n"},
      {JsonArrayWriter::Style::kLines, "A\nB\n"},
  };
  const auto state = volume_->state("all");
  const std::string a = sample_to_json(state->stored.at("other/a")).dump();
  const std::string b = sample_to_json(state->stored.at("other/b")).dump();
  for (const auto& c : cases) {
    std::ostringstream out;
    JsonArrayWriter writer(out, c.style);
    ASSERT_TRUE(stream_get(*session_, "other/*", writer).ok());
    std::string expected = c.expected;
    // The second search runs over text that already holds the first sample's JSON, so it relies on
    // that JSON having no capital B.
    expected.replace(expected.find('A'), 1, a);
    expected.replace(expected.find('B'), 1, b);
    EXPECT_EQ(out.str(), expected);
  }

  // The reply sent before the failure is written; the array stays open so
  // that the output does not parse as a complete result.
  break_queries("all", 1);
  std::ostringstream out;
  JsonArrayWriter writer(out, JsonArrayWriter::Style::kOneLine);
  const auto failed = stream_get(*session_, "other/*", writer);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "checksum mismatch in block 7");
  // Only the reply for other/a got through; the failed one is not counted.
  EXPECT_EQ(writer.count(), 1u);
  EXPECT_EQ(out.str().substr(0, 2), "[{");
  // The cut output still ends its line, so whatever is printed next starts on a fresh one.
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_FALSE(json::accept(out.str()));
}

// demo/a is routed to both storages and other/b to "all" alone, which makes three entries from two
// puts.
TEST_F(CommandsTest, ListWritesEachStoragesEntriesAndFailsAfterThePartialOutput) {
  put("demo/a", "A", "1/1");
  put("other/b", "B", "2/1");
  // Time 3 is newer than the put's time 1, so the deletion replaces the value in both storages.
  // The key stays listed, marked as deleted and carrying the deletion's time.
  ASSERT_TRUE(run_delete(*session_, "demo/a", std::string("3/1")).ok());
  std::ostringstream lines;
  JsonArrayWriter each(lines, JsonArrayWriter::Style::kLines);
  ASSERT_TRUE(stream_list(*session_, ListFilter{}, each).ok());
  const auto entry = [](std::string key, uint64_t time, bool deleted, std::string storage) {
    return json({{"key", key},
                 {"timestamp", timestamp_to_json(Timestamp{NTP64(time), *ID::try_from(1)})},
                 {"deleted", deleted},
                 {"storage", storage}})
               .dump() +
           "\n";
  };
  // The listing goes storage by storage, "all" before "demo", with keys ascending in each. The two
  // copies of demo/a are therefore neither merged nor adjacent.
  EXPECT_EQ(lines.str(), entry("demo/a", 3, true, "all") + entry("other/b", 2, false, "all") +
                             entry("demo/a", 3, true, "demo"));

  // The first storage's entries are written before the second one fails; the
  // array stays open.
  break_queries("demo", 0);
  std::ostringstream out;
  JsonArrayWriter writer(out, JsonArrayWriter::Style::kOneLine);
  const auto failed = stream_list(*session_, ListFilter{}, writer);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "checksum mismatch in block 7");
  // Both are entries of "all", since "demo" fails before its first reply.
  EXPECT_EQ(writer.count(), 2u);
  EXPECT_EQ(out.str().substr(0, 2), "[{");
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_FALSE(json::accept(out.str()));
}

TEST_F(CommandsTest, ListPagesInKeyOrderWithoutSplittingAKeyAcrossStorages) {
  // "all" holds every key, "demo" the demo/ ones too: demo/b and demo/d
  // have two entries each.
  for (const char* key : {"x/e", "demo/d", "c", "demo/b", "a"}) put(key, "v", "1/1");
  // Shortens each entry to KEY@STORAGE, so that an expected page shows at a glance which copy
  // comes from where.
  const auto keys_of = [](const std::vector<json>& entries) {
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(entry["key"].get<std::string>() + "@" + entry["storage"].get<std::string>());
    return keys;
  };
  // Runs one page through the same argument parsing the command uses, and checks each time that
  // the count for a filter equals the size of its page. The checks are EXPECT because ASSERT
  // cannot be used in a lambda that returns a value.
  const auto page = [&](std::optional<std::string> key_expr, size_t limit, std::optional<std::string> after) {
    ListFilter filter = parse_list_args(ListArgs{key_expr, std::to_string(limit), after, false}).value();
    StorageManager* manager = session_->storages().value();
    auto entries = list_page(session_->runtime(), *manager, filter);
    EXPECT_TRUE(entries.ok());
    EXPECT_EQ(count_entries(session_->runtime(), *manager, filter).value(), entries->size());
    return keys_of(*entries);
  };
  using Keys = std::vector<std::string>;
  // A page ends after the limit, or after the last key's other copies.
  EXPECT_EQ(page(std::nullopt, 1, std::nullopt), (Keys{"a@all"}));
  // c has a single copy, so this page ends exactly at its limit.
  EXPECT_EQ(page(std::nullopt, 2, std::nullopt), (Keys{"a@all", "c@all"}));
  // The third entry is demo/b@all, and the copy in "demo" comes along as a fourth. The next page
  // is asked for by key alone, so a copy left behind here would appear on no page.
  EXPECT_EQ(page(std::nullopt, 3, std::nullopt), (Keys{"a@all", "c@all", "demo/b@all", "demo/b@demo"}));
  // The next page starts after the last key shown.
  EXPECT_EQ(page(std::nullopt, 3, "demo/b"), (Keys{"demo/d@all", "demo/d@demo", "x/e@all"}));
  // Starting after the last key gives an empty page, not an error.
  EXPECT_EQ(page(std::nullopt, 3, "x/e"), Keys{});
  // Only what the key expression includes.
  EXPECT_EQ(page("demo/*", 10, std::nullopt), (Keys{"demo/b@all", "demo/b@demo", "demo/d@all", "demo/d@demo"}));
  // The limit of 1 again stretches to both copies of demo/d, and the expression, the limit and the
  // starting key apply together.
  EXPECT_EQ(page("demo/*", 1, "demo/b"), (Keys{"demo/d@all", "demo/d@demo"}));

  // Without a limit: the storages' order, filtered; the count agrees.
  StorageManager* manager = session_->storages().value();
  // Of the five keys only demo/d ends in the chunk d. Both storages hold it, hence two entries.
  const ListFilter demo = parse_list_args(ListArgs{"**/d", std::nullopt, std::nullopt, false}).value();
  std::ostringstream lines;
  JsonArrayWriter each(lines, JsonArrayWriter::Style::kLines);
  ASSERT_TRUE(write_entries(session_->runtime(), *manager, demo, each).ok());
  EXPECT_EQ(each.count(), 2u);
  EXPECT_EQ(count_entries(session_->runtime(), *manager, demo).value(), 2u);

  // Zero, a negative number, a word and an empty string are all refused with the same message,
  // which quotes the text as it was given.
  for (const char* limit : {"0", "-1", "ten", ""}) {
    const auto refused = parse_list_args(ListArgs{std::nullopt, limit, std::nullopt, false});
    ASSERT_FALSE(refused.ok()) << limit;
    EXPECT_EQ(refused.error().message(),
              "Invalid limit \"" + std::string(limit) + "\": expected a whole number of at least 1");
  }
  // Two slashes in a row leave an empty chunk, which a key expression may not have.
  EXPECT_FALSE(parse_list_args(ListArgs{"a//b", std::nullopt, std::nullopt, false}).ok());
}

TEST_F(CommandsTest, ExportKeepsTheNewestCopyOnceAndLeavesTheOldFileWhenItFails) {
  put("demo/a", "old", "1/1");
  // A newer copy in "demo" alone, and a key of "all" alone.
  volume_->state("demo")->stored.erase("demo/a");
  put("demo/a", "new", "5/1");
  volume_->state("all")->stored.erase("demo/a");
  put("other/x", "x", "3/1");
  volume_->state("all")->stored.erase("demo/a");
  // A put reaches both storages alike, so the older copy is planted by hand. "all" ends up with
  // demo/a "old" at time 1 and other/x at time 3, and "demo" with demo/a "new" at time 5.
  volume_->state("all")->stored.emplace("demo/a", volume_->state("demo")->stored.at("demo/a"));
  volume_->state("all")->stored.at("demo/a").timestamp = Timestamp{NTP64(1), *ID::try_from(1)};
  volume_->state("all")->stored.at("demo/a").value = Value::make(KBuf(std::string("old")));

  const auto file = dir_ / "dump.jsonl";
  const auto exported = run_export_to_file(*session_, file);
  ASSERT_TRUE(exported.ok()) << exported.error().to_string();
  // Three samples are stored under two keys, and each key is exported once.
  EXPECT_EQ((*exported)["exported"], 2);
  std::vector<json> records;
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  // The records are not in key order: demo/a sorts before other/x but comes second.
  EXPECT_EQ(records[0]["key"], "other/x");
  EXPECT_EQ(records[1]["key"], "demo/a");
  EXPECT_EQ(records[1]["value_base64"], "bmV3");  // "new"
  EXPECT_EQ(records[1]["timestamp"]["time"], 5);

  const std::string good = read_file(file);
  // "all" still answers, so the second export fails part of the way through its storages and not
  // before it has begun.
  break_queries("demo", 0);
  const auto failed = run_export_to_file(*session_, file);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to read storage \"demo\" for the export");
  // This has to be an ASSERT because the next check dereferences the source. The outer error names
  // the storage and the inner one keeps the volume's own reason.
  ASSERT_NE(failed.error().source(), nullptr);
  EXPECT_EQ(failed.error().source()->to_string(), "checksum mismatch in block 7");
  EXPECT_EQ(read_file(file), good);
  // No temporary file is left behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(CommandsTest, ImportKeepsFileOrderPerKeyAcrossBatches) {
  // 3000 lines over 7 keys, each key's timestamps rising in file order; the
  // storages see each key's samples in that order.
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += json{{"key", "other/k" + std::to_string(i % 7)},
                 {"value", std::to_string(i)},
                 {"timestamp", {{"time", 100 + i}, {"id", "1"}}}}
                .dump() +
            "\n";
    // One bad line and one blank line in the middle. The expected result has a single failure, so
    // the blank line is passed over and does not count.
    if (i == 1500) text += "not json\n\n";
  }
  const auto file = dir_ / "in.jsonl";
  std::ofstream(file) << text;
  const auto imported = run_import(*session_, file, false);
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ(*imported, json::parse(R"({"stored": 3000, "stale": 0, "failed": 1})"));
  std::map<std::string, uint64_t> last_time;
  const auto state = volume_->state("all");
  // Keys under other/ go to "all" alone, so it has received every good record exactly once.
  ASSERT_EQ(state->samples.size(), 3000u);
  for (const auto& sample : state->samples) {
    const uint64_t time = sample.timestamp->time.as_u64();
    // A key seen for the first time starts at 0, below the lowest time of 100, so its first sample
    // passes the strict comparison.
    auto& last = last_time[std::string(sample.key_expr.as_str())];
    EXPECT_LT(last, time) << sample.key_expr.as_str();
    last = time;
  }
}

TEST_F(CommandsTest, WritesRefuseWildcardsAndDeleteMatchingCountsWhatItRemoved) {
  const struct {
    std::string key;
    bool refused;
  } keys[] = {{"demo/*", true}, {"demo/**", true}, {"demo/a$*", true}, {"plain/a", false}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    // Explicit times: the deletion is newer than the put however fast the
    // clock ticks.
    const auto put = run_put(*session_, PutArgs{k.key, "v", std::nullopt, std::nullopt, "1/1"});
    const auto del = run_delete(*session_, k.key, "2/1");
    EXPECT_EQ(!put.ok(), k.refused);
    EXPECT_EQ(!del.ok(), k.refused);
    // Only a refused write has an error to look at.
    if (!k.refused) continue;
    EXPECT_EQ(put.error().to_string(), "Key expression " + k.key + " has wildcards: put needs a single key");
    EXPECT_EQ(del.error().to_string(), "Key expression " + k.key +
                                           " has wildcards: delete needs a single key; delete --match deletes every "
                                           "stored key it matches");
  }
  put("demo/a", "v", "1/1");
  put("demo/b", "v", "1/1");
  put("other/c", "v", "1/1");
  // demo/a and demo/b are each removed from both storages by one deletion,
  // counted once; other/c stays.
  const auto deleted = run_delete_matching(*session_, "demo/**", std::nullopt);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, json::parse(R"({"deleted": 2})"));
  // A deletion leaves a record in `stored`, so only samples of kind Put count as live. That is
  // also why plain/a, put and deleted above, is missing from the list for "all".
  for (const auto& [name, live] : {std::pair{"all", std::vector<std::string>{"other/c"}}, {"demo", {}}}) {
    std::vector<std::string> live_keys;
    for (const auto& [key, sample] : volume_->state(name)->stored) {
      if (sample.kind == SampleKind::Put) live_keys.push_back(key);
    }
    EXPECT_EQ(live_keys, live) << name;
  }
  // The deleted keys still have records, but a second run does not count them again.
  EXPECT_EQ(*run_delete_matching(*session_, "demo/**", std::nullopt), json::parse(R"({"deleted": 0})"));
}

}  // namespace
}  // namespace kavex::tool
