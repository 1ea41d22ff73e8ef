/*
 * Fills the embedded page template with a JSON object of interface facts on the first call, then
 * hands out views of that one static string.
 */
#include "tool/serve/page/page.h"

#include <string>

#include <nlohmann/json.hpp>

#include "tool/serve/page/page_embedded.h"
#include "tool/wire/http.h"

namespace kavex::tool {
namespace {

// The page with the interface's facts put between its /*WIRE*/ marks.
std::string filled_page() {
  constexpr std::string_view kMark = "/*WIRE*/";
  const std::string facts = nlohmann::json{{"keptInPath", std::string(http::kPathKeptCharacters)}}.dump();
  std::string page(kPageTemplate);
  const auto start = page.find(kMark);
  const auto end = start == std::string::npos ? start : page.find(kMark, start + kMark.size());
  // Both marks go too; with fewer than two, the template is returned unchanged.
  if (end != std::string::npos) page.replace(start, end + kMark.size() - start, facts);
  return page;
}

}  // namespace

std::string_view web_page_html() {
  static const std::string kPage = filled_page();
  return kPage;
}

}  // namespace kavex::tool
