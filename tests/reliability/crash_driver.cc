// The crash test's child: opens the crash storage under a root through the
// plug-in and ingests the deterministic stream from a given index on, writing
// one line "<index> <outcome>" to standard output, flushed, for every sample
// the storage answered Stored, Removed or Stale. The parent kills it at random
// moments; a line it has read was written after the storage had answered.
//
// Usage: crash_driver ROOT SEED START_INDEX COUNT [FULL_AFTER]
// Exits 0 once the COUNT samples from START_INDEX on are ingested, 2 when
// the storage fails (the reason on standard error), 64 on bad usage.
//
// With FULL_AFTER, the storage is opened in this process over a file system
// whose disk fills up after FULL_AFTER acknowledged samples: from then on the
// driver retries its next sample every millisecond, writing "<index> failed
// <error>" for each refusal, until it is killed.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/plugin_loader.h"
#include "host/interface_testing.h"
#include "rocksdb_backend/fault_fs_testing.h"
#include "rocksdb_backend/gc.h"
#include "rocksdb_backend/storage.h"
#include "tests/reliability/crash_stream.h"

namespace kavex::reliability {
namespace {

// Writes the whole line with write(2), so it is in the pipe before the next
// sample is ingested.
bool acknowledge(uint64_t index, IngestOutcome outcome) {
  const std::string line = fmt::format("{} {}\n", index, to_string(outcome));
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int fail(std::string_view what, const KError& error) {
  fmt::print(stderr, "crash_driver: {}: {}\n", what, error.to_string());
  return 2;
}

StorageConfig crash_config() {
  return StorageConfig{"crash", *OwnedKeyExpr::try_from(std::string(kCrashPrefix) + "/**"),
                       *OwnedKeyExpr::try_from(kCrashPrefix), "rocksdb",
                       nlohmann::json{{"dir", "db"}, {"create_db", true}}};
}

KResult<std::unique_ptr<Storage>> open_storage(testing::Runtime& rt, Volume& volume) {
  return rt.run(volume.create_storage(crash_config()));
}

Sample to_sample(const StreamSample& s) {
  Value value{KBuf(s.payload), s.encoding};
  return Sample{KeyExpr(*OwnedKeyExpr::try_from(s.full_key())), std::move(value), s.kind, s.timestamp,
                SourceInfo::empty()};
}

int run_until_disk_full(const char* root, uint64_t seed, uint64_t start, uint64_t full_after) {
  testing::FaultFileSystem fs;
  testing::Runtime rt(1);
  auto storage =
      rt.run(rocksdb_backend::open_storage(root, crash_config(), rocksdb_backend::GC_PERIOD, fs.env()));
  if (!storage.ok()) return fail("open", storage.error());
  CrashStream stream(seed);
  uint64_t acknowledged = 0;
  for (uint64_t i = 0;; ++i) {
    const StreamSample s = stream.next();
    if (i < start) continue;
    if (acknowledged == full_after) fs.fill_disk();
    for (;;) {
      auto outcome = rt.run((*storage)->on_sample(to_sample(s)));
      if (outcome.ok()) {
        if (!acknowledge(i, *outcome)) return 2;
        ++acknowledged;
        break;
      }
      const std::string line = fmt::format("{} failed {}\n", i, outcome.error().message());
      if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
      ::usleep(1000);
    }
  }
}

int run(const char* root, uint64_t seed, uint64_t start, uint64_t count) {
  setenv("KBACKEND_ROCKSDB_ROOT", root, 1);
  auto plugin = load_plugin(KAVEX_PLUGIN_PATH);
  if (!plugin.ok()) return fail("load", plugin.error());
  auto volume = plugin->create_volume(VolumeConfig{});
  if (!volume.ok()) return fail("volume", volume.error());
  testing::Runtime rt(1);
  auto storage = open_storage(rt, **volume);
  if (!storage.ok()) return fail("open", storage.error());

  CrashStream stream(seed);
  for (uint64_t i = 0; i < start + count; ++i) {
    const StreamSample s = stream.next();
    if (i < start) continue;
    auto outcome = rt.run((*storage)->on_sample(to_sample(s)));
    if (!outcome.ok()) return fail(fmt::format("sample {}", i), outcome.error());
    if (!acknowledge(i, *outcome)) return 2;
  }
  return 0;
}

}  // namespace
}  // namespace kavex::reliability

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s ROOT SEED START_INDEX COUNT [FULL_AFTER]\n", argv[0]);
    return 64;
  }
  if (argc == 6) {
    return kavex::reliability::run_until_disk_full(argv[1], std::strtoull(argv[2], nullptr, 10),
                                                   std::strtoull(argv[3], nullptr, 10),
                                                   std::strtoull(argv[5], nullptr, 10));
  }
  return kavex::reliability::run(argv[1], std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                                 std::strtoull(argv[4], nullptr, 10));
}
