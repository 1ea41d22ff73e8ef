// The crash test's child: opens the crash storage under a root through the
// plug-in and ingests the deterministic stream from a given index on, writing
// one line "<index> <outcome>" to standard output, flushed, for every sample
// the storage answered Stored, Removed or Stale. The parent kills it at random
// moments; a line it has read was written after the storage had answered.
//
// Usage: crash_driver ROOT SEED START_INDEX COUNT
// Exits 0 once the COUNT samples from START_INDEX on are ingested, 2 when
// the storage fails (the reason on standard error), 64 on bad usage.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/plugin_loader.h"
#include "host/interface_testing.h"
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

KResult<std::unique_ptr<Storage>> open_storage(testing::Runtime& rt, Volume& volume) {
  StorageConfig config{"crash", *OwnedKeyExpr::try_from(std::string(kCrashPrefix) + "/**"),
                       *OwnedKeyExpr::try_from(kCrashPrefix), "rocksdb",
                       nlohmann::json{{"dir", "db"}, {"create_db", true}}};
  return rt.run(volume.create_storage(std::move(config)));
}

Sample to_sample(const StreamSample& s) {
  Value value{KBuf(s.payload), s.encoding};
  return Sample{KeyExpr(*OwnedKeyExpr::try_from(s.full_key())), std::move(value), s.kind, s.timestamp,
                SourceInfo::empty()};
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
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ROOT SEED START_INDEX COUNT\n", argv[0]);
    return 64;
  }
  return kavex::reliability::run(argv[1], std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                                 std::strtoull(argv[4], nullptr, 10));
}
