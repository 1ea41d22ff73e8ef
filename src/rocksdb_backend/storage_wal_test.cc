// The write-ahead log at open: a log that is missing or cut short is refused
// unless the operator accepts the loss, a damaged log is copied aside before
// recovery drops anything and the drop is counted, read-only opens change
// nothing, and a read-only open serves a database whose logs hold no record.
// Crashes are simulated by copying a database directory while its storage is
// open (the copy holds what a killed process leaves on disk).

#include <fstream>
#include <regex>

#include <gmock/gmock.h>

#include "core/text.h"
#include "datainfo/datainfo.h"
#include "rocksdb_backend/db.h"
#include "rocksdb_backend/fault_fs_testing.h"
#include "rocksdb_backend/storage_fixture.h"
#include "rocksdb_backend/wal.h"

namespace kavex::testing {
namespace {

namespace fs = std::filesystem;
using rocksdb_backend::kDataInfoCf;
using rocksdb_backend::kDefaultCf;
using rocksdb_backend::RocksdbStorage;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Name and contents of every file below a directory.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) {
      out[fs::relative(e.path(), dir).string() + "/"] = "";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The write-ahead log files of a directory, by number.
std::vector<fs::path> logs_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".log") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The log files that hold something.
std::vector<fs::path> written_logs(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& log : logs_of(dir)) {
    if (fs::file_size(log) > 0) out.push_back(log);
  }
  return out;
}

void overwrite_in(const fs::path& file, uint64_t at, std::string_view bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StorageWalTest : public StorageFixture {
 protected:
  // What a process killed now leaves of root/<from>: its files as they are.
  void crash_copy(const std::string& from, const std::string& to) {
    fs::create_directories(root() / to);
    for (const auto& e : fs::directory_iterator(root() / from)) {
      if (e.is_regular_file()) fs::copy_file(e.path(), root() / to / e.path().filename());
    }
  }
  // A database in root/<dir> with the keys old/0..99 flushed into its tables
  // and, in root/<dir>-crash, the database a process killed after `recent`
  // more writes (keys new/NNNN, one sample each) leaves: those only in its
  // write-ahead log. `between` runs on the open storage before the crash.
  void crashed_database(const std::string& dir, int recent,
                        const std::function<void(RocksdbStorage&)>& between = nullptr) {
    {
      auto s = open_rocksdb(dir);
      for (int i = 0; i < 100; ++i) ASSERT_EQ(*put(*s, fmt::format("old/{}", i), "o", ts(1)), IngestOutcome::Stored);
    }
    auto s = open_rocksdb(dir);
    for (int i = 0; i < recent; ++i) {
      ASSERT_EQ(*put(*s, fmt::format("new/{:04}", i), std::string(100, 'n'), ts(2)), IngestOutcome::Stored);
    }
    if (between) between(*s);
    crash_copy(dir, dir + "-crash");
  }
  // How many of the keys below `prefix` a storage answers.
  size_t count(Storage& s, const std::string& prefix) { return query(s, prefix + "/**").size(); }
  KResult<std::unique_ptr<Storage>> open_with(const std::string& dir, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json cfg = {{"dir", dir}};
    cfg.update(extra);
    return open(cfg);
  }
};

// Writes that were only in a log are lost when the log is: the open says so
// and changes nothing, unless "accept_wal_loss" is set; then it opens with an
// error line, and the next open (without the setting) works again.
TEST_F(StorageWalTest, MissingOrCutLogIsRefusedUnlessTheLossIsAccepted) {
  const auto flush_payloads_only = [this](RocksdbStorage& s) {
    // The payloads' memtable goes to a table and a new log begins; the
    // records stay in memory, so the older log is still needed. RocksDB's
    // manifest then lists it, with its size.
    {
      auto guard = s.db_cell()->lock_blocking();
      rocksdb_backend::Db& db = **guard;
      ASSERT_TRUE(db.raw().Flush(rocksdb::FlushOptions(), db.cf(kDefaultCf)).ok());
    }
    for (int i = 0; i < 10; ++i) ASSERT_EQ(*put(s, fmt::format("later/{}", i), "l", ts(2)), IngestOutcome::Stored);
  };
  const struct {
    const char* name;
    std::function<void(RocksdbStorage&)> between;
    bool cut;            // cut the log short rather than remove it
    bool oldest;         // the oldest log with writes rather than the newest
    const char* reason;  // in the refusal
  } cases[] = {
      {"the log written into removed", nullptr, false, false, "is missing: the last writable session wrote into it"},
      {"an older log removed", flush_payloads_only, false, true, "Corruption: Missing WAL with log number: "},
      {"an older log cut short", flush_payloads_only, true, true, "Corruption: Size mismatch: WAL (log number: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "db" + std::to_string(n++);
    crashed_database(dir, 2000, c.between);
    const fs::path crashed = root() / (dir + "-crash");
    const auto logs = written_logs(crashed);
    ASSERT_EQ(logs.size(), c.between ? 2u : 1u);
    const fs::path victim = c.oldest ? logs.front() : logs.back();
    if (c.cut) {
      fs::resize_file(victim, fs::file_size(victim) / 2);
    } else {
      fs::remove(victim);
    }
    const auto before = snapshot(crashed);
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(read_only ? "read-only" : "writable");
      auto refused = open_with(dir + "-crash", {{"read_only", read_only}});
      ASSERT_FALSE(refused.ok());
      const std::string& message = refused.error().message();
      EXPECT_THAT(message,
                  StartsWith("Failed to open data-info database from " + quoted_form(crashed.string()) + ": "));
      EXPECT_THAT(message, HasSubstr(c.reason));
      if (read_only) {
        // A read-only open cannot recover: it says to open the storage writable once.
        EXPECT_THAT(message, HasSubstr("open the storage once without \"read_only\""));
      } else {
        EXPECT_THAT(message, HasSubstr("\nNothing was changed. If a write-ahead log of the database is missing or "
                                       "shorter than it was, restore it (or a copy of the database); to open the "
                                       "database without the writes it held, set \"accept_wal_loss\": true in "
                                       "the storage's volume settings."));
      }
      EXPECT_EQ(refused.error().code(), ErrorCode::Corruption);
      EXPECT_EQ(snapshot(crashed), before);
    }
    {
      ScopedLogCapture logs;
      auto accepted = open_with(dir + "-crash", {{"accept_wal_loss", true}});
      ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
      EXPECT_THAT(logs.sink().messages(kBackendTarget, spdlog::level::err),
                  ::testing::Contains(StartsWith("RocksDB " + quoted_form(crashed.string()) + ": opened without the "
                                                 "write-ahead log")));
      EXPECT_EQ(count(**accepted, "old"), 100u);
      EXPECT_LT(count(**accepted, "new"), 2000u);
      ASSERT_EQ(*put(**accepted, "after", "a", ts(3)), IngestOutcome::Stored);
    }
    auto again = open_with(dir + "-crash");
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(query_keys(**again, "after"), (std::vector<std::string>{"after"}));
  }
}

// The row of the issue: bytes flipped early in the log. Read-only opens
// change nothing; the first writable open keeps a copy of the damaged log in
// lost+found/ before recovery drops anything, and says what it dropped.
TEST_F(StorageWalTest, DamagedLogIsCopiedAsideAndTheDropCounted) {
  crashed_database("db", 2000);
  const fs::path crashed = root() / "db-crash";
  const auto logs = written_logs(crashed);
  ASSERT_EQ(logs.size(), 1u);
  const fs::path wal = logs[0];
  const uint64_t size = fs::file_size(wal);
  {
    std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 100));
    f.write("0123456789abcdef", 16);
  }
  const std::string damaged = read_file(wal);
  const auto before = snapshot(crashed);
  const std::string shown = "RocksDB " + quoted_form(crashed.string()) + ": ";

  // A read-only storage refuses the log and says what to do.
  auto refused = open_with("db-crash", {{"read_only", true}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              HasSubstr("\nIts write-ahead log " + wal.filename().string() + " is damaged at byte "));
  EXPECT_THAT(refused.error().message(),
              HasSubstr("open the storage once without \"read_only\"; that open keeps a copy of the damaged log in "
                        "lost+found/ and says what recovery drops."));
  EXPECT_EQ(snapshot(crashed), before);
  // A read-only open that reads the log (as an inspection does) reads what
  // comes before the damage, says so, and changes nothing either.
  size_t read_only_kept = 0;
  {
    ScopedLogCapture capture;
    auto db = rocksdb_backend::open_db(crashed, {.read_only = true, .error_if_wal_file_exists = false});
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    std::unique_ptr<rocksdb::Iterator> it(db->raw().NewIterator(rocksdb::ReadOptions(), db->cf(kDataInfoCf)));
    for (it->Seek("new/"); it->Valid() && it->key().starts_with("new/"); it->Next()) ++read_only_kept;
    EXPECT_THAT(capture.sink().messages(kBackendTarget, spdlog::level::err),
                ::testing::Contains(::testing::AllOf(StartsWith(shown + "the write-ahead log " +
                                                                wal.filename().string() + " is damaged at byte "),
                                                     HasSubstr("; nothing was changed"))));
  }
  EXPECT_EQ(snapshot(crashed), before);

  ScopedLogCapture capture;
  auto s = open_with("db-crash");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  const size_t kept = count(**s, "new");
  EXPECT_EQ(kept, read_only_kept);
  EXPECT_LT(kept, 100u);  // the damage is early in the log
  EXPECT_EQ(count(**s, "old"), 100u);

  // The error line: where the damage is, what was kept and dropped, where
  // the copy is.
  std::vector<std::string> lines;
  for (const auto& line : capture.sink().messages(kBackendTarget, spdlog::level::err)) {
    if (line.starts_with(shown + "the write-ahead log ")) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::regex pattern(
      ".*the write-ahead log ([0-9]+\\.log) is damaged at byte ([0-9]+) of ([0-9]+) \\(checksum mismatch\\): "
      "recovery kept the ([0-9]+) writes \\(([0-9]+) records\\) before the damage and dropped the rest of the log, "
      "([0-9]+) bytes with at least ([0-9]+) more writes \\(([0-9]+) records\\); a copy of what it dropped is in "
      "\"([^\"]+)\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, pattern)) << lines[0];
  EXPECT_EQ(m[1].str(), wal.filename().string());
  const uint64_t at = std::stoull(m[2].str());
  EXPECT_LE(at, size / 100);
  EXPECT_GT(at + 40000, size / 100);  // within the block that holds the flipped bytes
  EXPECT_EQ(std::stoull(m[3].str()), size);
  // Each sample, put one at a time, is one write of two records (payload and
  // data-info record).
  EXPECT_EQ(std::stoull(m[4].str()), kept);
  EXPECT_EQ(std::stoull(m[5].str()), 2 * kept);
  EXPECT_EQ(std::stoull(m[6].str()), size - at);
  const uint64_t dropped = std::stoull(m[7].str());
  EXPECT_LE(kept + dropped, 2000u);
  EXPECT_GE(kept + dropped, 1990u);  // the damage destroys a few writes at most
  EXPECT_EQ(std::stoull(m[8].str()), 2 * dropped);
  const fs::path copy = m[9].str();
  EXPECT_EQ(copy.parent_path(), crashed / "lost+found");
  EXPECT_EQ(read_file(copy), damaged);

  // The copy outlives the recovery (and the storage), and the next open has
  // nothing to report.
  s->reset();
  EXPECT_FALSE(fs::exists(wal));
  capture.sink().clear();
  auto again = open_with("db-crash");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(count(**again, "new"), kept);
  EXPECT_TRUE(capture.sink().messages(kBackendTarget, spdlog::level::err).empty());
  EXPECT_EQ(read_file(copy), damaged);
}

// Keeping the copy needs space: on a full disk the writable open drops
// nothing and fails for the full disk, so the storage opens read-only, reads
// what comes before the damage, and changes nothing on disk.
TEST_F(StorageWalTest, DamagedLogOnAFullDiskIsNeitherCopiedNorDropped) {
  crashed_database("db", 500);
  const fs::path crashed = root() / "db-crash";
  const auto logs = written_logs(crashed);
  ASSERT_EQ(logs.size(), 1u);
  overwrite_in(logs[0], fs::file_size(logs[0]) / 2, "0123456789abcdef");
  const auto before = snapshot(crashed);
  FaultFileSystem disk;
  disk.fill_disk();
  ScopedLogCapture capture;
  auto s = rt_.run(rocksdb_backend::open_storage(
      root(), StorageConfig{"t", ke("**"), std::nullopt, "rocksdb", {{"dir", "db-crash"}}}, std::chrono::hours(1),
      disk.env()));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_FALSE((*s)->has_timer());  // opened read-only
  EXPECT_THAT(capture.sink().messages(kBackendTarget, spdlog::level::warn),
              ::testing::Contains(::testing::AllOf(
                  HasSubstr("the disk is full, so its database is open read-only"),
                  HasSubstr("could not keep a copy of the write-ahead log " + logs[0].filename().string()),
                  HasSubstr("nothing was changed"))));
  const size_t kept = count(**s, "new");
  EXPECT_GT(kept, 100u);
  EXPECT_LT(kept, 500u);
  s->reset();
  EXPECT_EQ(snapshot(crashed), before);
  // With space again, the writable open keeps the copy and recovers.
  disk.heal();
  auto writable = open_with("db-crash");
  ASSERT_TRUE(writable.ok()) << writable.error().to_string();
  EXPECT_EQ(count(**writable, "new"), kept);
  EXPECT_TRUE(fs::exists(crashed / "lost+found"));
}

// A log that ends inside a write (a crash while it was written) drops only
// that unfinished write: no copy is kept, a warn line says so.
TEST_F(StorageWalTest, LogEndingInsideAWriteDropsOnlyThatWrite) {
  crashed_database("db", 300);
  const fs::path crashed = root() / "db-crash";
  const auto logs = written_logs(crashed);
  ASSERT_EQ(logs.size(), 1u);
  fs::resize_file(logs[0], fs::file_size(logs[0]) - 5);
  ScopedLogCapture capture;
  auto s = open_with("db-crash");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(count(**s, "new"), 299u);
  EXPECT_FALSE(fs::exists(crashed / "lost+found"));
  std::vector<std::string> lines;
  for (const auto& line : capture.sink().messages(kBackendTarget, spdlog::level::warn)) {
    if (line.find("ends inside a write") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::regex pattern("RocksDB \"[^\"]+\": the write-ahead log " + logs[0].filename().string() +
                           " ends inside a write \\(its last ([0-9]+) bytes\\): recovery drops that unfinished write");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, pattern)) << lines[0];
  std::cerr << "LINE " << lines[0] << "\n";
  // One sample's write: its header, two records' keys and values.
  EXPECT_GT(std::stoull(m[1].str()), 100u);
  EXPECT_LT(std::stoull(m[1].str()), 200u);
}

// Every writable session leaves a log file behind; one without a record holds
// nothing the tables lack, so a read-only storage opens the database (and
// changes nothing). A log with records is still refused, with what to do.
TEST_F(StorageWalTest, ReadOnlyOpenServesADatabaseWhoseLogsHoldNoRecord) {
  // Cleanly closed by a writable run.
  {
    auto s = open_dir("clean");
    for (int i = 0; i < 50; ++i) ASSERT_EQ(*put(*s, fmt::format("k/{}", i), "v", ts(1)), IngestOutcome::Stored);
  }
  ASSERT_FALSE(logs_of(root() / "clean").empty());
  const auto clean = snapshot(root() / "clean");
  {
    auto ro = open_with("clean", {{"read_only", true}});
    ASSERT_TRUE(ro.ok()) << ro.error().to_string();
    EXPECT_EQ(count(**ro, "k"), 50u);
  }
  EXPECT_EQ(snapshot(root() / "clean"), clean);

  // Crashed: the log holds the last 200 samples.
  crashed_database("db", 200);
  const fs::path crashed = root() / "db-crash";
  const auto before = snapshot(crashed);
  auto refused = open_with("db-crash", {{"read_only", true}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Failed to open data-info database from " + quoted_form(crashed.string()) +
                ": Corruption: The db was opened in readonly mode with error_if_wal_file_existsflag but a WAL file "
                "already exists\nIts write-ahead log (" + written_logs(crashed)[0].filename().string() +
                ") holds 400 records that are not in its tables yet: open the storage once without \"read_only\" to "
                "write them into its tables, then open it read-only.");
  EXPECT_EQ(snapshot(crashed), before);
  { ASSERT_TRUE(open_with("db-crash").ok()); }
  auto ro = open_with("db-crash", {{"read_only", true}});
  ASSERT_TRUE(ro.ok()) << ro.error().to_string();
  EXPECT_EQ(count(**ro, "new"), 200u);
  EXPECT_EQ(count(**ro, "old"), 100u);
}

// A checkpoint of a database whose manifest lists a log it still needs (the
// records' memtable unflushed) has no log file: it opens, read-only and
// writable, with the tracking on.
TEST_F(StorageWalTest, CheckpointOfADatabaseWithATrackedLogOpens) {
  {
    auto db = rocksdb_backend::open_db(root() / "db", {.create_if_missing = true});
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(db->raw().Put(db->write_options(), db->cf(kDefaultCf), fmt::format("k/{}", i), "v").ok());
      auto r = encode_data_info(Encoding{}, ts(1), false);
      ASSERT_TRUE(db->raw().Put(db->write_options(), db->cf(kDataInfoCf), fmt::format("k/{}", i),
                                rocksdb_backend::as_slice(r->bytes())).ok());
    }
    ASSERT_TRUE(db->raw().Flush(rocksdb::FlushOptions(), db->cf(kDefaultCf)).ok());
    rocksdb::Checkpoint* made = nullptr;
    ASSERT_TRUE(rocksdb::Checkpoint::Create(&db->raw(), &made).ok());
    std::unique_ptr<rocksdb::Checkpoint> checkpoint(made);
    ASSERT_TRUE(checkpoint->CreateCheckpoint((root() / "cp").string(), 0).ok());
  }
  EXPECT_TRUE(logs_of(root() / "cp").empty());
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    auto s = open_with("cp", {{"read_only", read_only}});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(count(**s, "k"), 100u);
  }
}

}  // namespace
}  // namespace kavex::testing
