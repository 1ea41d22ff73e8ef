// Benchmarks of the key-expression operations, with two peer matchers on the
// same patterns in the same binary: a topic matcher (`+` for one level, `#`
// for the rest) and fnmatch(FNM_PATHNAME) in the C locale (`*` inside a
// level, no multi-level form). Each intersects row has its peer rows beside
// it, named the same after the slash.

#include <fnmatch.h>
#include <mosquitto.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/counting_allocator_testing.h"
#include "keyexpr/keyexpr.h"

namespace kavex {
namespace {

// Times key-expression operations and, on equivalent patterns, two peer matchers. `main` registers
// the benchmarks, then the library picks and runs them; each body prepares its inputs, optionally
// starts an `AllocCounter`, and loops over one operation, passing results to `DoNotOptimize` so
// that the work is not removed. Key expressions are built here without validation, so the texts in
// the tables must already be valid and canonical. They are views, so the text behind them must
// outlive the loop.
keyexpr ke(std::string_view s) { return keyexpr::from_str_unchecked(s); }

// Reports heap allocations per iteration as a counter.
class AllocCounter {
 public:
  // Counting starts at construction, so a benchmark declares this after its setup and just before
  // its loop; a buffer reserved earlier is then not charged to the iterations.
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(kavex::testing::heap_allocations()) {}
  ~AllocCounter() {
    // Runs when the benchmark body returns, after the loop has finished and `iterations()` is
    // final. The right side of the assignment is evaluated before the subscript inserts the
    // counter, so that insertion is not counted.
    state_.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(kavex::testing::heap_allocations() - start_) / static_cast<double>(state_.iterations()));
  }

 private:
  benchmark::State& state_;
  long start_;
};

// A null `topic` or `glob` means that the peer has no equivalent form, and `register_all` then
// leaves out that peer's row. The peer bodies rely on this and don't test for null.
struct Row {
  const char* name;
  const char* key;
  const char* expr;    // key expression
  const char* topic;   // the same pattern with `+` / `#`, or nullptr
  const char* glob;    // the same pattern for fnmatch, or nullptr
};

// Registration keeps pointers to these rows and the benchmarks run after `register_all` has
// returned, so the table needs static storage. The late misses differ only at the end: in
// `dollar_star_miss`, `floor-$*` takes `floor-3` and `room-$*` takes `room-12` before `hum$*`
// fails on `temp`.
const Row kRows[] = {
    {"key_vs_key", "a/b/c/d", "a/b/c/d", "a/b/c/d", "a/b/c/d"},
    {"key_vs_key_miss", "a/b/c/d", "a/b/c/e", "a/b/c/e", "a/b/c/e"},
    {"key_vs_a/*/c/d", "a/b/c/d", "a/*/c/d", "a/+/c/d", "a/*/c/d"},
    {"key_vs_a/**", "a/b/c/d", "a/**", "a/#", nullptr},
    {"miss_last_chunk", "a/b/c/d", "a/*/c/e", "a/+/c/e", "a/*/c/e"},
    {"real_vs_*", "building-7/floor-3/room-12/temp", "building-7/*/room-12/temp",
     "building-7/+/room-12/temp", "building-7/*/room-12/temp"},
    {"real_vs_**", "building-7/floor-3/room-12/temp", "building-7/**", "building-7/#", nullptr},
    {"real_miss_last", "building-7/floor-3/room-12/temp", "building-7/*/room-12/humid",
     "building-7/+/room-12/humid", "building-7/*/room-12/humid"},
    {"dollar_star_b$*", "bar/b/c/d", "b$*/b/c/d", nullptr, "b*/b/c/d"},
    {"dollar_star_real", "building-7/floor-3/room-12/temp", "building-7/floor-$*/room-$*/temp", nullptr,
     "building-7/floor-*/room-*/temp"},
    {"dollar_star_miss", "building-7/floor-3/room-12/temp", "building-7/floor-$*/room-$*/hum$*", nullptr,
     "building-7/floor-*/room-*/hum*"},
};

void BM_Intersects(benchmark::State& state, const Row* row) {
  keyexpr k = ke(row->key);
  keyexpr e = ke(row->expr);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // Makes the compiler treat the operands as possibly changed, so it can't compute the answer
    // once and reuse it across iterations.
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(k.intersects(e));
  }
}

void BM_Mosquitto(benchmark::State& state, const Row* row) {
  const char* topic = row->key;
  const char* sub = row->topic;
  for (auto _ : state) {
    bool result = false;
    benchmark::DoNotOptimize(topic);
    benchmark::DoNotOptimize(sub);
    // The subscription comes first and the topic second, the reverse of the order in `Row`. The
    // answer arrives through `result`; the returned status is dropped.
    mosquitto_topic_matches_sub(sub, topic, &result);
    benchmark::DoNotOptimize(result);
  }
}

void BM_Fnmatch(benchmark::State& state, const Row* row) {
  const char* text = row->key;
  const char* glob = row->glob;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(glob);
    // `fnmatch` returns 0 for a match, so this value has the opposite sense to that of
    // `intersects`.
    benchmark::DoNotOptimize(fnmatch(glob, text, FNM_PATHNAME));
  }
}

void BM_IntersectsExpr(benchmark::State& state, const char* l, const char* r) {
  keyexpr a = ke(l);
  keyexpr b = ke(r);
  AllocCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(a.intersects(b));
  }
}

// Inclusion has a direction: `l` is the wider side and `r` the one it should cover.
void BM_Includes(benchmark::State& state, const char* l, const char* r) {
  keyexpr a = ke(l);
  keyexpr b = ke(r);
  AllocCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(a.includes(b));
  }
}

void BM_Validate(benchmark::State& state, const char* text) {
  std::string_view t = text;
  AllocCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(t);
    auto r = keyexpr::try_from(t);
    benchmark::DoNotOptimize(r.ok());
  }
}

void BM_Canonize(benchmark::State& state, const char* text) {
  std::string buf(text);
  // Room for the registered texts, the longest being 31 bytes, so that `assign` in the loop never
  // has to grow the buffer and allocations seen come from `canonize`.
  buf.reserve(128);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // `canonize` rewrites in place, so the text is restored each time; otherwise later iterations
    // would measure already canonical input. The copy is part of the measured time.
    buf.assign(text);
    canonize(buf);
    benchmark::DoNotOptimize(buf.data());
  }
}

void BM_StripPrefix(benchmark::State& state, const char* e, const char* p) {
  keyexpr a = ke(e);
  keyexpr b = ke(p);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // The result is a fresh list in each iteration, so its storage shows up in `allocs/op`.
    auto rems = a.strip_prefix(b);
    benchmark::DoNotOptimize(rems.data());
  }
}

void BM_Join(benchmark::State& state, const char* l, const char* r) {
  keyexpr a = ke(l);
  AllocCounter allocs(state);
  for (auto _ : state) {
    auto joined = a.join(r);
    benchmark::DoNotOptimize(joined.ok());
  }
}

// Joins with `/` and leaves none at the end, as a chunk may not be empty: `repeat("a", 3)` gives
// `a/a/a`.
std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) {
    if (i) out += '/';
    out += unit;
  }
  return out;
}

// Texts for the adversarial rows, built once.
const std::string& long_key() {
  static const std::string s = repeat("a", 100000);
  return s;
}
const std::string& long_forest() {
  static const std::string s = repeat("**/a", 50000) + "/b";
  return s;
}
const std::string& forty_double() {
  // Needs at least 41 chunks, 40 `a` and a `c`, so the 40 chunks of `forty_a` can't match, however
  // they are shared among the `**`.
  static const std::string s = repeat("**/a", 40) + "/**/c";
  return s;
}
const std::string& forty_a() {
  static const std::string s = repeat("a", 40);
  return s;
}
const std::string& dollar_chain() {
  // The lambda is called on the spot, giving a single chunk `$*a$*a$*...b`. The 3000 bytes of
  // `many_a` have room for its 2000 `a`, so only the final `b` makes the pair a miss.
  static const std::string s = "$*" + [] {
    std::string c;
    for (int i = 0; i < 2000; ++i) c += "a$*";
    return c;
  }() + "b";
  return s;
}
const std::string& many_a() {
  static const std::string s(3000, 'a');
  return s;
}

// Takes functions instead of strings, so a long text is built on first use, before the timed loop,
// and not at all if its benchmark is filtered out. The five registered pairs are all misses.
void BM_Adversarial(benchmark::State& state, const std::string& (*l)(), const std::string& (*r)()) {
  keyexpr a = ke(l());
  keyexpr b = ke(r());
  for (auto _ : state) benchmark::DoNotOptimize(a.intersects(b));
}

const std::string& key_ab() {
  static const std::string s = "a/b";
  return s;
}
const std::string& double_star_b() {
  static const std::string s = "**/b";
  return s;
}
const std::string& key_aaac() {
  static const std::string s = "a/a/a/c";
  return s;
}

void register_all() {
  for (const Row& row : kRows) {
    std::string n = row.name;
    benchmark::RegisterBenchmark(("intersects/" + n).c_str(), BM_Intersects, &row);
    if (row.topic) benchmark::RegisterBenchmark(("mosquitto/" + n).c_str(), BM_Mosquitto, &row);
    if (row.glob) benchmark::RegisterBenchmark(("fnmatch/" + n).c_str(), BM_Fnmatch, &row);
  }
  // These pairs do meet: this one on `a/b/c`, the next also on `a/b/c`, and the third on `x/ac/b`.
  benchmark::RegisterBenchmark("intersects_expr/a/**/c_vs_a/b/**", BM_IntersectsExpr, "a/**/c", "a/b/**");
  benchmark::RegisterBenchmark("intersects_expr/**/b/**_vs_a/*/c/**", BM_IntersectsExpr, "**/b/**", "a/*/c/**");
  benchmark::RegisterBenchmark("intersects_expr/x/a$*/b_vs_x/$*c/b", BM_IntersectsExpr, "x/a$*/b", "x/$*c/b");
  benchmark::RegisterBenchmark("adversarial/100k_chunks_vs_**/b", BM_Adversarial, long_key, double_star_b);
  benchmark::RegisterBenchmark("adversarial/50k_**_vs_a/a/a/c", BM_Adversarial, long_forest, key_aaac);
  benchmark::RegisterBenchmark("adversarial/40_**_vs_40_chunks", BM_Adversarial, forty_double, forty_a);
  benchmark::RegisterBenchmark("adversarial/2000_$*_vs_3000_bytes", BM_Adversarial, dollar_chain, many_a);
  benchmark::RegisterBenchmark("adversarial/100k_chunks_vs_a/b", BM_Adversarial, long_key, key_ab);
  benchmark::RegisterBenchmark("includes/a/**_vs_a/b/c", BM_Includes, "a/**", "a/b/c");
  benchmark::RegisterBenchmark("includes/a$*b$*c_vs_axbyc", BM_Includes, "a$*b$*c", "axbyc");
  benchmark::RegisterBenchmark("includes/**/a/*_vs_b/a/c", BM_Includes, "**/a/*", "b/a/c");
  benchmark::RegisterBenchmark("validate/real_key", BM_Validate, "building-7/floor-3/room-12/temp");
  benchmark::RegisterBenchmark("validate/wild", BM_Validate, "demo/*/room-$*/**/temp");
  benchmark::RegisterBenchmark("canonize/canonical", BM_Canonize, "building-7/floor-3/room-12/temp");
  benchmark::RegisterBenchmark("canonize/rewrite", BM_Canonize, "demo/**/**/*/a$*$*b/**");
  benchmark::RegisterBenchmark("strip_prefix/demo/example/a/b", BM_StripPrefix, "demo/example/a/b", "demo/example");
  benchmark::RegisterBenchmark("strip_prefix/demo/example/a/b_by_demo/**", BM_StripPrefix, "demo/example/a/b",
                               "demo/**");
  benchmark::RegisterBenchmark("join/a/b+c/d", BM_Join, "demo/example", "sensor/temp");
}

}  // namespace
}  // namespace kavex

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  kavex::register_all();
  benchmark::Initialize(&argc, argv);
  // `Initialize` has removed the flags it knows from `argv`, so whatever is left besides the
  // program name is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
