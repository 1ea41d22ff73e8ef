// Counts heap allocations around the hot paths with a replaced global
// operator new (a binary of its own, so no other test sees the counter).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/counting_allocator_testing.h"
#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_testing.h"

namespace kavex {
namespace {

// Measures how many heap allocations key-expression operations make and compares the count with an
// expected one, zero on the hot paths. The helper reads a global counter before and after calling
// its argument, so whatever the lambda does is counted, and setup that may allocate is done before
// it. One test demands a count above zero, which shows that the zeros elsewhere don't come from a
// dead counter. The arena test also compares live bytes, to show that keys and blocks are given
// back.
long allocations_during(const auto& fn) {
  long before = kavex::testing::heap_allocations();
  fn();
  return kavex::testing::heap_allocations() - before;
}


TEST(KeyExprAllocations, HotPathsAllocateNothing) {
  struct Case {
    std::string_view l, r;
    bool expect;
  };
  const Case cases[] = {
      {"demo/example/sensor/temperature", "demo/example/sensor/temperature", true},
      {"demo/example/sensor/temperature", "demo/example/sensor/humidity", false},
      {"a/b/c/d", "a/*/c/d", true},          {"a/b/c/d", "a/**", true},
      {"a/b/c/d", "a/b/c/e", false},         {"a/b/c/d", "a/*/c/e", false},
      {"bar/b/c/d", "b$*/b/c/d", true},      {"a/**/c/**", "**/b/**/c", true},
      {"x/a$*b/y", "x/$*c/y", false},        {"**/a/**/b", "a/b/c/a/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.l);
    SCOPED_TRACE(c.r);
    bool got = false;
    EXPECT_EQ(allocations_during([&] { got = ke(c.l).intersects(ke(c.r)); }), 0);
    EXPECT_EQ(got, c.expect);
    // The second direction runs only when the first is false, so a pair of equal texts measures
    // one call. The answer is not checked here, only the count.
    EXPECT_EQ(allocations_during([&] { got = ke(c.l).includes(ke(c.r)) || ke(c.r).includes(ke(c.l)); }), 0);
  }
}

TEST(KeyExprAllocations, ValidationCanonizationAndCopiesAllocateNothing) {
  const std::string text = "demo/example/**/sensor$*/*";
  EXPECT_EQ(allocations_during([&] { EXPECT_TRUE(keyexpr::try_from(text).ok()); }), 0);
  std::string messy = "demo/**/**/*/a$*$*b/**";
  EXPECT_EQ(allocations_during([&] { canonize(messy); }), 0);
  EXPECT_EQ(messy, "demo/*/**/a$*b/**");
  std::string buf = "**/$*/x";
  // A span cannot change the length of `buf`, so this measures the overload that works on a fixed
  // buffer.
  std::span<char> view(buf.data(), buf.size());
  EXPECT_EQ(allocations_during([&] { canonize(view); }), 0);

  auto owned = OwnedKeyExpr::try_from(std::string_view(text));
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(allocations_during([&] {
              OwnedKeyExpr a = *owned;
              OwnedKeyExpr b = std::move(a);
              a = b;
              EXPECT_TRUE(a.shares_buffer_with(*owned));
            }),
            0);
}

TEST(KeyExprAllocations, CounterSeesAllocations) {
  // The counter works: the slow path for a deep search of two expressions
  // does allocate.
  std::string many;
  // The leading `*` in `keys` makes both sides expressions. They can't meet, since one must end in
  // `c` and the other in `b`; `got` starts true so that a search that never ran would fail the
  // test.
  for (int i = 0; i < 100; ++i) many += "**/a/";
  many += "c";
  std::string keys = "*/";
  for (int i = 0; i < 100; ++i) keys += "a/";
  keys += "b";
  bool got = true;
  EXPECT_GT(allocations_during([&] { got = ke(many).intersects(ke(keys)); }), 0);
  EXPECT_FALSE(got);
}

TEST(KeyExprAllocations, KeyAgainstDeepExpressionAllocatesNothing) {
  // A key against an expression never needs the slow path, however many `**`.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "**/a/";
  many += "c";
  std::string key;
  for (int i = 0; i < 100; ++i) key += "a/";
  const std::string miss = key + "b";
  // Every `**` can stand for no chunk here, leaving the 100 `a` and the final `c` to match one to
  // one.
  const std::string hit = key + "c";
  bool got = true;
  EXPECT_EQ(allocations_during([&] { got = ke(many).intersects(ke(miss)); }), 0);
  EXPECT_FALSE(got);
  EXPECT_EQ(allocations_during([&] { got = ke(hit).intersects(ke(many)); }), 0);
  EXPECT_TRUE(got);
}

TEST(KeyExprAllocations, ArenaTakesOneBlockForManyKeysAndGivesItAllBack) {
  // Taken before the vector reserves its storage, so the final comparison covers that storage as
  // well as the arena's blocks.
  const long live_before = kavex::testing::heap_live_bytes();
  std::vector<OwnedKeyExpr> keys;
  // Reserving here keeps growth of the vector out of `made`.
  keys.reserve(10000);
  char text[32];
  const long made = allocations_during([&] {
    // The arena is destroyed when the lambda ends, while the keys made from it are still read
    // below, so the keys themselves must keep the blocks alive.
    OwnedKeyExprArena arena;
    for (int i = 0; i < 10000; ++i) {
      std::snprintf(text, sizeof text, "p/k%05d/%07d", i / 1000, i);  // 16 bytes
      keys.push_back(arena.make(ke(text)));
    }
  });
  // A 16-byte key takes its head and its text: 10000 keys fill 13 blocks.
  constexpr long kPerKey = OwnedKeyExprArena::kPackedHeadBytes + 16;
  EXPECT_EQ(made, (10000 * kPerKey + OwnedKeyExprArena::kBlockBytes - 1) / (OwnedKeyExprArena::kBlockBytes - 8));
  EXPECT_EQ(keys[1234].as_str(), "p/k00001/0001234");
  EXPECT_EQ(allocations_during([&] {
              OwnedKeyExpr copy = keys[9999];
              keys[0] = copy;
            }),
            0);
  keys.clear();
  // `clear` destroys the keys but keeps the vector's capacity, which would still count as live
  // bytes.
  keys.shrink_to_fit();
  EXPECT_EQ(kavex::testing::heap_live_bytes(), live_before);
}

}  // namespace
}  // namespace kavex
