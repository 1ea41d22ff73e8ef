// The reading of write-ahead logs against RocksDB's own recovery: for each
// kind of damage, the writes the reading counts before the damage are the
// writes recovery keeps, and what it counts after is what recovery drops.

#include "rocksdb_backend/wal.h"

#include <fstream>

#include <gtest/gtest.h>

#include "host/interface_testing.h"
#include "rocksdb_backend/db.h"

namespace kavex::testing {
namespace {

namespace fs = std::filesystem;
using rocksdb_backend::WalContents;

constexpr int kWrites = 400;
// Every 50th write is larger than a log block, so it is written in
// fragments: first, middles, last.
bool big(int i) { return i % 50 == 25; }

void overwrite(const fs::path& file, uint64_t at, std::string_view bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& file, uint64_t at, size_t n) {
  std::ifstream f(file, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  std::string out(n, '\0');
  f.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

// How many of the writes a read-only open of `dir` recovers (it changes
// nothing on disk).
size_t recovered(const fs::path& dir) {
  auto db = rocksdb_backend::open_db(dir, {.read_only = true, .error_if_wal_file_exists = false});
  EXPECT_TRUE(db.ok()) << db.error().to_string();
  if (!db.ok()) return 0;
  std::unique_ptr<rocksdb::Iterator> it(db->raw().NewIterator(rocksdb::ReadOptions(), db->cf("data_info")));
  size_t n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
  return n;
}

class WalReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writes, each a batch of one record, only in the log: the
    // directory is copied while the database is open, as a crash leaves it.
    auto db = rocksdb_backend::open_db(dir_.path() / "db", {.create_if_missing = true});
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    for (int i = 0; i < kWrites; ++i) {
      const std::string value(big(i) ? 70000 : 100 + i % 37, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(db->raw().Put(db->write_options(), db->cf("data_info"), fmt::format("k{:04}", i), value).ok());
      offsets_.push_back(log_size(dir_.path() / "db"));
    }
    fs::create_directories(dir_.path() / "image");
    for (const auto& e : fs::directory_iterator(dir_.path() / "db")) {
      if (e.is_regular_file()) fs::copy_file(e.path(), dir_.path() / "image" / e.path().filename());
    }
  }
  static uint64_t log_size(const fs::path& dir) {
    uint64_t most = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".log") most = std::max<uint64_t>(most, fs::file_size(e.path()));
    }
    return most;
  }
  // A fresh copy of the crash image, and its log with writes.
  fs::path copy(const std::string& name, fs::path* log) {
    const fs::path target = dir_.path() / name;
    fs::copy(dir_.path() / "image", target);
    for (const auto& e : fs::directory_iterator(target)) {
      if (e.path().extension() == ".log" && fs::file_size(e.path()) > 0) *log = e.path();
    }
    return target;
  }

  TempDir dir_;
  std::vector<uint64_t> offsets_;  // where each write ends in the log
};

TEST_F(WalReadingTest, CountsWhatRecoveryKeepsAndDrops) {
  struct Case {
    const char* name;
    // Damages the log; gives how many writes it destroys at most.
    std::function<int(const fs::path& log, const std::vector<uint64_t>& ends)> damage;
    bool damaged;
    bool unfinished;
  };
  const Case cases[] = {
      {"intact", [](const fs::path&, const std::vector<uint64_t>&) { return 0; }, false, false},
      {"bytes flipped in a small write",
       [](const fs::path& log, const std::vector<uint64_t>& ends) {
         overwrite(log, ends[10] + 20, "0123456789abcdef");
         return 1;
       },
       true, false},
      {"bytes flipped in a middle fragment of a big write",
       [](const fs::path& log, const std::vector<uint64_t>& ends) {
         overwrite(log, ends[74] + 40000, "0123456789abcdef");
         return 1;
       },
       true, false},
      {"the length of a record in the last block damaged",
       [](const fs::path& log, const std::vector<uint64_t>& ends) {
         overwrite(log, ends[kWrites - 5] + 4, "\xff\x7f");  // the length field of the next record
         return 1;
       },
       true, false},
      {"the last write cut short",
       [](const fs::path& log, const std::vector<uint64_t>& ends) {
         fs::resize_file(log, ends.back() - 5);
         return 1;
       },
       true, true},
      {"cut inside a big write's fragments",
       [](const fs::path& log, const std::vector<uint64_t>& ends) {
         fs::resize_file(log, ends[374] + 50000);
         return kWrites - 375;
       },
       true, true},
      {"zeros after the end (preallocated space)",
       [](const fs::path& log, const std::vector<uint64_t>&) {
         std::ofstream(log, std::ios::binary | std::ios::app) << std::string(4096, '\0');
         return 0;
       },
       false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path log;
    const fs::path db = copy("case" + std::to_string(n++), &log);
    ASSERT_FALSE(log.empty());
    const int destroyed = c.damage(log, offsets_);
    rocksdb::Env* env = rocksdb::Env::Default();
    auto read = rocksdb_backend::read_wal_files(*env, db);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    const WalContents* contents = nullptr;
    for (const auto& l : *read) {
      if (l.name == log.filename().string()) contents = &l;
    }
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(contents->size, fs::file_size(log));
    EXPECT_EQ(contents->damaged(), c.damaged) << contents->damage;
    EXPECT_EQ(contents->unfinished, c.unfinished) << contents->damage;
    // What the reading keeps is what recovery keeps.
    EXPECT_EQ(contents->writes, recovered(db));
    EXPECT_EQ(contents->records, contents->writes);
    EXPECT_LE(contents->writes + contents->writes_after, static_cast<uint64_t>(kWrites));
    EXPECT_GE(contents->writes + contents->writes_after, static_cast<uint64_t>(kWrites - destroyed));
    if (c.damaged) {
      EXPECT_EQ(contents->kept_bytes, offsets_[contents->writes - 1]);
      EXPECT_EQ(contents->dropped_bytes(), contents->size - contents->kept_bytes);
    } else {
      EXPECT_EQ(contents->dropped_bytes(), 0u);
    }
  }
}

TEST_F(WalReadingTest, CopyToLostAndFoundKeepsTheBytesAndNeverOverwrites) {
  fs::path log;
  const fs::path db = copy("db-copy", &log);
  auto read = rocksdb_backend::read_wal_files(*rocksdb::Env::Default(), db);
  ASSERT_TRUE(read.ok());
  const WalContents* contents = nullptr;
  for (const auto& l : *read) {
    if (l.name == log.filename().string()) contents = &l;
  }
  ASSERT_NE(contents, nullptr);
  auto first = rocksdb_backend::copy_to_lost_and_found(*rocksdb::Env::Default(), db, *contents);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = rocksdb_backend::copy_to_lost_and_found(*rocksdb::Env::Default(), db, *contents);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_NE(*first, *second);
  for (const auto& copy : {*first, *second}) {
    EXPECT_EQ(copy.parent_path(), db / "lost+found");
    EXPECT_EQ(read_bytes(copy, 0, fs::file_size(log) + 1), read_bytes(log, 0, fs::file_size(log) + 1));
  }
}

}  // namespace
}  // namespace kavex::testing
