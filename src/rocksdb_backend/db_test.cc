// The database layout's owner: open_db's checks before RocksDB touches a
// directory, RocksDB's log through the plug-in's logger, the error type.

#include "rocksdb_backend/db.h"

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging_testing.h"
#include "host/interface_testing.h"
#include "rocksdb_backend/fault_fs_testing.h"
#include "rocksdb_backend/rocksdb_log.h"
#include "rocksdb_backend/storage_fixture.h"

namespace kavex::testing {
namespace {

using rocksdb_backend::Db;
using rocksdb_backend::DbOpenOptions;
using rocksdb_backend::kDataInfoCf;
using rocksdb_backend::kDefaultCf;
using rocksdb_backend::open_db;
using rocksdb_backend::RocksdbLogger;
using ::testing::HasSubstr;

// Name and size of every file in a directory.
std::map<std::string, uintmax_t> listing(const std::filesystem::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Entries that are not regular files get size 0, so the map compares names and file sizes but
    // not contents. Two equal listings mean no file was added, removed or resized.
    out[e.path().filename().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

// Leaves a small closed database behind: "k" in a table file, "k2" in the write-ahead log. The
// tests below depend on that mix of file kinds. A failed ASSERT in here returns from this helper
// only, and the calling test runs on. The database closes when `db` goes out of scope, which frees
// its lock for the next open.
void write_some(const std::filesystem::path& path) {
  auto db = open_db(path, {.create_if_missing = true});
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  ASSERT_TRUE(db->raw().Put(db->write_options(), db->cf(rocksdb_backend::kDataInfoCf), "k", "v").ok());
  // Puts "k" into a table, so the directory holds an .sst file.
  ASSERT_TRUE(db->raw().Flush(rocksdb::FlushOptions(), db->handles()).ok());
  // Written after the flush, so this record stays in the log and the .log file is not empty.
  ASSERT_TRUE(db->raw().Put(db->write_options(), db->cf(rocksdb_backend::kDataInfoCf), "k2", "v2").ok());
}

// The expected message is "Rocksdb error: " followed by the status's own text. The code follows
// the kind of status, which can be finer than the text: PathNotFound prints as an IO error but
// maps to NotFound, and SpaceLimit maps to NoSpace. Busy stands for the kinds with no code of
// their own and gives Unspecified.
TEST(RocksdbErrTest, CarriesRocksdbTextAndCodeWithoutSource) {
  struct Case {
    rocksdb::Status status;
    std::string message;
    ErrorCode code;
  } cases[] = {
      {rocksdb::Status::IOError("While open a file for appending: /x/LOCK: No such file or directory"),
       "Rocksdb error: IO error: While open a file for appending: /x/LOCK: No such file or directory", ErrorCode::Io},
      {rocksdb::Status::Corruption("bad block"), "Rocksdb error: Corruption: bad block", ErrorCode::Corruption},
      {rocksdb::Status::InvalidArgument("Column family not found", "data_info"),
       "Rocksdb error: Invalid argument: Column family not found: data_info", ErrorCode::InvalidArgument},
      // The kind comes from the status, not from its words.
      {rocksdb::Status::NoSpace("quota", "exceeded"),
       "Rocksdb error: IO error: No space left on device: quota: exceeded", ErrorCode::NoSpace},
      {rocksdb::Status::IOError("No space left on device"), "Rocksdb error: IO error: No space left on device",
       ErrorCode::Io},
      {rocksdb::Status::SpaceLimit("max_allowed_space_reached"),
       "Rocksdb error: IO error: Space limit reached: max_allowed_space_reached", ErrorCode::NoSpace},
      {rocksdb::Status::PathNotFound("/x/CURRENT"), "Rocksdb error: IO error: No such file or directory: /x/CURRENT",
       ErrorCode::NotFound},
      {rocksdb::Status::NotFound(), "Rocksdb error: NotFound: ", ErrorCode::NotFound},
      {rocksdb::Status::ShutdownInProgress(), "Rocksdb error: Shutdown in progress: ", ErrorCode::Closed},
      {rocksdb::Status::Busy(), "Rocksdb error: Resource busy: ", ErrorCode::Unspecified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const KError e = rocksdb_backend::rocksdb_err_to_kerr(c.status);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.source(), nullptr);
    // A RocksDB status gives the error neither a source nor an errno value, so both stay at their
    // "none" values.
    EXPECT_EQ(e.errno_value(), NegativeI8::kNone);
    // The line number is taken from the error itself, so edits that shift code in db.cc do not
    // break this check. The file name is fixed here and must follow a move of the conversion.
    EXPECT_EQ(e.to_string(), fmt::format("{} at src/rocksdb_backend/db.cc:{}.", c.message, e.line()));
  }
}

// Creating, writing and flushing a database makes RocksDB log a good deal, which gives this test
// its lines. They must reach the plug-in's logger, and no log file may appear beside the data.
TEST(RocksdbLogTest, NoLogFileAndLinesNameTheDatabase) {
  TempDir dir;
  const auto path = dir.path() / "db";
  ScopedLogCapture logs;  // at trace: RocksDB logs everything it has
  write_some(path);
  for (const auto& [name, size] : listing(path)) {
    // The prefix also catches rotated logs such as LOG.old.1.
    EXPECT_FALSE(name.starts_with("LOG")) << name;
  }
  const auto lines = logs.sink().messages(kBackendTarget, spdlog::level::debug);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(lines.empty());
  const std::string prefix = "RocksDB " + quoted_form(path.string()) + ": ";
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_FALSE(line.ends_with("\n")) << line;
  }
}

TEST(RocksdbLogTest, LevelsMapAndFollowTheLogger) {
  struct Case {
    rocksdb::InfoLogLevel rocksdb_level;
    spdlog::level::level_enum expected;
  } cases[] = {
      {rocksdb::InfoLogLevel::DEBUG_LEVEL, spdlog::level::trace},
      {rocksdb::InfoLogLevel::INFO_LEVEL, spdlog::level::debug},
      {rocksdb::InfoLogLevel::HEADER_LEVEL, spdlog::level::debug},
      {rocksdb::InfoLogLevel::WARN_LEVEL, spdlog::level::warn},
      {rocksdb::InfoLogLevel::ERROR_LEVEL, spdlog::level::err},
      {rocksdb::InfoLogLevel::FATAL_LEVEL, spdlog::level::critical},
  };
  ScopedLogCapture logs;
  auto rocksdb_log = std::make_shared<RocksdbLogger>("/d");
  for (const auto& c : cases) {
    logs.sink().clear();
    rocksdb::Log(c.rocksdb_level, rocksdb_log, "line %d of %s", 7, "x");
    EXPECT_EQ(logs.sink().messages(kBackendTarget, c.expected),
              std::vector<std::string>{"RocksDB \"/d\": line 7 of x"})
        << static_cast<int>(c.rocksdb_level);
  }
  // Bytes dropped from a log are lost writes: an error.
  logs.sink().clear();
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, rocksdb_log, "%s: dropping %d bytes; %s", "9.log", 5, "why");
  EXPECT_EQ(logs.sink().messages(kBackendTarget, spdlog::level::err),
            std::vector<std::string>{"RocksDB \"/d\": 9.log: dropping 5 bytes; why"});
  // The nesting count of file deletions (a checkpoint's) is progress, not a warning.
  logs.sink().clear();
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, rocksdb_log,
               "[%s:49] File Deletions Disabled, but already disabled. Counter: %d", "db_impl_files.cc", 2);
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, rocksdb_log,
               "[%s:89] File Deletions Enable, but not really enabled. Counter: %d", "db_impl_files.cc", 1);
  EXPECT_EQ(logs.sink().messages(kBackendTarget, spdlog::level::debug).size(), 2u);
  EXPECT_TRUE(logs.sink().messages(kBackendTarget, spdlog::level::warn).empty());
  // A multi-line text arrives as one line.
  logs.sink().clear();
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, rocksdb_log, "edit: %s", "VersionEdit {\n  LogNumber: 4\n}\n");
  EXPECT_EQ(logs.sink().messages(kBackendTarget, spdlog::level::err),
            std::vector<std::string>{"RocksDB \"/d\": edit: VersionEdit { LogNumber: 4 }"});
  // A line longer than the formatting buffer arrives whole.
  logs.sink().clear();
  const std::string long_text(2000, 'y');
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, rocksdb_log, "%s!", long_text.c_str());
  EXPECT_EQ(logs.sink().messages(kBackendTarget, spdlog::level::warn),
            std::vector<std::string>{"RocksDB \"/d\": " + long_text + "!"});

  // RocksDB formats only what the logger's level lets through.
  const auto log = logger(kBackendTarget);
  const std::pair<spdlog::level::level_enum, rocksdb::InfoLogLevel> thresholds[] = {
      {spdlog::level::trace, rocksdb::InfoLogLevel::DEBUG_LEVEL},
      {spdlog::level::debug, rocksdb::InfoLogLevel::INFO_LEVEL},
      {spdlog::level::info, rocksdb::InfoLogLevel::WARN_LEVEL},
      {spdlog::level::warn, rocksdb::InfoLogLevel::WARN_LEVEL},
      {spdlog::level::err, rocksdb::InfoLogLevel::WARN_LEVEL},
      {spdlog::level::off, rocksdb::InfoLogLevel::FATAL_LEVEL},
  };
  for (const auto& [level, threshold] : thresholds) {
    log->set_level(level);
    EXPECT_EQ(rocksdb_log->GetInfoLogLevel(), threshold);
  }
  log->set_level(spdlog::level::warn);
  logs.sink().clear();
  rocksdb::Log(rocksdb::InfoLogLevel::INFO_LEVEL, rocksdb_log, "hidden");
  EXPECT_TRUE(logs.sink().lines().empty());

  // At the error level, bytes dropped from a log still arrive (as errors),
  // other warnings do not.
  log->set_level(spdlog::level::err);
  logs.sink().clear();
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, rocksdb_log, "stall %d", 1);
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, rocksdb_log, "%s: dropping %d bytes; %s", "9.log", 5, "why");
  EXPECT_EQ(logs.sink().messages(kBackendTarget, spdlog::level::err),
            std::vector<std::string>{"RocksDB \"/d\": 9.log: dropping 5 bytes; why"});
  EXPECT_EQ(logs.sink().lines().size(), 1u);
}

// CURRENT names the manifest in use. RocksDB takes a directory without it as holding no database,
// so with create_if_missing it would start a new one among the old files. open_db has to refuse
// before RocksDB gets that far.
TEST(OpenDbTest, RefusesToCreateOverFilesOfADatabaseWithoutCurrent) {
  TempDir dir;
  const auto path = dir.path() / "db";
  write_some(path);
  std::filesystem::remove(path / "CURRENT");
  // Taken after CURRENT is removed, so it is the state that each refused open must leave.
  const auto before = listing(path);

  // The second attempt shows that the first refusal left nothing behind that would let a later
  // open through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = open_db(path, {.create_if_missing = true});
    ASSERT_FALSE(refused.ok());
    const std::string& message = refused.error().message();
    EXPECT_THAT(message, ::testing::StartsWith("Failed to open data-info database from " +
                                                quoted_form(path.string()) + ": the directory holds RocksDB files ("));
    // The three names match what write_some left: the manifest, the table from its flush and the
    // log that holds "k2".
    EXPECT_THAT(message, HasSubstr("MANIFEST-"));
    EXPECT_THAT(message, HasSubstr(".sst"));
    EXPECT_THAT(message, HasSubstr(".log"));
    EXPECT_THAT(message, HasSubstr(") but no CURRENT file: it looks like a damaged database, so nothing was "
                                   "changed; restore CURRENT or a copy of the database, or move the files away"));
    EXPECT_EQ(listing(path), before);
  }
}

// A long walk holding a lease learns that the close sequence waits for it
// (and can stop early); the close goes on once the lease ends.
TEST(WalkLeaseTest, ClosingHoldsOnceTheCloseWaitsForTheLease) {
  TempDir dir;
  auto db = open_db(dir.path() / "db", {.create_if_missing = true});
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  std::optional<rocksdb_backend::WalkLease> lease(db->lease_walk());
  EXPECT_FALSE(lease->closing());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(db->close().ok());
    closed = true;
  });
  while (!lease->closing()) std::this_thread::yield();
  EXPECT_FALSE(closed.load());  // it waits for the lease
  lease.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
}

// The counterpart of the refusal above: a directory that exists and is not empty is still fine for
// a new database, as long as its files are not database files.
TEST(OpenDbTest, CreatesInDirectoriesWithoutDatabaseFiles) {
  TempDir dir;
  const auto path = dir.path() / "db";
  std::filesystem::create_directories(path);
  // Left by a failed open without create_db, or by an operator.
  std::ofstream(path / "LOCK") << "";
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // open_db looks at the directory.
  std::ofstream(path / "LOG.old.1") << "old log";
  std::ofstream(path / "notes.txt") << "x";
  auto db = open_db(path, {.create_if_missing = true});
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(path / "CURRENT"));
}

// Takes one path through its failures in order: no database, a database locked by another handle,
// and a write failure during the open. Each step relies on the state the one before it left.
TEST(OpenDbTest, FailedOpensSayWhyWithACode) {
  TempDir dir;
  const auto path = dir.path() / "db";
  const std::string opening = "Failed to open data-info database from " + quoted_form(path.string()) + ": ";
  // The design's message unchanged on the first line, the hint on its own.
  auto missing = open_db(path, {});
  ASSERT_FALSE(missing.ok());
  // The full text is compared, so a change to RocksDB's wording or to the hint shows up here.
  EXPECT_EQ(missing.error().message(),
            opening + "Invalid argument: " + (path / "CURRENT").string() +
                ": does not exist (create_if_missing is false)\n"
                "To create a new database, set \"create_db\": true in the storage's volume settings.");
  // RocksDB reports this as an invalid argument, which the plain conversion would turn into
  // ErrorCode::InvalidArgument. open_db is expected to give NotFound instead, so callers can tell
  // a missing database from a bad option.
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  auto missing_read_only = open_db(path, {.read_only = true});
  ASSERT_FALSE(missing_read_only.ok());
  EXPECT_EQ(missing_read_only.error().code(), ErrorCode::NotFound);

  // An existing database that fails to open for another reason has no hint.
  write_some(path);
  // This handle holds RocksDB's lock until it is closed further down, so the second open must fail
  // even within the same process.
  auto locked_by_first = open_db(path, {});
  ASSERT_TRUE(locked_by_first.ok());
  auto second = open_db(path, {});
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("lock"));
  EXPECT_THAT(second.error().message(), ::testing::Not(HasSubstr("create_db")));
  EXPECT_EQ(second.error().code(), ErrorCode::Locked);
  // A read-only open takes no lock.
  EXPECT_TRUE(open_db(path, {.read_only = true, .error_if_wal_file_exists = false}).ok());

  // Other input/output failures are not a lock.
  FaultFileSystem fs;
  // Closing releases the lock; otherwise the next open would fail as Locked and not reach the
  // injected fault. PermitUncheckedError marks the status as deliberately ignored, for RocksDB
  // builds that abort on unchecked ones.
  locked_by_first->close().PermitUncheckedError();
  // Opening an existing database writes a manifest, so this filter makes the failure strike during
  // the open itself. The filter is set before the fault is armed, so no other file is hit.
  fs.only_files_containing("MANIFEST");
  fs.fail(FaultFileSystem::kWrite);
  auto failing = open_db(path, {.env = fs.env()});
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().code(), ErrorCode::Io);
  fs.heal();
  // The failed open must leave the database usable and its lock free.
  EXPECT_TRUE(open_db(path, {.env = fs.env()}).ok());
}

TEST(OpenDbTest, FullDiskFailsWritesKeepsReadsAndRecovers) {
  TempDir dir;
  // Declared before `db` so that it is destroyed after it: the environment belongs to this object,
  // and the database uses it until it closes.
  FaultFileSystem fs;
  const auto path = dir.path() / "db";
  auto db = open_db(path, {.create_if_missing = true, .env = fs.env()});
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  auto* cf = db->cf(rocksdb_backend::kDataInfoCf);
  // Not flushed, so "kept" is in the memtable and the log. It can be read while the disk is full,
  // and the reopen below has to recover it from the log.
  ASSERT_TRUE(db->raw().Put(db->write_options(), cf, "kept", "1").ok());

  fs.fill_disk();
  const rocksdb::Status refused = db->raw().Put(db->write_options(), cf, "lost", "2");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.ToString(), HasSubstr("No space left on device"));
  // Shows that the failure came from the injected fault and not from a disk that is really full.
  EXPECT_GT(fs.injected(), 0u);
  std::string value;
  ASSERT_TRUE(db->raw().Get(rocksdb::ReadOptions(), cf, "kept", &value).ok());
  EXPECT_EQ(value, "1");

  // Healing comes before the close and the reopen, since both may need to write.
  fs.heal();
  // Closing may report the background error the full disk left.
  db->close().PermitUncheckedError();
  auto reopened = open_db(path, {.env = fs.env()});
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  // Column family handles belong to the database that gave them out, so the old one cannot be used
  // after the close.
  cf = reopened->cf(rocksdb_backend::kDataInfoCf);
  ASSERT_TRUE(reopened->raw().Get(rocksdb::ReadOptions(), cf, "kept", &value).ok());
  // A write that was refused must not come back through log recovery.
  EXPECT_TRUE(reopened->raw().Get(rocksdb::ReadOptions(), cf, "lost", &value).IsNotFound());
  EXPECT_TRUE(reopened->raw().Put(reopened->write_options(), cf, "after", "3").ok());
}

// Damage in the middle of the write-ahead log: recovery keeps what comes
// before it (point-in-time recovery) and the operator is told, at error
// level, what was dropped.
TEST(OpenDbTest, WalDamageDroppedAtRecoveryIsAnErrorLine) {
  TempDir dir;
  const auto path = dir.path() / "db";
  {
    auto db = open_db(path, {.create_if_missing = true});
    ASSERT_TRUE(db.ok());
    // 300 values of 100 bytes make a log of over 30,000 bytes, well above the 10,000 the search
    // below asks for. Half of it is then far from both ends.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(db->raw()
                      .Put(db->write_options(), db->cf(rocksdb_backend::kDataInfoCf), fmt::format("k{:04}", i),
                           std::string(100, 'v'))
                      .ok());
    }
  }  // closed without a flush: the records are in the log only
  std::filesystem::path wal;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    // The size limit picks the log that holds the records, should a small or empty one lie beside
    // it.
    if (e.path().extension() == ".log" && std::filesystem::file_size(e.path()) > 10000) wal = e.path();
  }
  ASSERT_FALSE(wal.empty());
  {
    std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites 16 bytes at the middle and keeps the file's length, so recovery meets a failed
    // checksum and not a shortened file.
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(wal) / 2));
    f.write("0123456789abcdef", 16);
  }
  // Starts after the first open and the damage, so the lines counted below come from the recovery
  // alone.
  ScopedLogCapture logs;
  auto db = open_db(path, {});
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  // RocksDB's own line, and the open's, which says what was dropped (see
  // StorageWalTest for its counts and the copy it names).
  const auto errors = logs.sink().messages(kBackendTarget, spdlog::level::err);
  // An ASSERT, because both entries are indexed below.
  ASSERT_EQ(errors.size(), 2u);
  const std::string shown = "RocksDB " + quoted_form(path.string()) + ": ";
  EXPECT_THAT(errors[0], ::testing::StartsWith(shown));
  EXPECT_THAT(errors[0], ::testing::ContainsRegex(wal.filename().string() + ": dropping [0-9]+ bytes; Corruption: "));
  EXPECT_THAT(errors[1], ::testing::StartsWith(shown + "the write-ahead log " + wal.filename().string() +
                                               " is damaged at byte "));
  // Declared after `db`, so it is released first; RocksDB needs iterators gone before the database
  // closes.
  std::unique_ptr<rocksdb::Iterator> it(
      db->raw().NewIterator(rocksdb::ReadOptions(), db->cf(rocksdb_backend::kDataInfoCf)));
  int kept = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++kept;
  // The two bounds hold the recovery to part of the records: at least one from before the damage
  // survives, and at least one is lost. The exact number depends on where the damage falls within
  // a record.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 300);
}

// The memtables are bounded in both column families of every database
// open_db opens, and the bound lives in memory only: a database written with
// RocksDB's default memtables (64 MB, so the writes below stay in its log)
// opens and reads through open_db, and one open_db wrote (memtables switched
// and flushed on the way) opens and reads with the defaults.
TEST(OpenDbTest, MemtableBudgetHoldsAndDatabasesOpenEitherWay) {
  // Two and a half memtables' worth in each column family.
  const size_t keys = rocksdb_backend::kWriteBufferSize * 5 / 2 / 1024;
  // Six digits with leading zeros make byte order the same as number order, so the entry at
  // position i of a scan is key_of(i).
  const auto key_of = [](size_t i) { return fmt::format("k{:06}", i); };
  // The 1024 bytes match the divisor in `keys`. The letter changes with i, for example 'a' for 0,
  // 'b' for 1 and 'a' again for 26, so neighbouring entries cannot be mixed up unseen.
  const auto value_of = [](size_t i) { return std::string(1024, static_cast<char>('a' + i % 26)); };
  const auto expect_budget = [](Db& db) {
    for (std::string_view name : {kDefaultCf, kDataInfoCf}) {
      SCOPED_TRACE(name);
      // Asks the open database for the options in effect, not those that were passed in.
      const rocksdb::Options options = db.raw().GetOptions(db.cf(name));
      EXPECT_EQ(options.write_buffer_size, rocksdb_backend::kWriteBufferSize);
      EXPECT_EQ(options.max_write_buffer_number, rocksdb_backend::kMaxWriteBufferNumber);
    }
  };
  struct Case {
    const char* name;
    bool written_by_open_db;
  } cases[] = {{"open_db writes, defaults read", true}, {"defaults write, open_db reads", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "db";
    if (c.written_by_open_db) {
      auto db = open_db(path, {.create_if_missing = true});
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      expect_budget(*db);
      // The highest memtable size seen in each column family. It is sampled after every write,
      // because a reading at the end would miss a peak that a flush had already cleared.
      std::map<std::string_view, uint64_t> most;
      for (size_t i = 0; i < keys; ++i) {
        for (std::string_view name : {kDefaultCf, kDataInfoCf}) {
          ASSERT_TRUE(db->raw().Put(db->write_options(), db->cf(name), key_of(i), value_of(i)).ok());
          uint64_t held = 0;
          ASSERT_TRUE(db->raw().GetIntProperty(db->cf(name), "rocksdb.size-all-mem-tables", &held));
          most[name] = std::max(most[name], held);
        }
      }
      for (std::string_view name : {kDefaultCf, kDataInfoCf}) {
        SCOPED_TRACE(name);
        // A full memtable may run past its size by part of an arena block.
        EXPECT_LE(most[name], rocksdb_backend::kMaxWriteBufferNumber * rocksdb_backend::kWriteBufferSize * 5 / 4);
        // Switched for new ones on the way (with the defaults' 64 MB, one
        // memtable would hold every entry).
        uint64_t active = 0;
        ASSERT_TRUE(db->raw().GetIntProperty(db->cf(name), "rocksdb.num-entries-active-mem-table", &active));
        // If no switch had happened, the active memtable would hold `keys` entries. With two and a
        // half memtables' worth written, about half a memtable should be left, roughly a fifth of
        // the entries.
        EXPECT_LT(active, keys / 2);
      }
    } else {
      // Lives only in this branch, so the database is closed and its lock is free before the
      // reading half opens it. The same holds for `db` in the other branch.
      RawDb raw(path);
      for (size_t i = 0; i < keys; ++i) {
        // The names are spelled out instead of using the constants, so the test also pins what the
        // column families are called on disk.
        for (const char* name : {"default", "data_info"}) raw.put(name, key_of(i), value_of(i));
      }
    }

    const auto expect_all = [&](const std::vector<std::string>& found, auto&& get) {
      ASSERT_EQ(found.size(), keys);
      // Checks seven or more entries spread over the range instead of each one. The count above
      // already shows that none is missing, and it guards the indexing here.
      for (size_t i = 0; i < keys; i += keys / 7) {
        EXPECT_EQ(found[i], key_of(i));
        EXPECT_EQ(get(key_of(i)), value_of(i));
      }
    };
    if (c.written_by_open_db) {
      RawDb raw(path);
      for (const char* name : {"default", "data_info"}) {
        SCOPED_TRACE(name);
        // A missing key becomes an empty string, which cannot equal a 1024-byte value, so it fails
        // the comparison.
        expect_all(raw.keys(name), [&](const std::string& key) { return raw.get(name, key).value_or(""); });
      }
    } else {
      auto db = open_db(path, {});
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      expect_budget(*db);
      for (std::string_view name : {kDefaultCf, kDataInfoCf}) {
        SCOPED_TRACE(name);
        std::vector<std::string> found;
        std::unique_ptr<rocksdb::Iterator> it(db->raw().NewIterator(rocksdb::ReadOptions(), db->cf(name)));
        for (it->SeekToFirst(); it->Valid(); it->Next()) found.push_back(it->key().ToString());
        // Valid() turns false on an error as well as at the end, so the status tells a complete
        // scan from one that broke off.
        ASSERT_TRUE(it->status().ok()) << it->status().ToString();
        expect_all(found, [&](const std::string& key) {
          std::string value;
          EXPECT_TRUE(db->raw().Get(rocksdb::ReadOptions(), db->cf(name), key, &value).ok());
          return value;
        });
      }
    }
  }
}

}  // namespace
}  // namespace kavex::testing
