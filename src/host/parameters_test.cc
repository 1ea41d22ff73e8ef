/*
 * Runs a table of texts through parse_parameters, then checks unique_parameter for absent, bare,
 * encoded and repeated names.
 */
#include "host/parameters.h"

#include <gtest/gtest.h>

namespace kavex {
namespace {

TEST(ParametersTest, FormDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // "%FF" decodes to a lone byte that is not valid UTF-8, so the expected name is U+FFFD in three
  // bytes.
  struct Case {
    std::string text;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"x+y=%41%2b%zz", {{"x y", "A+%zz"}}},
      {"%FF=1", {{"\xEF\xBF\xBD", "1"}}},
      {"=v", {{"", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_parameters(c.text), c.pairs);
  }
}

TEST(ParametersTest, UniqueParameter) {
  EXPECT_EQ(*unique_parameter("a=1", "_anyke"), std::nullopt);
  EXPECT_EQ(*unique_parameter("_anyke", "_anyke"), std::optional<std::string>(""));
  EXPECT_EQ(*unique_parameter("x=1&_anyk%65=false", "_anyke"), std::optional<std::string>("false"));
  // A bare name counts as an occurrence with an empty value, so it clashes with the later pair.
  auto dup = unique_parameter("_anyke&_anyke=false", "_anyke");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "Duplicated parameter `_anyke` detected.");
}

}  // namespace
}  // namespace kavex
