/*
 * Checks the exact targets built for GET, PUT and DELETE, and that parameters read from a query
 * string give back the bytes that went in. Expected targets are written out in full, so a change
 * in the escaped bytes or in parameter order shows up here. The round trip at the end joins
 * query_component to query_parameter.
 */
#include "tool/wire/http.h"

#include <gtest/gtest.h>

namespace kavex::tool::http {
namespace {

TEST(HttpTargetTest, KeysAndParametersAreEncodedForTheTarget) {
  // The third row has a literal %41: its % becomes %25, so one decoding returns %41 and not A.
  const struct {
    std::string key, path;
  } keys[] = {
      {"demo/a", "/demo/a"},
      {"a/**/$*b", "/a/**/$*b"},
      {"sp ace/%41+é?#", "/sp%20ace/%2541%2B%C3%A9%3F%23"},
      {"@x:y,z;w=v!", "/@x:y,z;w=v!"},
  };
  for (const auto& k : keys) EXPECT_EQ(key_path(k.key), k.path) << k.key;
  // Here %20 and + pass through untouched, unlike in the next call, where + is data and becomes
  // %2B.
  EXPECT_EQ(query_text("_anyke;a=%20 b+c#\"<é>"), "_anyke;a=%20%20b+c%23%22%3C%C3%A9%3E");
  EXPECT_EQ(query_component("1/2 a&b=c+é"), "1%2F2%20a%26b%3Dc%2B%C3%A9");
}

TEST(HttpTargetTest, PutAndDeleteTargetsCarryTheirParameters) {
  const Encoding json_with_suffix{KnownEncoding::AppJson, "a&b=c %41+\xc3\xa9"};
  EXPECT_EQ(put_target("k/x", json_with_suffix, std::nullopt), "/k/x?encoding=5&suffix=a%26b%3Dc%20%2541%2B%C3%A9");
  EXPECT_EQ(put_target("k", Encoding{}, std::string("1/2a")), "/k?timestamp=1%2F2a&encoding=0&suffix=");
  EXPECT_EQ(put_content_type(json_with_suffix), "application/json");
  EXPECT_EQ(put_content_type(Encoding{}), "application/octet-stream");
  EXPECT_EQ(delete_target("k", std::nullopt), "/k");
  EXPECT_EQ(delete_target("k", std::string("now")), "/k?timestamp=now");
  EXPECT_EQ(delete_target("k/**", std::nullopt, true), "/k/**?match");
  // match comes first and takes the ?, so the timestamp follows with &.
  EXPECT_EQ(delete_target("k/**", std::string("5/1"), true), "/k/**?match&timestamp=5%2F1");
  EXPECT_EQ(get_target("a b/*?_anyke;x=1 2"), "/a%20b/*?_anyke;x=1%202");
}

// Parameters are decoded byte for byte: what the client encoded with
// query_component comes back whole, bytes that are not UTF-8 included.
TEST(HttpParameterTest, DecodedByteForByte) {
  // A % without two hex digits stays as it is instead of failing. A bare suffix and suffix= both
  // give an empty value, while an absent name gives nullopt. %66 is f, so names are decoded before
  // they are compared.
  const struct {
    std::string query, name;
    std::optional<std::string> value;
  } cases[] = {
      {"suffix=%FF", "suffix", "\xff"},
      {"suffix=a%26b%3Dc%20%2541%2B%C3%A9", "suffix", "a&b=c %41+\xc3\xa9"},
      {"suffix=a+b", "suffix", "a b"},
      {"suffix=100%", "suffix", "100%"},
      {"suffix=%zz", "suffix", "%zz"},
      {"suffix=", "suffix", ""},
      {"suffix", "suffix", ""},
      {"timestamp=1&encoding=2", "encoding", "2"},
      {"timestamp=1", "suffix", std::nullopt},
      {"su%66fix=x", "suffix", "x"},
      {"", "suffix", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto value = query_parameter(c.query, c.name);
    ASSERT_TRUE(value.ok()) << value.error().to_string();
    EXPECT_EQ(*value, c.value);
  }
  for (const auto& value : {std::string("\xff\xfe"), std::string("a&b=c;d e+f%"), std::string("\x01/\xc3\xa9")}) {
    EXPECT_EQ(*query_parameter("x=1&suffix=" + query_component(value), "suffix"), value);
  }
  const auto twice = query_parameter("suffix=a&suffix=b", "suffix");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "Duplicated parameter `suffix` detected.");
  EXPECT_TRUE(has_query_parameter("match", kMatchParameter));
  EXPECT_TRUE(has_query_parameter("timestamp=1&match=", kMatchParameter));
  // Neither a longer name that starts with match nor a value equal to it counts.
  EXPECT_FALSE(has_query_parameter("matches&timestamp=match", kMatchParameter));
}

}  // namespace
}  // namespace kavex::tool::http
