// Differential tests: intersection and inclusion against a brute-force
// matcher over enumerated keys, the bounded searches against their
// fallbacks, and adversarial inputs (very long, many `**`, long `$*` chains).

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "keyexpr/keyexpr.h"
#include "keyexpr/keyexpr_internal.h"

namespace kavex {
namespace {

namespace ki = keyexpr_internal;

// --- The reference: match one key against one expression by brute force. ---

bool ref_chunk_matches(std::string_view key, std::string_view pat) {
  if (pat.empty()) return key.empty();
  if (pat.starts_with("$*")) {
    for (size_t take = 0; take <= key.size(); ++take) {
      if (ref_chunk_matches(key.substr(take), pat.substr(2))) return true;
    }
    return false;
  }
  return !key.empty() && key[0] == pat[0] && ref_chunk_matches(key.substr(1), pat.substr(1));
}

bool ref_matches(const std::vector<std::string>& key, size_t k, const std::vector<std::string>& ex, size_t e) {
  if (e == ex.size()) return k == key.size();
  if (ex[e] == "**") {
    for (size_t take = k; take <= key.size(); ++take) {
      if (ref_matches(key, take, ex, e + 1)) return true;
    }
    return false;
  }
  if (k == key.size()) return false;
  bool chunk = ex[e] == "*" || ref_chunk_matches(key[k], ex[e]);
  return chunk && ref_matches(key, k + 1, ex, e + 1);
}

std::vector<std::string> chunks_of(std::string_view s) {
  std::vector<std::string> out;
  for (auto c : ki::split_chunks(s)) out.emplace_back(c);
  return out;
}

// Every valid canonical expression of 1..max_chunks chunks over `alphabet`.
std::vector<std::string> all_expressions(const std::vector<std::string>& alphabet, size_t max_chunks) {
  std::vector<std::string> out;
  std::vector<std::string> layer = {""};
  for (size_t n = 1; n <= max_chunks; ++n) {
    std::vector<std::string> grown;
    for (const auto& prefix : layer) {
      for (const auto& c : alphabet) grown.push_back(prefix.empty() ? c : prefix + "/" + c);
    }
    for (const auto& e : grown) {
      if (keyexpr::try_from(e).ok()) out.push_back(e);
    }
    layer = std::move(grown);
  }
  return out;
}

std::vector<std::vector<std::string>> all_keys(const std::vector<std::string>& alphabet, size_t max_chunks) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::vector<std::string>> layer = {{}};
  for (size_t n = 1; n <= max_chunks; ++n) {
    std::vector<std::vector<std::string>> grown;
    for (const auto& prefix : layer) {
      for (const auto& c : alphabet) {
        grown.push_back(prefix);
        grown.back().push_back(c);
      }
    }
    out.insert(out.end(), grown.begin(), grown.end());
    layer = std::move(grown);
  }
  return out;
}

using Bits = std::vector<uint64_t>;

// Which keys of all_keys(alphabet, max_chunks) the expression `ex` matches,
// as bits in that order, with the brute-force matcher's answers: each chunk
// pattern is matched against each key chunk once (ref_chunk_matches), and the
// keys are walked as a tree, each key one step from its prefix, carrying the
// set of positions in `ex` reached so far (a `**` stays or steps on). So the
// cost is one small step per key instead of a matching per key.
// REQUIRES: `ex` has at most 7 chunks.
Bits matching_keys(const std::vector<std::string>& ex, const std::vector<std::string>& alphabet, size_t max_chunks) {
  const size_t m = ex.size();
  const size_t base = alphabet.size();
  uint8_t double_stars = 0;                      // bit e: ex[e] is `**`
  std::vector<uint8_t> takes(base, 0);           // bit e: ex[e] matches that key chunk
  for (size_t e = 0; e < m; ++e) {
    if (ex[e] == "**") double_stars |= uint8_t(1u << e);
    for (size_t c = 0; c < base; ++c) {
      if (ex[e] == "*" || ref_chunk_matches(alphabet[c], ex[e])) takes[c] |= uint8_t(1u << e);
    }
  }
  // A `**` may stand for no chunk: the positions after it are reached too.
  const auto closure = [&](uint8_t set) {
    for (size_t e = 0; e < m; ++e) {
      if (set & double_stars & (1u << e)) set |= uint8_t(1u << (e + 1));
    }
    return set;
  };
  const auto step = [&](uint8_t set, size_t c) {
    const uint8_t stays = set & double_stars;
    const uint8_t steps = uint8_t((set & ~double_stars & takes[c]) << 1);
    return closure(stays | steps);
  };
  // Keys of n chunks follow those of fewer; key `index` of layer n is the
  // key `index / base` of layer n - 1 followed by chunk `index % base` (as
  // all_keys lists them).
  Bits bits;
  std::vector<uint8_t> previous = {closure(1)};  // the empty key
  size_t offset = 0;
  for (size_t n = 1; n <= max_chunks; ++n) {
    std::vector<uint8_t> layer(previous.size() * base);
    for (size_t index = 0; index < layer.size(); ++index) {
      layer[index] = step(previous[index / base], index % base);
      const size_t k = offset + index;
      if (k / 64 >= bits.size()) bits.resize(k / 64 + 1, 0);
      if (layer[index] >> m & 1) bits[k / 64] |= uint64_t{1} << (k % 64);
    }
    offset += layer.size();
    previous = std::move(layer);
  }
  return bits;
}

// Two expressions of at most 3 chunks that share a key share one of at most
// 6 chunks (each chunk of a shortest common key is taken by a non-`**` chunk
// of one side), and every two chunk patterns of the alphabet that meet share
// one of the key chunks below.
//
// The pairs are split into kExhaustiveShards tests by their left expression
// (its index modulo the shard count), so that each test, the table built
// once per test process included, stays well inside its time under the
// sanitizers on a busy machine.
constexpr int kExhaustiveShards = 4;

class ExhaustiveSmall : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    exprs_ = new std::vector<std::string>(
        all_expressions({"a", "b", "ab", "*", "**", "a$*", "$*b", "a$*b", "$*a$*"}, 3));
    const std::vector<std::string> key_chunks = {"a", "b", "ab", "ba", "c"};
    const auto keys = all_keys(key_chunks, 6);
    matches_ = new std::vector<Bits>();
    for (size_t i = 0; i < exprs_->size(); ++i) {
      auto ec = chunks_of((*exprs_)[i]);
      Bits bits = matching_keys(ec, key_chunks, 6);
      // The walk agrees with the brute-force matcher, on a spread of keys
      // that differs from one expression to the next.
      for (size_t k = i % 61; k < keys.size(); k += 61) {
        const bool walked = (bits[k / 64] >> (k % 64)) & 1;
        if (walked != ref_matches(keys[k], 0, ec, 0)) {
          ADD_FAILURE() << (*exprs_)[i] << " on key " << k << ": walk differs";
        }
      }
      matches_->push_back(std::move(bits));
    }
  }
  static void TearDownTestSuite() {
    delete exprs_;
    delete matches_;
  }
  static std::vector<std::string>* exprs_;
  static std::vector<Bits>* matches_;
};
std::vector<std::string>* ExhaustiveSmall::exprs_ = nullptr;
std::vector<Bits>* ExhaustiveSmall::matches_ = nullptr;

TEST_P(ExhaustiveSmall, IntersectsIffSomeKeyMatchesBoth) {
  const auto& ex = *exprs_;
  ASSERT_GT(ex.size(), 300u);
  size_t meeting = 0;
  size_t pairs = 0;
  for (size_t i = static_cast<size_t>(GetParam()); i < ex.size(); i += kExhaustiveShards) {
    pairs += ex.size();
    for (size_t j = 0; j < ex.size(); ++j) {
      const Bits& a = (*matches_)[i];
      const Bits& b = (*matches_)[j];
      bool expect = false;
      for (size_t w = 0; w < a.size() && !expect; ++w) expect = (a[w] & b[w]) != 0;
      meeting += expect;
      keyexpr l = keyexpr::from_str_unchecked(ex[i]);
      keyexpr r = keyexpr::from_str_unchecked(ex[j]);
      bool got = l.intersects(r);
      if (got != expect) ADD_FAILURE() << ex[i] << " vs " << ex[j] << ": got " << got;
      if (got != r.intersects(l)) ADD_FAILURE() << ex[i] << " vs " << ex[j] << ": not symmetric";
      // The fallback answers exactly as the bounded search.
      if (ki::it_intersect_rows<true>(ex[i], ex[j]) != expect) {
        ADD_FAILURE() << ex[i] << " vs " << ex[j] << ": rows disagree";
      }
      int none = 0;
      ki::Tri forced = ki::it_intersect_bounded<true>(ex[i], ex[j], none);
      if (forced != ki::Tri::kUnknown && (forced == ki::Tri::kTrue) != expect) {
        ADD_FAILURE() << ex[i] << " vs " << ex[j] << ": zero-budget search wrong";
      }
    }
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(meeting, pairs / 10);
  EXPECT_LT(meeting, pairs * 9 / 10);
}

TEST_P(ExhaustiveSmall, IncludesOnlyWhereEveryKeyOfTheRightMatchesTheLeft) {
  const auto& ex = *exprs_;
  size_t included = 0;
  size_t lefts = 0;
  for (size_t i = static_cast<size_t>(GetParam()); i < ex.size(); i += kExhaustiveShards) {
    ++lefts;
    for (size_t j = 0; j < ex.size(); ++j) {
      bool got = includes(ex[i], ex[j]);
      const Bits& l = (*matches_)[i];
      const Bits& r = (*matches_)[j];
      if (got) {
        ++included;
        for (size_t w = 0; w < l.size(); ++w) {
          if ((r[w] & ~l[w]) != 0) {
            ADD_FAILURE() << ex[i] << " said to include " << ex[j];
            break;
          }
        }
      }
      if (!ki::is_double_star(ex[i]) && ex[i] != ex[j]) {
        int big = 1 << 20;
        bool plain = ki::ltr_includes_bounded(ex[i], ex[j], big) == ki::Tri::kTrue;
        if (plain != got) ADD_FAILURE() << ex[i] << " includes " << ex[j] << ": bounded search differs";
        if (ki::ltr_includes_rows(ex[i], ex[j]) != got) {
          ADD_FAILURE() << ex[i] << " includes " << ex[j] << ": rows disagree";
        }
      }
    }
  }
  EXPECT_GT(included, lefts * 2);
}

INSTANTIATE_TEST_SUITE_P(Shards, ExhaustiveSmall, ::testing::Range(0, kExhaustiveShards));

// --- Random longer inputs: fast searches against fallbacks. ---

std::string random_chunk_pattern(std::mt19937& rng) {
  static const char* pieces[] = {"a", "b", "ab", "ba", "aa"};
  std::uniform_int_distribution<int> count(0, 4);
  std::uniform_int_distribution<int> pick(0, 4);
  std::uniform_int_distribution<int> coin(0, 1);
  std::string out;
  bool wild_front = coin(rng);
  if (wild_front) out += "$*";
  int n = count(rng);
  for (int i = 0; i < n; ++i) {
    out += pieces[pick(rng)];
    if (i + 1 < n || coin(rng)) out += "$*";
  }
  if (out.empty() || out == "$*") out = "a";
  return out;
}

TEST(StarDslIntersect, ClosedFormAgreesWithTheSearch) {
  std::mt19937 rng(7);
  int meeting = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string a = random_chunk_pattern(rng);
    std::string b = random_chunk_pattern(rng);
    ASSERT_TRUE(keyexpr::try_from(a).ok()) << a;
    ASSERT_TRUE(keyexpr::try_from(b).ok()) << b;
    int big = 1 << 30;
    bool plain = ki::star_dsl_intersect_bounded(a, b, big) == ki::Tri::kTrue;
    ASSERT_EQ(ki::star_dsl_intersect_closed(a, b), plain) << a << " vs " << b;
    ASSERT_EQ(star_dsl_intersect(b, a), plain) << a << " vs " << b;
    meeting += plain;
  }
  EXPECT_GT(meeting, 2000);
  EXPECT_LT(meeting, 18000);
}

// A random expression whose chunks are `*`, `**`, short literals or chunk
// patterns with several `$*`.
std::string random_expression_with_patterns(std::mt19937& rng) {
  static const char* literals[] = {"a", "b", "ab", "ba", "aab", "bab"};
  std::uniform_int_distribution<int> count(1, 4);
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<int> pick(0, 5);
  while (true) {
    std::string e;
    int n = count(rng);
    for (int i = 0; i < n; ++i) {
      if (i) e += '/';
      int k = kind(rng);
      if (k == 0) {
        e += "*";
      } else if (k == 1) {
        e += "**";
      } else if (k <= 3) {
        e += literals[pick(rng)];
      } else {
        e += random_chunk_pattern(rng);
      }
    }
    canonize(e);
    if (keyexpr::try_from(e).ok()) return e;
  }
}

TEST(Intersect, KeyAgainstExpressionAgreesWithTheReference) {
  std::vector<std::string> chunk_texts;
  for (size_t len = 1; len <= 3; ++len) {
    for (unsigned bits = 0; bits < (1u << len); ++bits) {
      std::string c;
      for (size_t i = 0; i < len; ++i) c += (bits >> i) & 1 ? 'b' : 'a';
      chunk_texts.push_back(c);
    }
  }
  const auto keys = all_keys(chunk_texts, 3);
  std::mt19937 rng(13);
  size_t matched = 0;
  size_t tried = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string e = random_expression_with_patterns(rng);
    const auto ex = chunks_of(e);
    for (const auto& key : keys) {
      std::string k = key[0];
      for (size_t i = 1; i < key.size(); ++i) k += "/" + key[i];
      const bool expect = ref_matches(key, 0, ex, 0);
      const keyexpr ke_k = keyexpr::from_str_unchecked(k);
      const keyexpr ke_e = keyexpr::from_str_unchecked(e);
      ASSERT_EQ(ke_k.intersects(ke_e), expect) << k << " vs " << e;
      ASSERT_EQ(ke_e.intersects(ke_k), expect) << e << " vs " << k;
      matched += expect;
      ++tried;
    }
  }
  EXPECT_GT(matched, tried / 50);
  EXPECT_LT(matched, tried / 2);
}

TEST(Intersect, LiteralPrefixesOfEveryLengthPartWhereTheTextsDiffer) {
  // The common prefix is compared by words: texts that differ at every
  // position, or hold a wildcard there, of lengths around the word sizes.
  for (size_t len = 1; len <= 40; ++len) {
    std::string base;
    for (size_t i = 0; i < len; ++i) base += (i % 5 == 4 && i + 1 < len) ? '/' : static_cast<char>('a' + i % 5);
    const keyexpr b = keyexpr::from_str_unchecked(base);
    EXPECT_TRUE(b.intersects(b)) << base;
    for (size_t at = 0; at < len; ++at) {
      if (base[at] == '/') continue;
      std::string other = base;
      other[at] = 'z';
      EXPECT_FALSE(b.intersects(keyexpr::from_str_unchecked(other))) << base << " vs " << other;
      // The chunk holding `at` widened by `$*` at that place still meets the
      // base (a lone `$*` chunk is not valid).
      const bool lone = (at == 0 || base[at - 1] == '/') && (at + 1 == len || base[at + 1] == '/');
      if (lone) continue;
      std::string wild = base.substr(0, at) + "$*" + base.substr(at + 1);
      ASSERT_TRUE(keyexpr::try_from(wild).ok()) << wild;
      EXPECT_TRUE(b.intersects(keyexpr::from_str_unchecked(wild))) << base << " vs " << wild;
      EXPECT_TRUE(keyexpr::from_str_unchecked(wild).intersects(b)) << wild << " vs " << base;
      // A foreign byte anywhere but the `$*` parts them again.
      for (size_t pos = 0; pos < wild.size(); ++pos) {
        if (pos == at || pos == at + 1 || wild[pos] == '/') continue;
        std::string wrong = wild;
        wrong[pos] = 'z';
        EXPECT_FALSE(b.intersects(keyexpr::from_str_unchecked(wrong))) << base << " vs " << wrong;
      }
    }
    std::string shorter = base.substr(0, len - 1);
    if (!shorter.empty() && shorter.back() != '/') {
      EXPECT_FALSE(b.intersects(keyexpr::from_str_unchecked(shorter))) << base << " vs " << shorter;
    }
  }
}

std::string random_expression(std::mt19937& rng, int max_chunks) {
  static const char* alphabet[] = {"a", "b", "ab", "*", "**", "a$*", "$*b", "a$*b", "x"};
  std::uniform_int_distribution<int> count(1, max_chunks);
  std::uniform_int_distribution<int> pick(0, 8);
  while (true) {
    std::string e;
    int n = count(rng);
    for (int i = 0; i < n; ++i) {
      if (i) e += '/';
      e += alphabet[pick(rng)];
    }
    canonize(e);
    if (keyexpr::try_from(e).ok()) return e;
  }
}

TEST(Intersect, BoundedSearchAgreesWithRowsOnLongerExpressions) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string l = random_expression(rng, 12);
    std::string r = random_expression(rng, 12);
    int big = 1 << 30;
    ki::Tri plain = ki::it_intersect_bounded<true>(l, r, big);
    ASSERT_NE(plain, ki::Tri::kUnknown);
    ASSERT_EQ(ki::it_intersect_rows<true>(l, r), plain == ki::Tri::kTrue) << l << " vs " << r;
    ASSERT_EQ(intersect(r, l), plain == ki::Tri::kTrue) << l << " vs " << r;
    big = 1 << 30;
    ki::Tri inc = ki::ltr_includes_bounded(l, r, big);
    ASSERT_EQ(ki::ltr_includes_rows(l, r), inc == ki::Tri::kTrue) << l << " includes " << r;
  }
}

TEST(StripPrefix, OneWalkOverHeadsAgreesWithOneSearchPerHead) {
  std::mt19937 rng(5);
  for (int round = 0; round < 5000; ++round) {
    std::string e = random_expression(rng, 24);
    std::string p = random_expression(rng, 4);
    std::vector<bool> walk = ki::heads_intersecting(e, p);
    size_t k = 0;
    for (size_t i = 0; i <= e.size(); ++i) {
      if (i == e.size() || e[i] == '/') {
        ++k;
        ASSERT_EQ(walk[k], intersect(std::string_view(e).substr(0, i), p))
            << "head " << e.substr(0, i) << " of " << e << " vs " << p;
      }
    }
  }
}

// The list strip_prefix gives, built by the plain steps with one
// intersection test per head.
std::vector<std::string> reference_strip(std::string_view e, std::string_view p) {
  std::vector<std::string> list;
  std::vector<size_t> cuts;
  if (e == "**" || e.ends_with("/**")) cuts.push_back(e.size());
  for (size_t i = e.size(); i-- > 0;) {
    if (e[i] == '/') cuts.push_back(i);
  }
  for (size_t cut : cuts) {
    std::string_view head = e.substr(0, cut);
    if (!intersect(head, p)) continue;
    bool head_double = head == "**" || head.ends_with("/**");
    std::string rem(head_double ? e.substr(cut - 2) : (cut == e.size() ? "" : e.substr(cut + 1)));
    if (rem.empty()) continue;
    if (rem == "**") return {"**"};
    bool skip = false;
    for (size_t i = list.size(); i-- > 0;) {
      if (includes(list[i], rem)) {
        skip = true;
        break;
      }
      if (includes(rem, list[i])) {
        list[i] = list.back();
        list.pop_back();
      }
    }
    if (!skip) list.push_back(rem);
  }
  return list;
}

TEST(StripPrefix, AgreesWithThePlainStepsOnLongExpressions) {
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string e = random_expression(rng, 30);
    std::string p = random_expression(rng, 3);
    std::vector<std::string> got;
    for (keyexpr rem : keyexpr::from_str_unchecked(e).strip_prefix(keyexpr::from_str_unchecked(p))) {
      got.emplace_back(rem.as_str());
    }
    ASSERT_EQ(got, reference_strip(e, p)) << e << " stripped of " << p;
  }
}

TEST(StripPrefix, SuffixTableAgreesWithIncludesOnEverySuffixPair) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const std::string e = random_expression(rng, 20);
    const std::vector<std::string_view> chunks = ki::split_chunks(e);
    const size_t n = chunks.size();
    ki::SuffixInclusion table(chunks);
    for (size_t a = n; a-- > 0;) {
      table.extend_to(a);
      ASSERT_EQ(table.low(), a);
      const std::string_view sa(chunks[a].data(), e.data() + e.size() - chunks[a].data());
      for (size_t b = a; b < n; ++b) {
        const std::string_view sb(chunks[b].data(), e.data() + e.size() - chunks[b].data());
        ASSERT_EQ(table.includes(a, b), includes(sa, sb)) << sa << " includes " << sb;
        ASSERT_EQ(table.includes(b, a), includes(sb, sa)) << sb << " includes " << sa;
      }
    }
  }
}

TEST(StripPrefix, AgreesWithThePlainStepsWhenManyHeadsMeet) {
  // Prefixes that many heads meet: long lists of remainders, many of them
  // holding `**`, whose inclusions go over to the suffix table.
  const char* prefixes[] = {"**", "**/a", "a/**", "*/**", "**/a$*", "*/*"};
  std::mt19937 rng(9);
  for (int round = 0; round < 3000; ++round) {
    std::string e = random_expression(rng, 40);
    if (std::count(e.begin(), e.end(), '/') < 16) continue;
    for (std::string_view p : prefixes) {
      std::vector<std::string> got;
      for (keyexpr rem : keyexpr::from_str_unchecked(e).strip_prefix(keyexpr::from_str_unchecked(p))) {
        got.emplace_back(rem.as_str());
      }
      ASSERT_EQ(got, reference_strip(e, p)) << e << " stripped of " << p;
    }
  }
}

// --- Adversarial inputs. ---

std::string repeat(std::string_view unit, size_t times, std::string_view sep = "/") {
  std::string out;
  for (size_t i = 0; i < times; ++i) {
    if (i) out += sep;
    out += unit;
  }
  return out;
}

TEST(Adversarial, HundredThousandChunks) {
  const std::string key = repeat("a", 100000);
  const std::string stars = repeat("*", 100000);
  ASSERT_TRUE(keyexpr::try_from(key).ok());
  ASSERT_TRUE(keyexpr::try_from(stars).ok());
  std::string copy = key;
  canonize(copy);
  EXPECT_EQ(copy, key);
  keyexpr k = keyexpr::from_str_unchecked(key);
  auto ke = [](std::string_view s) { return keyexpr::from_str_unchecked(s); };
  EXPECT_TRUE(k.intersects(ke("**/a")));
  EXPECT_FALSE(k.intersects(ke("**/b")));
  EXPECT_TRUE(k.intersects(ke("a/**")));
  EXPECT_FALSE(k.intersects(ke("a/*/b/**")));
  EXPECT_TRUE(k.intersects(ke(stars)));
  EXPECT_FALSE(k.intersects(ke(stars + "/*")));
  EXPECT_TRUE(ke("**/a").includes(k));
  EXPECT_FALSE(ke("**/b").includes(k));
  EXPECT_TRUE(ke(stars).includes(k));
  EXPECT_FALSE(k.includes(ke(stars)));

  // Every other chunk a `**`: deep branching on the left. (Against a long
  // key the work grows with the product of the lengths, so that key is kept
  // at 2000 chunks here.)
  const std::string forest = repeat("**/a", 50000) + "/b";
  ASSERT_TRUE(keyexpr::try_from(forest).ok());
  EXPECT_FALSE(ke(forest).intersects(ke("a/a/a/c")));
  EXPECT_FALSE(ke(forest).intersects(ke(repeat("a", 2000) + "/b")));
  EXPECT_TRUE(ke(forest).intersects(ke(repeat("a", 2000) + "/**/b")));
  EXPECT_TRUE(ke("**/b").includes(ke(forest)));  // the left `**` takes the right's `**` too
  EXPECT_FALSE(ke("**/c").includes(ke(forest)));
  EXPECT_FALSE(ke(forest).includes(ke("a/a/a/c")));
  const std::string short_forest = repeat("**/a", 1000) + "/b";
  EXPECT_TRUE(ke(short_forest).intersects(ke(repeat("a", 1000) + "/b")));
  EXPECT_FALSE(ke(short_forest).intersects(ke(repeat("a", 999) + "/b")));

  std::vector<keyexpr> rems = k.strip_prefix(ke("a/a"));
  ASSERT_EQ(rems.size(), 1u);
  EXPECT_EQ(rems[0].size(), key.size() - 4);
  rems = ke("**/" + key).strip_prefix(ke("demo/example"));
  ASSERT_EQ(rems.size(), 1u);
  EXPECT_EQ(rems[0].size(), key.size() + 3);
  // The head `**` meets the prefix; its remainder starts at that `**`.
  rems = ke(forest).strip_prefix(ke("demo/example"));
  ASSERT_EQ(rems.size(), 1u);
  EXPECT_EQ(rems[0].as_str().data(), forest.data());
  EXPECT_EQ(rems[0].size(), forest.size());

  auto joined = k.join(key);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->as_str().size(), 2 * key.size() + 1);
}

TEST(Adversarial, ManyDoubleStarsAgainstChunksWithoutMatch) {
  // 40 `**` between `a` chunks against 40 `a`: the plain search tries every
  // way to share the `a` among the `**`, none of which ends on `c`.
  const std::string many = repeat("**/a", 40) + "/**/c";
  const std::string forty = repeat("a", 40);
  auto ke = [](std::string_view s) { return keyexpr::from_str_unchecked(s); };
  ASSERT_TRUE(keyexpr::try_from(many).ok());
  EXPECT_FALSE(ke(many).intersects(ke(forty)));
  EXPECT_FALSE(ke(forty).intersects(ke(many)));
  EXPECT_TRUE(ke(many).intersects(ke(forty + "/c")));
  EXPECT_FALSE(ke(many).includes(ke(forty)));
  EXPECT_TRUE(ke(many).includes(ke(forty + "/c")));
  EXPECT_FALSE(ke(many).includes(ke(repeat("a", 39) + "/c")));

  // Both sides full of `**`.
  const std::string left = repeat("**/a", 2000) + "/**/b";
  const std::string right = repeat("**/a", 2000) + "/**/c";
  EXPECT_FALSE(ke(left).intersects(ke(right)));
  EXPECT_TRUE(ke(left).intersects(ke(right + "/**")));
  EXPECT_FALSE(ke(left).includes(ke(right)));
  auto rems = ke(left).strip_prefix(ke(repeat("a", 30)));
  EXPECT_FALSE(rems.empty());
  for (keyexpr r : rems) EXPECT_TRUE(r.as_str().starts_with("**/")) << r.as_str();
}

TEST(Adversarial, StripPrefixOfLongKeysByWildcardHeads) {
  auto ke = [](std::string_view s) { return keyexpr::from_str_unchecked(s); };
  // A key whose every head meets `**/a`: one remainder per head, none
  // including another.
  const std::string key = repeat("a", 5001);
  std::vector<keyexpr> rems = ke(key).strip_prefix(ke("**/a"));
  ASSERT_EQ(rems.size(), 5000u);
  for (size_t i = 0; i < rems.size(); ++i) {
    ASSERT_EQ(rems[i].size(), 2 * i + 1);  // the last i + 1 chunks
    ASSERT_EQ(rems[i].as_str().data() + rems[i].size(), key.data() + key.size());
  }
  // The same behind a `**`: the heads `**/a...` leave 1 to 2999 chunks, the
  // head `**` the whole text, which includes none of them (it needs 3000
  // chunks after its `**`).
  const std::string behind = "**/" + repeat("a", 3000);
  rems = ke(behind).strip_prefix(ke("**/a"));
  ASSERT_EQ(rems.size(), 3000u);
  EXPECT_EQ(rems[2998].size(), repeat("a", 2999).size());
  EXPECT_EQ(rems[2999].as_str().data(), behind.data());
  EXPECT_EQ(rems[2999].size(), behind.size());
  // Every remainder included by the first: only that one stays.
  const std::string before = repeat("a", 3000) + "/**/b";
  rems = ke(before).strip_prefix(ke("**/a"));
  ASSERT_EQ(rems.size(), 1u);
  EXPECT_EQ(rems[0].as_str(), "**/b");
  // A ladder of `**`: long remainders holding `**` that include, or are
  // included by, the ones before them; as the plain steps give them.
  const std::string ladder = repeat("b/**/a", 1000);
  rems = ke(ladder).strip_prefix(ke("**/b"));
  std::vector<std::string> got;
  for (keyexpr r : rems) got.emplace_back(r.as_str());
  EXPECT_EQ(got, reference_strip(ladder, "**/b"));
}

TEST(Adversarial, LongDollarStarChains) {
  auto ke = [](std::string_view s) { return keyexpr::from_str_unchecked(s); };
  const std::string chain_a = "$*" + repeat("a", 2000, "$*") + "$*b";  // needs a b at the end
  const std::string chain_b = "$*" + repeat("a", 2000, "$*") + "$*c";
  const std::string many_a = std::string(3000, 'a');
  ASSERT_TRUE(keyexpr::try_from(chain_a).ok());
  EXPECT_FALSE(ke(chain_a).intersects(ke(many_a)));
  EXPECT_TRUE(ke(chain_a).intersects(ke(many_a + "b")));
  EXPECT_FALSE(ke(chain_a).intersects(ke(std::string(1999, 'a') + "b")));
  EXPECT_FALSE(ke(chain_a).intersects(ke(chain_b)));
  EXPECT_TRUE(ke(chain_a).intersects(ke("$*b")));
  EXPECT_FALSE(star_dsl_intersect(chain_a, chain_b));
  EXPECT_TRUE(ke("$*a$*").includes(ke(chain_a)));
  EXPECT_FALSE(ke(chain_a).includes(ke(many_a)));
  EXPECT_TRUE(ke(chain_a).includes(ke(many_a + "b")));
  // The same chains as chunks of longer expressions.
  const std::string le = "x/" + chain_a + "/**/" + chain_a;
  const std::string re = "x/" + many_a + "/" + many_a + "/" + many_a;
  EXPECT_FALSE(ke(le).intersects(ke(re)));
  EXPECT_TRUE(ke(le).intersects(ke("x/" + many_a + "b/" + many_a + "b")));
}

}  // namespace
}  // namespace kavex
