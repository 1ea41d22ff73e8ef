// Table-driven tests of validation, canonization, intersection, inclusion,
// prefix stripping and joining.

#include "keyexpr/keyexpr.h"

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "keyexpr/keyexpr_testing.h"

namespace kavex {
namespace {

// The inputs are string literals, so the bytes a returned view points to stay alive for the whole
// test. Two rows hold what a check of single bytes might trip over: multi-byte UTF-8 letters, and
// `*` chunks standing before a `**`, which is the canonical order of the two.
TEST(KeyExprValidation, AcceptsCanonicalTexts) {
  for (std::string_view text : {"a/b/c", "*", "**", "*/**", "a/**/b", "a$*", "a$*b", "$*a", "a$*b$*c",
                                "\xc3\xa9t\xc3\xa9/\xe2\x82\xac", "*/*/**/a/*/**", "a/*/b",
                                "p/k00001/0001234", "a/b/c/d/e/f/g/h/i"}) {
    SCOPED_TRACE(text);
    auto r = keyexpr::try_from(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->as_str().data(), text.data());  // a view of the same text
    EXPECT_EQ(r->as_str(), text);
  }
}

// The plain-key checks read texts a word at a time: a fault in any byte, at
// either side of a word's edge, is still found, and a text without one passes.
TEST(KeyExprValidation, FindsAFaultAtEveryOffsetOfLongerTexts) {
  // A fault is written over existing bytes rather than inserted, so the text keeps its length and
  // the offset alone decides where the fault falls within a word.
  struct Fault {
    std::string_view bytes;  // put over the text at the offset
    int code;
  };
  const Fault faults[] = {{"#", -7}, {"?", -7}, {"$", -8}, {"*", -5}, {"//", -4}};
  // Three is the shortest length with a byte between the first and the last. The two-byte `//` has
  // no legal offset there (1 + 2 < 3 fails) and joins in from length 4. Going up to 26 passes
  // three 8-byte edges and leaves tails of differing lengths after them.
  for (size_t len = 3; len <= 26; ++len) {
    for (const Fault& f : faults) {
      // Offsets that keep the text's first and last bytes: a fault there is
      // a leading or trailing slash, or a lone wildcard next to one.
      for (size_t at = 1; at + f.bytes.size() < len; ++at) {
        // The text is rebuilt for each offset so that it holds exactly one fault. Otherwise an
        // earlier one could be what gets reported.
        std::string text(len, 'a');
        text.replace(at, f.bytes.size(), f.bytes);
        SCOPED_TRACE(text);
        auto r = keyexpr::try_from(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().errno_value().get(), f.code);
        // The plain-key check must refuse the text too: a yes here would contradict the rejection
        // just asserted.
        EXPECT_FALSE(keyexpr::is_plain_ascii(text));
      }
    }
    // Slashes at every other offset are chunks, not faults.
    std::string chunks(len, 'a');
    // The bound at + 1 < len keeps the last byte a letter, since a trailing slash would be
    // invalid. Length 5 gives `a/a/a` and length 4 gives `a/aa`.
    for (size_t at = 1; at + 1 < len; at += 2) chunks[at] = '/';
    EXPECT_TRUE(keyexpr::try_from(chunks).ok()) << chunks;
    EXPECT_TRUE(keyexpr::is_plain_ascii(chunks)) << chunks;
    std::string shifted(len, 'a');
    // Starting at 2 puts slashes on the even offsets, so together with the odd ones above each
    // inner offset is tried as a separator. Length 6 gives `aa/a/a`; length 3 has no room for a
    // slash and stays `aaa`.
    for (size_t at = 2; at + 1 < len; at += 2) shifted[at] = '/';
    EXPECT_TRUE(keyexpr::try_from(shifted).ok()) << shifted;
    EXPECT_TRUE(keyexpr::is_plain_ascii(shifted)) << shifted;
    // A valid key with a non-ASCII letter anywhere is valid, but not plain
    // ASCII, and neither is a wildcard.
    for (size_t at = 0; at + 2 <= len; ++at) {
      std::string text(len, 'a');
      // Two letters make way for one two-byte character, so the length holds. Here the first and
      // last offsets are included, and at some offsets the character's two bytes lie on either
      // side of a word's edge.
      text.replace(at, 2, "\xc3\xa9");
      SCOPED_TRACE(at);
      EXPECT_TRUE(keyexpr::try_from(text).ok());
      EXPECT_FALSE(keyexpr::is_plain_ascii(text));
    }
    // The wildcard chunk is the very last byte of a text of length len, so a check that skipped
    // the tail after the last full word would miss it.
    EXPECT_FALSE(keyexpr::is_plain_ascii(std::string(len - 2, 'a') + "/*"));
  }
  // The empty text has no bad byte to find, so it needs a refusal of its own; validation rejects
  // it with -4.
  EXPECT_FALSE(keyexpr::is_plain_ascii(""));
}

// Some rows hold more than one fault and so pin which is reported: `a#/` has a forbidden `#` and a
// trailing slash, and -4 is expected, not -7. Reordering the checks in the validator can break
// such rows even though the text is still rejected.
TEST(KeyExprValidation, RejectsWithCodeAndExactMessage) {
  struct Case {
    std::string_view text;
    int code;
  };
  const Case cases[] = {
      {"", -4},         {"a//b", -4},       {"/a", -4},      {"a/", -4},    {"a#/", -4},
      {"$*", -1},       {"a/$*/b", -1},     {"**/$*", -1},   {"**/**", -3}, {"**/*", -2},
      {"x$*/**/*", -2}, {"a*", -5},         {"*a", -5},      {"a$**", -5},  {"**a", -5},
      {"a/b**", -5},    {"$*$*", -6},       {"a$*$", -6},    {"a#", -7},    {"a?b", -7},
      {"$a", -8},       {"a$", -8},         {"a/**/**/b", -3}, {"*/**/*", -2},
      // Longer plain texts with one fault each.
      {"p/k00001//0001234", -4}, {"/p/k00001/0001234", -4}, {"p/k00001/0001234/", -4},
      {"p/k00001/0001?234", -7}, {"p/k00001/000123#", -7}, {"p/k00001/0001234$", -8},
      {"p/k00001/0001234*", -5}, {"p/k00001/$*/0001234", -1},
  };
  // Indexed by the negated code: -4 for `a//b` picks messages[4], the one on empty chunks. Codes
  // start at -1, so slot 0 is only padding. A new code needs its message at the matching position.
  const char* messages[] = {
      "",
      "lone `$*`s must be replaced by `*` to reach canon-form",
      "`**/*` must be replaced by `*/**` to reach canon-form",
      "`**/**` must be replaced by `**` to reach canon-form",
      "empty chunks are forbidden, as well as leading and trailing slashes",
      "`*` and `**` may only be preceded an followed by `/`",
      "`$` is not allowed after `$*`",
      "`#` and `?` are forbidden characters",
      "`$` is only allowed in `$*`",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = keyexpr::try_from(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().errno_value().get(), c.code);
    EXPECT_EQ(r.error().message(), fmt::format("Invalid Key Expr `{}`: {}", c.text, messages[-c.code]));
    EXPECT_EQ(r.error().source(), nullptr);
    // Located for the logs (wherever the check lives), the message kept free of it.
    EXPECT_FALSE(r.error().is_bare());
    EXPECT_FALSE(r.error().file().empty());
    EXPECT_GT(r.error().line(), 0u);
    // The owning constructor passes on the error of the same validation, so its message must be
    // identical.
    auto owned = OwnedKeyExpr::try_from(c.text);
    ASSERT_FALSE(owned.ok());
    EXPECT_EQ(owned.error().message(), r.error().message());
  }
}

TEST(KeyExprCanonize, RewritesBothForms) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a/**/**/b", "a/**/b"},   {"**/**/**", "**"},        {"a/**/**", "a/**"},
      {"**/*", "*/**"},          {"**/*/**", "*/**"},       {"a/**/*/b", "a/*/**/b"},
      {"*/**/*", "*/*/**"},      {"**/*/a/**/*", "*/**/a/*/**"}, {"**/$*", "*/**"},
      {"$*/**/$*", "$*/*/**"},   {"a/$*/b", "a/$*/b"},      {"a$*$*b", "a$*b"},
      {"", ""},                  {"a/", "a/"},              {"/a", "/a"},
      {"**/", "**"},             {"/**", "**"},             {"**//a", "/**/a"},
      {"a/**/", "a//**"},        {"a$*$*$*b/**/**/$*$*", "a$*b/*/**"},
      {"a/b/c", "a/b/c"},        {"*/**/a$*b", "*/**/a$*b"}, {"a#/?", "a#/?"},
      {"**/**/x/**/*/*/**/y", "**/x/*/*/**/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string s(c.in);
    // Reserving before the capacity is read gives the string spare room, so an implementation that
    // builds a new string and assigns it over this one would likely show up as a changed capacity.
    s.reserve(64);
    const size_t capacity = s.capacity();
    canonize(s);
    EXPECT_EQ(s, c.out);
    EXPECT_EQ(s.capacity(), capacity);

    std::string buf(c.in);
    std::span<char> view(buf.data(), buf.size());
    // The span is passed by reference and is shortened in place, while buf keeps its old size. The
    // result must therefore be read through view, not buf.
    canonize(view);
    EXPECT_EQ(view.data(), buf.data());
    EXPECT_EQ(std::string_view(view.data(), view.size()), c.out);

    std::string again(c.out);
    canonize(again);
    EXPECT_EQ(again, c.out) << "canonization is idempotent";
  }
}

// A pair intersects when at least one key matches both sides. `$*ab$*` and `b$*a` share `baba`.
// `a$*a` and `a` share nothing, because the head and the tail cannot be the same letter, while
// `aa` matches with an empty `$*`.
TEST(KeyExprIntersect, PairsFromTheEdges) {
  struct Case {
    std::string_view l, r;
    bool expect;
  };
  const Case cases[] = {
      {"a/b", "a/b", true},          {"a/b", "a/c", false},        {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},       {"*", "a/b", false},          {"a/*/c", "a/b", false},
      {"a/**", "a", true},           {"a/**", "a/b/c", true},      {"**", "x/y", true},
      {"a/**/c", "a/b/**", true},    {"a/**/c", "a/c", true},      {"**/c", "a/b", false},
      {"a/b", "**/b", true},         {"*/b", "a/*", true},         {"a/*", "*/b/c", false},
      {"*/**", "a", true},           {"a/**/b/**/c", "a/b/c", true}, {"a/**/b/**/c", "a/c", false},
      {"**/b/**", "a/c/d", false},   {"a$*", "ab", true},          {"a$*", "b", false},
      {"a$*", "$*b", true},          {"a$*b", "$*c", false},       {"$*a$*", "b", false},
      {"a$*c", "ab$*", true},        {"a$*b$*c", "abc", true},     {"a$*b$*c", "ac", false},
      {"a$*", "*", true},            {"a$*/b", "**", true},        {"x/a$*/b", "x/$*c/b", true},
      {"*/**", "**/a", true},        {"*/*/**", "a", false},       {"**/a/**", "**/b/**", true},
      {"a/**/b", "a/**/c", false},   {"a/**", "b/**", false},      {"**/a", "**/b", false},
      {"a/b$*", "a/b", true},        {"a/b$*/c", "a/$*x/d", false}, {"$*ab$*", "b$*a", true},
      {"a$*a", "a", false},          {"a$*a", "aa", true},         {"a$*a", "a$*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.l, c.r));
    EXPECT_EQ(ke(c.l).intersects(ke(c.r)), c.expect);
    EXPECT_EQ(ke(c.r).intersects(ke(c.l)), c.expect) << "symmetry";
    // The explicit intersector must agree with the member function on the same pairs.
    EXPECT_EQ(ClassicalIntersector().intersect(ke(c.l), ke(c.r)), c.expect);
  }
}

// These calls take bare chunks, without validation or splitting at `/`. With `$*` on both sides
// only the literal ends matter: `xy$*` and `x$*z` meet in `xyz`, while `xy$*` and `xz$*` already
// differ at the second character.
TEST(KeyExprIntersect, StarDslChunks) {
  struct Case {
    std::string_view a, b;
    bool expect;
  };
  const Case cases[] = {
      {"a$*", "ab", true},   {"a$*", "b", false},     {"a$*", "$*b", true},    {"a$*b", "$*c", false},
      {"$*a$*", "b", false}, {"a$*c", "ab$*", true},  {"a$*b$*c", "abc", true}, {"a$*b$*c", "ac", false},
      {"ab", "ab", true},    {"ab", "ac", false},     {"$*x$*", "$*y$*", true}, {"x$*y", "xy", true},
      {"x$*y", "x", false},  {"xy$*", "x$*z", true},  {"xy$*", "xz$*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    EXPECT_EQ(star_dsl_intersect(c.a, c.b), c.expect);
    EXPECT_EQ(star_dsl_intersect(c.b, c.a), c.expect);
  }
}

TEST(KeyExprIncludes, PairsFromTheEdges) {
  struct Case {
    std::string_view l, r;
    bool expect;
  };
  const Case cases[] = {
      {"a/**", "a/b/c", true},      {"a/**", "a", true},          {"**", "a/*/b$*/**", true},
      {"a/*", "a/b", true},         {"a/b", "a/*", false},        {"a/b", "a/b/c", false},
      {"*", "**", false},           {"a/*", "a/**", false},       {"**/a", "**/b/a", true},
      {"**/b", "a/b", true},        {"**/b", "a/c", false},       {"a$*", "ab", true},
      {"a$*", "a$*b", true},        {"a$*b", "a$*", false},       {"ab$*", "a$*", false},
      {"$*a", "b$*a", true},        {"*", "a$*", true},           {"$*b$*", "$*b", true},
      {"a$*b$*c", "axbyc", true},   {"a$*b$*c", "ac", false},     {"a$*b$*c$*d", "axbycd", true},
      {"a$*b$*c$*d", "axcybd", false}, {"a/b", "a/b", true},      {"a/**/b", "a/**/b", true},
      {"a/*/**", "a/*/*/**", true},
      // Cautious answers: every key of the right matches the left, but a right
      // `**` chunk is included only by a left `**` chunk.
      {"*/**", "**/a", false},       {"a/*/**", "a/**/b", false}, {"**/a/**", "a", true},       {"a/**", "b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} includes {}", c.l, c.r));
    EXPECT_EQ(ke(c.l).includes(ke(c.r)), c.expect);
    // The free function takes raw texts and must give the same answer as the member on validated
    // ones.
    EXPECT_EQ(includes(c.l, c.r), c.expect);
  }
}

// The literal head and tail may not overlap: `ab$*ba` needs at least four characters, so `aba`
// fails although it starts with `ab` and ends with `ba`. Pieces between `$*`s must also come in
// order, which is why `ayx` fails against `$*x$*y$*`.
TEST(KeyExprIncludes, ChunkInclusion) {
  struct Case {
    std::string_view l, r;
    bool expect;
  };
  const Case cases[] = {
      {"*", "x", true},         {"*", "x$*", true},       {"ab", "ab", true},       {"ab", "a$*", false},
      {"a$*", "a", true},       {"a$*b", "ab", true},     {"a$*b", "a", false},     {"ab$*ba", "aba", false},
      {"$*x$*y$*", "axbyc", true}, {"$*x$*y$*", "ayx", false}, {"$*x$*", "$*x$*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} includes {}", c.l, c.r));
    EXPECT_EQ(chunk_includes(c.l, c.r), c.expect);
  }
}

// Collects the remainders as strings of their own, so they can be compared with a literal list.
// The bounds checks compare addresses with e, which works because the expression is a view of e
// itself.
std::vector<std::string> strip(std::string_view e, std::string_view prefix) {
  std::vector<std::string> out;
  keyexpr expr = ke(e);
  for (keyexpr rem : expr.strip_prefix(ke(prefix))) {
    // Every remainder views the stripped text.
    EXPECT_GE(rem.as_str().data(), e.data());
    EXPECT_LE(rem.as_str().data() + rem.size(), e.data() + e.size());
    EXPECT_TRUE(keyexpr::try_from(rem.as_str()).ok()) << rem.as_str();
    out.emplace_back(rem.as_str());
  }
  return out;
}

TEST(KeyExprStripPrefix, ListsInOrder) {
  struct Case {
    std::string_view e, prefix;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"demo/example/a", "demo/example", {"a"}},
      {"demo/example/a/b", "demo/example", {"a/b"}},
      {"demo/example", "demo/example", {}},
      {"other/a", "demo/example", {}},
      {"a", "a", {}},
      {"demo/**", "demo/example", {"**"}},
      {"demo/example/**", "demo/example", {"**"}},
      {"**", "a", {"**"}},
      {"demo/*/a", "demo/example", {"a"}},
      {"**/a", "demo/example", {"**/a"}},
      {"demo/**/a", "demo/example", {"**/a"}},
      {"a/**/b", "a", {"**/b"}},
      {"demo/example/a/b", "demo/**", {"b", "a/b", "example/a/b"}},
      {"a/b/c", "**", {"c", "b/c"}},
      {"a$*/b/c", "ab", {"b/c"}},
      {"x/**/y/**", "x/q", {"**/y/**"}},
      {"**/a/*/a/**", "b/a", {"*/a/**", "**/a/*/a/**"}},
      // Later remainders that include earlier ones replace them.
      {"a/*/b", "**", {"b", "*/b"}},
      {"x/y/*", "x/**", {"*", "y/*"}},
      {"*/*/*", "**", {"*", "*/*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} stripped of {}", c.e, c.prefix));
    EXPECT_EQ(strip(c.e, c.prefix), c.expect);
  }
}

TEST(KeyExprJoin, CanonizesAndValidates) {
  struct Case {
    std::string_view l, r, out;
  };
  const Case cases[] = {
      {"a/b", "c", "a/b/c"},   {"a/b", "c/d/**", "a/b/c/d/**"}, {"a/**", "**/c", "a/**/c"},
      {"a/**", "*/c", "a/*/**/c"}, {"a", "**/**", "a/**"},       {"**", "*", "*/**"},
      {"a", "b$*$*c", "a/b$*c"}, {"**", "", "**"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} + {}", c.l, c.r));
    auto joined = ke(c.l).join(c.r);
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    EXPECT_EQ(joined->as_str(), c.out);
  }
}

TEST(KeyExprJoin, RejectsWithTheCanonizedText) {
  struct Case {
    std::string_view l, r, text;
    int code;
  };
  const Case cases[] = {
      {"a", "", "a/", -4},  {"a/**", "", "a//**", -4}, {"a", "/b", "a//b", -4},
      {"a", "b/", "a/b/", -4}, {"a", "$*", "a/$*", -1},   {"a", "#", "a/#", -7},
      {"a", "b?", "a/b?", -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} + {}", c.l, c.r));
    auto joined = ke(c.l).join(c.r);
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error().errno_value().get(), c.code);
    // Only the start of the message is compared, up to the quoted text; the code above already
    // tells which reason follows.
    EXPECT_TRUE(joined.error().message().starts_with(fmt::format("Invalid Key Expr `{}`: ", c.text)))
        << joined.error().message();
  }
}

}  // namespace
}  // namespace kavex
