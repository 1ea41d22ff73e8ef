// Opening storages: settings, database paths, column families, read-only
// opens. Through the plug-in's exported entry point.

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/text.h"
#include "datainfo/datainfo.h"
#include "rocksdb_backend/settings.h"
#include "rocksdb_backend/storage_fixture.h"

namespace kavex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using StorageOpenTest = StorageFixture;

// The rejection test compares these texts in full, so a change of wording, backquotes or spacing
// in the plug-in has to be made here too. This first one is expected when the configuration is not
// a JSON object at all: null, an array or a plain string.
constexpr const char* kNeedsConfig = "rocksdb backed storages need volume-specific configurations";
constexpr const char* kReadOnlyBool =
    "Optional property `read_only` of rocksdb storage configurations must be a boolean";
constexpr const char* kCreateDbBool =
    "Optional property `create_db` of rocksdb storage configurations must be a boolean";
constexpr const char* kOnClosure =
    "Optional property `on_closure` of rocksdb storage configurations must be either \"do_nothing\" (default) or "
    "\"destroy_db\"";
constexpr const char* kSyncBool =
    "Optional property `sync` of rocksdb storage configurations must be a boolean";
constexpr const char* kAcceptWalLossBool =
    "Optional property `accept_wal_loss` of rocksdb storage configurations must be a boolean";
// Expected both when dir is absent, as in an empty object, and when it holds something other than
// a string, null included.
constexpr const char* kDirString = "Required property `dir` for File System Storage must be a string";

// Rows with two problems pin which check comes first. A bad read_only is reported although dir is
// missing, a missing dir hides a bad create_db, and a bad sync is reported before a bad
// accept_wal_loss. The numbers 0 and 1 and strings such as "true" are not converted to booleans,
// and on_closure is compared with its letter case.
TEST_F(StorageOpenTest, RejectedSettingsInCheckOrder) {
  struct Case {
    nlohmann::json cfg;
    const char* message;
  } cases[] = {
      {nullptr, kNeedsConfig},
      {nlohmann::json::array({1}), kNeedsConfig},
      {"dir", kNeedsConfig},
      {nlohmann::json::object(), kDirString},
      {{{"read_only", "true"}}, kReadOnlyBool},
      {{{"read_only", 1}, {"dir", "x"}}, kReadOnlyBool},
      {{{"on_closure", "DESTROY_DB"}, {"dir", "x"}}, kOnClosure},
      {{{"on_closure", true}, {"dir", "x"}}, kOnClosure},
      {{{"on_closure", "destroy_db"}, {"read_only", "no"}}, kReadOnlyBool},
      {{{"dir", 5}}, kDirString},
      {{{"dir", nullptr}, {"create_db", true}}, kDirString},
      {{{"create_db", "yes"}}, kDirString},
      {{{"dir", "x"}, {"create_db", "yes"}}, kCreateDbBool},
      {{{"dir", "x"}, {"create_db", 1}}, kCreateDbBool},
      {{{"dir", "x"}, {"sync", "yes"}}, kSyncBool},
      {{{"dir", "x"}, {"sync", true}, {"create_db", 0}}, kCreateDbBool},
      {{{"dir", "x"}, {"accept_wal_loss", "yes"}}, kAcceptWalLossBool},
      {{{"dir", "x"}, {"accept_wal_loss", 1}, {"sync", 0}}, kSyncBool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.dump());
    auto s = open(c.cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    // Settings are checked before the file system is touched: a rejected configuration must not
    // leave its directory behind. An open that fails later does leave one, as
    // CreateDbFalseThenTrueInTheSameDirectory shows.
    EXPECT_FALSE(std::filesystem::exists(root() / "x"));
  }
}

TEST_F(StorageOpenTest, UnknownMembersAreIgnoredWithAWarning) {
  ScopedLogCapture logs;
  // The misspelt create-db holds a string that would be rejected under the real name, so the open
  // succeeds only if the member is ignored rather than taken as create_db. The id member is known
  // and must not be warned about.
  auto s = open_ok({{"dir", "db"},
                    {"create-db", "whatever"},
                    {"create_db", true},
                    {"extra", {1, 2}},
                    {"ReadOnly", false},
                    {"id", "rocksdb"}});
  ASSERT_NE(s, nullptr);
  // The warnings come in the byte order of the keys, not in the order written above:
  // nlohmann::json keeps object members sorted, and the capital R of ReadOnly sorts before the
  // small c of create-db. The member extra resembles no known name and gets no suggestion.
  EXPECT_EQ(logs.sink().messages(kBackendTarget, spdlog::level::warn),
            (std::vector<std::string>{
                "Storage \"test\": unknown setting `ReadOnly` (did you mean `read_only`?) in its volume "
                "configuration is ignored",
                "Storage \"test\": unknown setting `create-db` (did you mean `create_db`?) in its volume "
                "configuration is ignored",
                "Storage \"test\": unknown setting `extra` in its volume configuration is ignored"}));
}

// Calls unknown_settings directly, with no storage. The rows fix how far a name may stray: letter
// case is ignored, and on-close still finds on_closure, three edits away (one replaced character,
// two inserted). But snyc, two replaced characters from sync, gets no suggestion, so no single
// edit limit would fit both rows.
TEST(SettingsTest, ClosestKnownNameIsSuggested) {
  const struct {
    const char* key;
    std::optional<std::string_view> suggestion;
  } cases[] = {
      {"create-db", "create_db"}, {"createdb", "create_db"}, {"CREATE_DB", "create_db"}, {"dirr", "dir"},
      {"di", "dir"},              {"readonly", "read_only"}, {"on-close", "on_closure"}, {"synk", "sync"},
      {"accept-wal-loss", "accept_wal_loss"},
      {"snyc", std::nullopt},     {"directory", std::nullopt}, {"x", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The known dir stands beside the tested key, so a result of exactly one element shows that
    // only the unknown member is reported.
    const auto unknown = rocksdb_backend::unknown_settings({{c.key, 1}, {"dir", "d"}});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].key, c.key);
    EXPECT_EQ(unknown[0].suggestion, c.suggestion);
  }
  EXPECT_TRUE(rocksdb_backend::unknown_settings({{"dir", "d"}, {"sync", true}, {"id", "rocksdb"}}).empty());
  // A configuration that is not an object has no members to report, and the function must return
  // an empty list for it.
  EXPECT_TRUE(rocksdb_backend::unknown_settings(nlohmann::json::array({1})).empty());
}

TEST_F(StorageOpenTest, CreateDbFalseThenTrueInTheSameDirectory) {
  const auto path = root() / "fresh";
  auto first = open({{"dir", "fresh"}});
  ASSERT_FALSE(first.ok());
  // The text after the path comes partly from RocksDB, so only the prefix and one phrase are
  // pinned, not the whole message.
  EXPECT_THAT(first.error().message(),
              StartsWith("Failed to open data-info database from " + quoted_form(path.native()) + ": "));
  EXPECT_THAT(first.error().message(), HasSubstr("does not exist"));
  EXPECT_TRUE(std::filesystem::is_directory(path));  // created before the open

  // The failed attempt left the directory in place without a database in it. The second open must
  // accept that directory and create the database there.
  auto second = open({{"dir", "fresh"}, {"create_db", true}});
  ASSERT_TRUE(second.ok()) << second.error().to_string();
}

TEST_F(StorageOpenTest, DatabasePathJoinsTheRoot) {
  TempDir elsewhere;
  // An absolute dir replaces the root when the paths are joined, as std::filesystem does. CURRENT
  // is a file RocksDB keeps in every database directory, so finding it shows where the database
  // really went.
  auto absolute = open({{"dir", (elsewhere.path() / "abs").string()}, {"create_db", true}});
  ASSERT_TRUE(absolute.ok());
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "abs" / "CURRENT"));
  EXPECT_FALSE(std::filesystem::exists(root() / "abs"));

  // Neither a nor a/b exists yet, so the open has to create the missing parent as well.
  auto nested = open({{"dir", "a/b"}, {"create_db", true}});
  ASSERT_TRUE(nested.ok());
  EXPECT_TRUE(std::filesystem::exists(root() / "a" / "b" / "CURRENT"));
}

TEST_F(StorageOpenTest, NonUtf8RootIsUsedUnchanged) {
  // The byte E9 alone at the end of a name is not valid UTF-8, yet it is a legal byte in a POSIX
  // file name.
  const auto raw_root = root() / "caf\xE9";
  // Set before the plug-in is loaded and the volume created, so that this volume takes the raw
  // root instead of the one the fixture uses.
  setenv("KBACKEND_ROCKSDB_ROOT", raw_root.c_str(), 1);
  auto plugin = load_plugin(KAVEX_PLUGIN_PATH);
  ASSERT_TRUE(plugin.ok());
  auto volume = plugin->create_volume(VolumeConfig{});
  ASSERT_TRUE(volume.ok());
  // The status is JSON text and shows the bad byte as U+FFFD, the bytes EF BF BD. Only this
  // display is changed: the database below must still land under the raw name, so the status text
  // cannot be used as a path.
  EXPECT_EQ((*volume)->get_admin_status()["root"], (root() / "caf\xEF\xBF\xBD").string());
  StorageConfig config{"t", ke("**"), std::nullopt, "rocksdb", {{"dir", "db"}, {"create_db", true}}};
  auto s = rt_.run((*volume)->create_storage(std::move(config)));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(raw_root / "db" / "CURRENT"));
}

TEST_F(StorageOpenTest, DirectoryCreationFailures) {
  {
    // The temporary stream is closed at the end of the statement, so a regular file stands at this
    // path before the open tries to create a directory below it.
    std::ofstream(root() / "file") << "not a directory";
  }
  auto under_file = open({{"dir", "file/db"}, {"create_db", true}});
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message(),
            "Failed to open data-info database from " + quoted_form((root() / "file/db").native()) +
                ": Failed to create RocksDB directory: `Os { code: 20, kind: NotADirectory, message: \"Not a "
                "directory\" }`.");
  EXPECT_EQ(under_file.error().code(), ErrorCode::Io);

  // The explicit length of 4 keeps the NUL and the c after it; built from the literal alone, the
  // string would end after ab.
  auto with_nul = open({{"dir", std::string("ab\0c", 4)}, {"create_db", true}});
  ASSERT_FALSE(with_nul.ok());
  const std::string path = (root() / std::string("ab\0c", 4)).native();
  // The position counts from the start of the joined path, not of dir. With a root of 6 bytes, the
  // separator is at 6, a at 7, b at 8 and the NUL at 9.
  EXPECT_EQ(with_nul.error().message(),
            "Failed to open data-info database from " + quoted_form(path) +
                ": Failed to convert path to CString: nul byte found in provided data at position: " +
                std::to_string(path.find('\0')));
  EXPECT_EQ(with_nul.error().code(), ErrorCode::InvalidArgument);
}

TEST_F(StorageOpenTest, WritableOpenAddsMissingDataInfoColumnFamily) {
  const auto path = root() / "old";
  {
    // Makes a database with the default column family alone. The inner scope closes it before the
    // storage opens the same directory, because RocksDB lets only one writable opener hold a
    // database.
    RawDb raw(path, {"default"});
    raw.put("default", "k", "v");
  }
  // The returned storage is a temporary and is gone at the end of this statement; the list read
  // next comes from what the open left on disk.
  ASSERT_NE(open_dir("old"), nullptr);
  std::vector<std::string> families;
  ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path.string(), &families).ok());
  EXPECT_THAT(families, ::testing::UnorderedElementsAre("default", "data_info"));
}

TEST_F(StorageOpenTest, ReadOnlyOpenServesACheckpoint) {
  {
    // Each block closes its handle before the next one opens live, which RocksDB's directory lock
    // requires.
    auto writable = open_dir("live");
    ASSERT_TRUE(put(*writable, "a/b", "v", ts(100)).ok());
  }
  {
    RawDb raw(root() / "live");
    raw.checkpoint(root() / "copy");
  }
  ScopedLogCapture logs;
  auto ro = open({{"dir", "copy"}, {"read_only", true}});
  ASSERT_TRUE(ro.ok()) << ro.error().to_string();
  auto& storage = **ro;
  EXPECT_EQ(storage.get_admin_status(),
            (nlohmann::json{{"key_expr", "**"}, {"volume", {{"dir", "copy"}, {"read_only", true}, {"id", "rocksdb"}}}}));
  EXPECT_EQ(query(storage, "a/b").size(), 1u);

  // Newer samples are refused with the bare text; older ones are just stale.
  auto newer = put(storage, "a/b", "w", ts(200));
  ASSERT_FALSE(newer.ok());
  EXPECT_TRUE(newer.error().is_bare());
  EXPECT_EQ(newer.error().to_string(), "Received update for read-only DB");
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::warn,
                                   "Received PUT for read-only DB on \"a/b\" - ignored"));
  auto newer_delete = del(storage, "a/b", ts(200));
  ASSERT_FALSE(newer_delete.ok());
  EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::warn,
                                   "Received DELETE for read-only DB on \"a/b\" - ignored"));
  // Drops the two refusal warnings, so that the last check sees only what the stale put logs.
  logs.sink().clear();
  auto older = put(storage, "a/b", "w", ts(50));
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(*older, IngestOutcome::Stale);
  EXPECT_TRUE(logs.sink().messages(kBackendTarget, spdlog::level::warn).empty());
}

// A checkpoint of a running storage, made while a writer stores samples one
// after the other, holds the first N of them whole (each payload with its
// record), opens read-only (no log to replay), and the storage writes on.
TEST_F(StorageOpenTest, CheckpointOfARunningStorageHoldsAPrefixOfItsWrites) {
  auto live = open_rocksdb("live");
  ASSERT_NE(live, nullptr);
  constexpr int kWrites = 600;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(put(*live, "w/" + std::to_string(i), "v" + std::to_string(i), ts(100 + i)).ok());
      // Stored only after the put has returned, so the database holds at least this many samples
      // and at most one more.
      written.store(i + 1);
    }
  });
  while (written.load() < 100) std::this_thread::yield();
  // Read on either side of the checkpoint to bound what it may hold. If before is 130 and after is
  // 180, the copy must hold between 130 and 181 samples.
  const int before = written.load();
  const auto made = live->checkpoint(root() / "copy");
  const int after = written.load();
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable would end the whole process.
  writer.join();
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_FALSE(live->checkpoint(root() / "copy").ok());  // the target exists now
  EXPECT_EQ(query(*live, "w/**").size(), size_t{kWrites});

  auto copy = open({{"dir", "copy"}, {"read_only", true}});
  ASSERT_TRUE(copy.ok()) << copy.error().to_string();
  const auto replies = query(**copy, "w/**");
  std::set<int> held;
  for (const auto& reply : replies) {
    // Skips the two characters of w/ and reads the index back from the key, which also gives the
    // payload that belongs to it.
    const int i = std::stoi(std::string(reply.key_expr.as_str().substr(2)));
    EXPECT_EQ(reply.value.payload.contiguous(), "v" + std::to_string(i));
    held.insert(i);
  }
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(*held.begin(), 0);
  // The set holds distinct numbers starting at 0, so its largest member plus one equals its size
  // only if none is missing: 0 to 149 makes 150.
  EXPECT_EQ(*held.rbegin() + 1, static_cast<int>(held.size()));  // no gap
  EXPECT_GE(static_cast<int>(held.size()), before);
  EXPECT_LE(static_cast<int>(held.size()), after + 1);  // the sample being written may be in
}

// Table files written with and without Bloom filters live side by side: the
// storage reads files written without them, writes its own with them, and a
// plain open reads both. (The file written without filters may not survive
// the storage: once a query's snapshot is released, RocksDB may rewrite a
// bottommost file to clear its sequence numbers, with the storage's filter.)
TEST_F(StorageOpenTest, BloomFiltersAreCompatibleBothWays) {
  {
    RawDb raw(root() / "db");
    raw.put("default", "plain", "p");
    // Gives the planted key a record at time 1, which the storage must find later in order to
    // judge a put at time 0.
    raw.put("data_info", "plain", std::string(encode_data_info(Encoding{}, ts(1), false)->bytes()));
    EXPECT_EQ(raw.table_filters("data_info"), (std::multiset<std::string>{""}));
  }
  {
    auto s = open_dir("db");
    ASSERT_EQ(*put(*s, "filtered", "f", ts(2)), IngestOutcome::Stored);
    EXPECT_EQ(query_keys(*s, "plain"), (std::vector<std::string>{"plain"}));
    EXPECT_EQ(*put(*s, "plain", "older", ts(0)), IngestOutcome::Stale);  // its record was read
  }  // the close flushes both column families
  RawDb raw(root() / "db");
  for (const char* cf : {"default", "data_info"}) {
    SCOPED_TRACE(cf);
    const auto filters = raw.table_filters(cf);
    // At least one and not exactly one, since RocksDB may have written further tables with the
    // storage's options.
    EXPECT_GE(filters.count("bloomfilter"), 1u);
    EXPECT_EQ(filters.count("bloomfilter") + filters.count(""), filters.size());
  }
  EXPECT_EQ(raw.get("default", "filtered"), "f");
  // The stale put at time 0 must not have replaced the planted payload.
  EXPECT_EQ(raw.get("default", "plain"), "p");
}

}  // namespace
}  // namespace kavex::testing
