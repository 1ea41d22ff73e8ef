/*
 * Checks that JsonArraySplitter gives the same elements and the same leftover text wherever its
 * input is cut. Two tests run each text through split_in_two() once per cut position, both ends
 * included, so cuts also fall inside strings, escapes and nested values; the last test feeds text
 * that opens no array and expects the error.
 */
#include "tool/remote/service_client.h"

#include <gtest/gtest.h>

namespace kavex::tool {
namespace {

std::vector<std::string> split_in_two(std::string_view text, size_t at, std::string* rest = nullptr) {
  JsonArraySplitter splitter;
  std::vector<std::string> elements;
  auto collect = [&](std::string_view element) -> KResult<void> {
    elements.emplace_back(element);
    return ok_result();
  };
  EXPECT_TRUE(splitter.feed(text.substr(0, at), collect).ok());
  EXPECT_TRUE(splitter.feed(text.substr(at), collect).ok());
  if (rest) *rest = splitter.rest();
  return elements;
}

TEST(JsonArraySplitterTest, ElementsWhereverThePiecesEnd) {
  const struct {
    std::string text;
    std::vector<std::string> elements;
  } cases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"[1]", {"1"}},
      {R"([{"a":[1,2]},"x,]","q\"],",{"b":{"c":"}"}}])",
       {R"({"a":[1,2]})", R"("x,]")", R"("q\"],")", R"({"b":{"c":"}"}})"}},
      {"[\n  {\"k\":\"\\\\\"},\n  2\n]\n", {"{\"k\":\"\\\\\"}", "\n  2\n"}},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= c.text.size(); ++at) {
      SCOPED_TRACE(c.text + " split at " + std::to_string(at));
      auto elements = split_in_two(c.text, at);
      // Only leading spaces and newlines are dropped, on both sides, so the splitter may keep or
      // skip them; trailing ones count, as in "2\n".
      for (auto& e : elements) e.erase(0, e.find_first_not_of(" \n"));
      std::vector<std::string> expected = c.elements;
      for (auto& e : expected) e.erase(0, e.find_first_not_of(" \n"));
      EXPECT_EQ(elements, expected);
    }
  }
}

TEST(JsonArraySplitterTest, CutArrayKeepsTheErrorLine) {
  const std::string text = "[{\"a\":1},{\"b\":2}\n{\"error\":\"Failed, midway\"}\n";
  for (size_t at = 0; at <= text.size(); ++at) {
    std::string rest;
    // No comma or closing bracket follows the second element, so it is not delivered and stays in
    // the rest with the error line.
    EXPECT_EQ(split_in_two(text, at, &rest), (std::vector<std::string>{"{\"a\":1}"}));
    EXPECT_EQ(rest, "{\"b\":2}\n{\"error\":\"Failed, midway\"}\n");
  }
}

TEST(JsonArraySplitterTest, RefusesWhatIsNoArray) {
  JsonArraySplitter splitter;
  const auto fed = splitter.feed("{\"error\": 1}", [](std::string_view) { return KResult<void>(ok_result()); });
  ASSERT_FALSE(fed.ok());
  EXPECT_EQ(fed.error().message(), "Invalid JSON array from the service");
}

}  // namespace
}  // namespace kavex::tool
