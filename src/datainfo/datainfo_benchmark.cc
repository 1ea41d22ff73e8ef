// Cost per record of encoding and decoding data-info records, with the number
// of heap allocations per record counted by a replaced global allocator.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "core/counting_allocator_testing.h"
#include "datainfo/datainfo.h"

namespace kavex {
namespace {

// A present-day time (9-byte varint) and a 16-byte ID, as the router sends
// them: the fixed fields take 29 bytes, so suffixes of up to 3 bytes give
// records of up to 32 bytes.
Timestamp router_timestamp() {
  return Timestamp{NTP64::from_unix_duration(1'760'000'000, 987'654'321),
                   *ID::try_from((u128{0x8f1e2d3c4b5a6978} << 64) | 0x0123456789abcdef)};
}

Encoding encoding_with_suffix(int64_t len) {
  return Encoding{KnownEncoding::TextPlain, std::string(static_cast<size_t>(len), 'c')};
}

class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(kavex::testing::heap_allocations()) {}
  ~AllocationCounter() {
    const uint64_t n = kavex::testing::heap_allocations() - start_;
    state_.counters["allocs_per_record"] =
        benchmark::Counter(static_cast<double>(n) / static_cast<double>(state_.iterations()));
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

void set_record_size_label(benchmark::State& state, const Encoding& enc, const Timestamp& ts) {
  auto record = encode_data_info(enc, ts, false);
  state.counters["record_bytes"] = static_cast<double>(record.ok() ? record->size() : 0);
}

void BM_EncodeDataInfo(benchmark::State& state) {
  const Encoding enc = encoding_with_suffix(state.range(0));
  const Timestamp ts = router_timestamp();
  set_record_size_label(state, enc, ts);
  {
    AllocationCounter allocs(state);
    for (auto _ : state) {
      auto record = encode_data_info(enc, ts, false);
      benchmark::DoNotOptimize(record);
      if (!record.ok()) state.SkipWithError("encode failed");
    }
  }
}
BENCHMARK(BM_EncodeDataInfo)->ArgName("suffix")->Arg(0)->Arg(3)->Arg(14)->Arg(100);

void BM_DecodeDataInfo(benchmark::State& state) {
  const Encoding enc = encoding_with_suffix(state.range(0));
  const Timestamp ts = router_timestamp();
  set_record_size_label(state, enc, ts);
  auto record = encode_data_info(enc, ts, false);
  const std::string bytes(record->bytes());
  {
    AllocationCounter allocs(state);
    for (auto _ : state) {
      auto decoded = decode_data_info(bytes);
      benchmark::DoNotOptimize(decoded);
      if (!decoded.ok()) state.SkipWithError("decode failed");
    }
  }
}
BENCHMARK(BM_DecodeDataInfo)->ArgName("suffix")->Arg(0)->Arg(3)->Arg(14)->Arg(100);

void BM_DecodeTimestamp(benchmark::State& state) {
  const Encoding enc = encoding_with_suffix(state.range(0));
  auto record = encode_data_info(enc, router_timestamp(), false);
  const std::string bytes(record->bytes());
  {
    AllocationCounter allocs(state);
    for (auto _ : state) {
      auto decoded = decode_timestamp(bytes);
      benchmark::DoNotOptimize(decoded);
      if (!decoded.ok()) state.SkipWithError("decode failed");
    }
  }
}
BENCHMARK(BM_DecodeTimestamp)->ArgName("suffix")->Arg(3);

// The whole-record check a listing makes per entry, beside the timestamp
// decode alone, for a record with the router's 16-byte ID and one with the
// host's reception ID (1 byte), both without suffix.
template <typename Read>
void read_records(benchmark::State& state, Read read) {
  const Timestamp ts = state.range(0) == 16 ? router_timestamp() : new_reception_timestamp();
  auto record = encode_data_info(Encoding{}, ts, false);
  const std::string bytes(record->bytes());
  state.counters["record_bytes"] = static_cast<double>(bytes.size());
  AllocationCounter allocs(state);
  for (auto _ : state) {
    auto decoded = read(bytes);
    benchmark::DoNotOptimize(decoded);
    if (!decoded.ok()) state.SkipWithError("decode failed");
  }
}
void BM_CheckDataInfo(benchmark::State& state) {
  read_records(state, [](std::string_view b) { return check_data_info(b); });
}
void BM_DecodeTimestampOnly(benchmark::State& state) {
  read_records(state, [](std::string_view b) { return decode_timestamp(b); });
}
BENCHMARK(BM_CheckDataInfo)->ArgName("id_bytes")->Arg(1)->Arg(16);
BENCHMARK(BM_DecodeTimestampOnly)->ArgName("id_bytes")->Arg(1)->Arg(16);

void BM_DecodeDeletedFlag(benchmark::State& state) {
  auto record = encode_data_info(Encoding{}, router_timestamp(), true);
  const std::string bytes(record->bytes());
  {
    AllocationCounter allocs(state);
    for (auto _ : state) {
      auto decoded = decode_deleted_flag(bytes);
      benchmark::DoNotOptimize(decoded);
      if (!decoded.ok()) state.SkipWithError("decode failed");
    }
  }
}
BENCHMARK(BM_DecodeDeletedFlag);

}  // namespace
}  // namespace kavex

BENCHMARK_MAIN();
