// The deterministic stream of samples that the crash driver ingests and the
// crash test replays to know what the driver was told to write.
//
// Sample i of a stream has the ID i + 1. Fresh samples have increasing times
// (a multiple of 16 above a base far in the future, so that no deletion
// marker ever becomes old enough for garbage collection); a stale sample is
// given a time just below that of the last fresh sample of its key, so the
// storage must answer Stale. Every timestamp of a stream is distinct.
//
// Thread-safety: thread-compatible.
#ifndef KAVEX_TESTS_RELIABILITY_CRASH_STREAM_H_
#define KAVEX_TESTS_RELIABILITY_CRASH_STREAM_H_

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host/interface.h"
#include "protocol/types.h"

namespace kavex::reliability {

// The storage of the crash test holds the keys below this prefix, stored
// without it.
inline constexpr std::string_view kCrashPrefix = "crash";

struct StreamSample {
  uint64_t index = 0;
  std::string key;  // the storage key, without kCrashPrefix
  SampleKind kind = SampleKind::Put;
  Timestamp timestamp{NTP64(), *ID::try_from(1)};
  bool stale = false;
  std::string payload;  // empty for deletes
  Encoding encoding;    // Encoding{} for deletes

  // The outcome the storage must give for this sample.
  IngestOutcome expected_outcome() const {
    if (stale) return IngestOutcome::Stale;
    return kind == SampleKind::Put ? IngestOutcome::Stored : IngestOutcome::Removed;
  }
  std::string full_key() const { return std::string(kCrashPrefix) + "/" + key; }
};

class CrashStream {
 public:
  static constexpr uint64_t kBaseTime = uint64_t{4'000'000'000} << 32;
  static constexpr int kKeys = 48;

  explicit CrashStream(uint64_t seed) : rng_(seed) {}

  // The next sample of the stream.
  StreamSample next() {
    StreamSample s;
    s.index = index_++;
    s.key = key_name(pick(kKeys));
    s.kind = pick(4) == 0 ? SampleKind::Delete : SampleKind::Put;
    auto last = last_fresh_time_.find(s.key);
    s.stale = last != last_fresh_time_.end() && pick(8) == 0;
    const uint64_t time = s.stale ? last->second - 1 - pick(15) : kBaseTime + 16 * s.index;
    s.timestamp = Timestamp{NTP64(time), *ID::try_from(s.index + 1)};
    if (!s.stale) last_fresh_time_[s.key] = time;
    if (s.kind == SampleKind::Put) {
      s.payload = payload_of(s.index);
      s.encoding = Encoding{static_cast<KnownEncoding>(pick(kKnownEncodingMax + 1)),
                            std::string("abc").substr(0, pick(4))};
    }
    return s;
  }

 private:
  static std::string key_name(uint64_t n) {
    // A few nested keys beside the flat ones.
    if (n % 6 == 5) return "nested/" + std::to_string(n) + "/leaf";
    return "k" + std::to_string(n);
  }
  // Sizes from empty to a few KiB, so that writes cross memtable and log
  // block boundaries now and then.
  std::string payload_of(uint64_t index) {
    const uint64_t size = pick(16) == 0 ? 0 : pick(4096);
    std::string p = "#" + std::to_string(index) + ":";
    while (p.size() < size) p += static_cast<char>('a' + pick(26));
    return p;
  }
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  std::mt19937_64 rng_;
  uint64_t index_ = 0;
  std::map<std::string, uint64_t> last_fresh_time_;
};

// What last-writer-wins leaves for one key: a value or a deletion marker.
struct KeyState {
  bool deleted = false;
  Timestamp timestamp{NTP64(), *ID::try_from(1)};
  std::string payload;
  Encoding encoding;
  uint64_t index = 0;  // the sample that wrote it

  friend bool operator==(const KeyState& a, const KeyState& b) {
    return a.deleted == b.deleted && a.timestamp == b.timestamp && a.payload == b.payload &&
           a.encoding == b.encoding;
  }
};

// Applies `s` to `state` by last-writer-wins: written unless older than the
// stored timestamp of its key.
inline void apply(std::map<std::string, KeyState>& state, const StreamSample& s) {
  auto it = state.find(s.key);
  if (it != state.end() && s.timestamp < it->second.timestamp) return;
  state[s.key] = KeyState{s.kind == SampleKind::Delete, s.timestamp, s.payload, s.encoding, s.index};
}

}  // namespace kavex::reliability

#endif  // KAVEX_TESTS_RELIABILITY_CRASH_STREAM_H_
