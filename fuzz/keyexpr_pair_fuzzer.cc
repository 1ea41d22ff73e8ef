// Fuzzes the operations on pairs of key expressions. The input is a left and
// a right text separated by the first newline (without one, the text is paired
// with itself); each is canonized and, when then valid, checked for:
// intersects is symmetric, includes(l, r) implies intersects(l, r), every
// expression includes and intersects itself, the remainders of strip_prefix
// are valid, non-empty views that end where the stripped expression ends and
// none includes another, and join gives the canonized joined text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "keyexpr/keyexpr.h"

namespace kavex::fuzz {
namespace {

struct Texts {
  std::string_view left;
  std::string_view right;
};

Texts split_input(std::string_view input) {
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return {input, input};
  return {input.substr(0, newline), input.substr(newline + 1)};
}

std::string canonized(std::string_view text) {
  std::string out(text);
  canonize(out);
  return out;
}

void check_relations(keyexpr l, keyexpr r) {
  const bool meet = l.intersects(r);
  FUZZ_CHECK(meet == r.intersects(l));
  FUZZ_CHECK(meet == intersect(l.as_str(), r.as_str()));
  const bool covers = l.includes(r);
  FUZZ_CHECK(covers == includes(l.as_str(), r.as_str()));
  if (covers) FUZZ_CHECK(meet);
  if (r.includes(l)) FUZZ_CHECK(meet);
  FUZZ_CHECK(l.includes(l) && l.intersects(l));
  if (l.as_str() == "**") FUZZ_CHECK(covers);
}

void check_strip_prefix(keyexpr expr, keyexpr prefix) {
  const std::string_view text = expr.as_str();
  const std::vector<keyexpr> remainders = expr.strip_prefix(prefix);
  for (size_t i = 0; i < remainders.size(); ++i) {
    const std::string_view rest = remainders[i].as_str();
    FUZZ_CHECK(!rest.empty());
    FUZZ_CHECK(lies_within(rest, text));
    FUZZ_CHECK(rest.data() + rest.size() == text.data() + text.size());
    FUZZ_CHECK(keyexpr::try_from(rest).ok());
    if (rest == "**") FUZZ_CHECK(remainders.size() == 1);
    for (size_t j = 0; j < remainders.size(); ++j) {
      if (j != i) FUZZ_CHECK(!remainders[j].includes(remainders[i]));
    }
  }
}

void check_join(keyexpr left, std::string_view raw_right) {
  const std::string expected = canonized(std::string(left.as_str()) + "/" + std::string(raw_right));
  auto joined = left.join(raw_right);
  auto direct = OwnedKeyExpr::try_from(expected);
  FUZZ_CHECK(joined.ok() == direct.ok());
  if (joined.ok()) {
    FUZZ_CHECK(joined->as_str() == expected);
    FUZZ_CHECK(keyexpr::try_from(joined->as_str()).ok());
  } else {
    FUZZ_CHECK(joined.error().message() == direct.error().message());
  }
}

void check_pair(std::string_view input) {
  const Texts texts = split_input(input);
  ExactCopy left_text(canonized(texts.left));
  ExactCopy right_text(canonized(texts.right));
  auto left = keyexpr::try_from(left_text.view());
  if (!left.ok()) return;
  check_join(*left, texts.right);
  auto right = keyexpr::try_from(right_text.view());
  if (!right.ok()) return;
  check_relations(*left, *right);
  check_relations(*right, *left);
  check_strip_prefix(*left, *right);
  check_strip_prefix(*right, *left);
}

}  // namespace
}  // namespace kavex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavex::fuzz::ExactCopy input(data, size);
  kavex::fuzz::check_pair(input.view());
  return 0;
}
