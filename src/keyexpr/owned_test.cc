// OwnedKeyExpr and OwnedKeyExprArena: sharing, lifetimes, and the counts
// kept while copies come and go on several threads.

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_testing.h"

namespace kavex {
namespace {

// Equality and sharing are checked apart: `other` has the same text in a buffer of its own, so it
// equals `first` yet shares nothing with it until it is assigned from `copy`.
TEST(OwnedKeyExpr, CopiesShareOneBuffer) {
  auto made = OwnedKeyExpr::try_from(std::string_view("a/b/**"));
  ASSERT_TRUE(made.ok());
  OwnedKeyExpr first = *made;
  OwnedKeyExpr copy = first;
  EXPECT_TRUE(copy.shares_buffer_with(first));
  EXPECT_EQ(copy.as_str().data(), first.as_str().data());
  OwnedKeyExpr other = OwnedKeyExpr::from_keyexpr(ke("a/b/**"));
  EXPECT_FALSE(other.shares_buffer_with(first));
  EXPECT_EQ(other, first);
  EXPECT_EQ(other, ke("a/b/**"));
  other = copy;
  EXPECT_TRUE(other.shares_buffer_with(first));
  // Sharing with `first` after the move shows that moving passes on the buffer instead of building
  // another one.
  OwnedKeyExpr moved = std::move(copy);
  EXPECT_TRUE(moved.shares_buffer_with(first));
  copy = moved;  // a moved-from object can be assigned again
  EXPECT_EQ(copy.as_str(), "a/b/**");
  EXPECT_EQ(fmt::format("{}", first), "a/b/**");
  EXPECT_EQ(fmt::format("{}", first.as_keyexpr()), "a/b/**");
}

TEST(OwnedKeyExpr, TakesTheStringWithoutCopying) {
  // The text has to be too long for the string's inline storage: moving a short string copies its
  // characters into the new object, and the address compared below would change even if nothing
  // were reallocated.
  std::string text = "some/rather/long/key/expression/that/is/not/in/sso";
  const char* data = text.data();
  auto made = OwnedKeyExpr::try_from(std::move(text));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->as_str().data(), data);
}

TEST(OwnedKeyExpr, DebugFormQuotesAndEscapes) {
  // A quote, a backslash and a newline each come back escaped from debug_string, while operator<<
  // writes the same text raw.
  auto made = OwnedKeyExpr::try_from(std::string_view("a\"b/c\\d/e\nf"));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->debug_string(), "\"a\\\"b/c\\\\d/e\\nf\"");
  std::ostringstream os;
  os << *made;
  EXPECT_EQ(os.str(), "a\"b/c\\d/e\nf");
}

TEST(OwnedKeyExpr, CountsAcrossThreads) {
  auto made = OwnedKeyExpr::try_from(std::string_view("shared/text/for/threads"));
  ASSERT_TRUE(made.ok());
  OwnedKeyExpr root = *made;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing `root` by value gives each thread its own handle on the one buffer, so the four
    // threads contend only on what the copies share. Each round adds a handle and drops it again.
    threads.emplace_back([root] {
      for (int i = 0; i < 10000; ++i) {
        OwnedKeyExpr c = root;
        OwnedKeyExpr d = std::move(c);
        ASSERT_EQ(d.as_str(), "shared/text/for/threads");
      }
    });
  }
  // Joining comes before the last check, so `root` is read once every other handle is gone.
  // Destroying a thread that is still joinable would also end the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(root.as_str(), "shared/text/for/threads");
}

// Texts of every length up to a few hundred bytes, and one too long to pack.
std::vector<std::string> arena_texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    // The tail's length cycles through 1 to 300 and its letter through the alphabet: i = 301 gives
    // "k/301/pp". The number keeps each text distinct, so a mix-up between two of them shows.
    const std::string tail(static_cast<size_t>(1 + i % 300), static_cast<char>('a' + i % 26));
    texts.push_back(fmt::format("k/{}/{}", i, tail));
  }
  texts.push_back("long/" + std::string(OwnedKeyExprArena::kLongestPacked + 1, 'x'));
  return texts;
}

TEST(OwnedKeyExprArena, KeyExpressionsOutliveTheArenaAndShareAsCopies) {
  const auto texts = arena_texts();
  std::vector<OwnedKeyExpr> made;
  {
    OwnedKeyExprArena arena;
    // Made and dropped while its block is being filled: the block stays for
    // the ones made after it.
    { OwnedKeyExpr dropped = arena.make(ke("dropped/at/once")); }
    for (const auto& t : texts) {
      auto one = arena.try_make(t);
      ASSERT_TRUE(one.ok()) << one.error().to_string();
      made.push_back(*std::move(one));
    }
    made.push_back(arena.make(ke("made/from/a/view")));
  }
  ASSERT_EQ(made.size(), texts.size() + 1);
  EXPECT_EQ(made.back(), ke("made/from/a/view"));
  // Copies share; dropping every other one (across blocks) leaves the rest
  // intact, read after the arena is gone.
  std::vector<OwnedKeyExpr> copies;
  // There are 3001 texts, so the last even index is 3000, the over-long one. Its neighbour
  // made[3001] exists only because of the extra expression made from a view.
  for (size_t i = 0; i < texts.size(); i += 2) {
    copies.push_back(made[i]);
    EXPECT_TRUE(copies.back().shares_buffer_with(made[i]));
    EXPECT_FALSE(made[i].shares_buffer_with(made[i + 1]));
  }
  // Overwriting the even slots leaves `copies` as the sole holder of those texts, next to odd ones
  // that still have their first handle.
  for (size_t i = 0; i < texts.size(); i += 2) made[i] = OwnedKeyExpr::from_keyexpr(ke("replaced"));
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_EQ(copies[i / 2].as_str(), texts[i]);
      EXPECT_EQ(made[i].as_str(), "replaced");
    } else {
      EXPECT_EQ(made[i].as_str(), texts[i]);
    }
  }
  // Moving and assigning between arena-made and plain ones.
  OwnedKeyExpr plain = OwnedKeyExpr::from_keyexpr(ke("plain"));
  plain = made[1];
  EXPECT_TRUE(plain.shares_buffer_with(made[1]));
  // Overwriting made[1] must not disturb `plain`, which took a handle on the old text just before.
  made[1] = std::move(made[3]);
  EXPECT_EQ(made[1].as_str(), texts[3]);
  EXPECT_EQ(plain.as_str(), texts[1]);
}

TEST(OwnedKeyExprArena, RejectsWhatTryFromRejects) {
  OwnedKeyExprArena arena;
  // Each text goes through both constructors and the errors are compared with each other, so the
  // arena can't drift from try_from in message or errno value.
  for (std::string_view text : {"", "/a", "a/", "a//b", "a/**/**", "a*", "a?b", "a#b", "$*$*", "a/*/**/**"}) {
    SCOPED_TRACE(text);
    auto plain = OwnedKeyExpr::try_from(text);
    auto packed = arena.try_make(text);
    ASSERT_FALSE(plain.ok());
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error().message(), plain.error().message());
    EXPECT_EQ(packed.error().errno_value(), plain.error().errno_value());
  }
  // The same arena must still work after a run of refused texts.
  auto fine = arena.try_make("after/the/refusals");
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->as_str(), "after/the/refusals");
}

TEST(OwnedKeyExprArena, CountsAcrossThreadsWhileTheArenaFills) {
  OwnedKeyExprArena arena;
  std::vector<OwnedKeyExpr> first;
  for (int i = 0; i < 2000; ++i) first.push_back(arena.make(ke(fmt::format("first/{}", i))));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread copies the whole vector but visits every fourth key from its own number on:
    // thread 1 takes 1, 5, 9. Different threads thus work at once on texts made one after another.
    threads.emplace_back([t, keys = first] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = static_cast<size_t>(t); i < keys.size(); i += 4) {
          OwnedKeyExpr c = keys[i];
          OwnedKeyExpr d = std::move(c);
          ASSERT_EQ(d.as_str(), fmt::format("first/{}", i));
        }
      }
    });
  }
  // The arena goes on filling (and leaving blocks) while the copies come and go.
  std::vector<OwnedKeyExpr> later;
  for (int i = 0; i < 2000; ++i) later.push_back(arena.make(ke(fmt::format("later/{}", i))));
  // Drops this thread's handles while the others may still be reading; their own copies of the
  // vector keep the texts alive.
  first.clear();
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(later[static_cast<size_t>(i)].as_str(), fmt::format("later/{}", i));
}

}  // namespace
}  // namespace kavex
