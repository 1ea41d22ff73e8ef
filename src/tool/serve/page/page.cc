/*
 * Builds the web page and its Content-Security-Policy, each once on first use. The page is the
 * embedded template with the wire interface's names filled in, and the policy is made from the
 * finished page, so its hashes cover the text that is actually served.
 */
#include "tool/serve/page/page.h"

#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tool/serve/digest.h"
#include "tool/serve/page/page_embedded.h"
#include "tool/wire/http.h"

namespace kavex::tool {
namespace {

// The page with the interface's facts put between its /*WIRE*/ marks.
std::string filled_page() {
  constexpr std::string_view kMark = "/*WIRE*/";
  const std::string facts = nlohmann::json{{"keptInPath", std::string(http::kPathKeptCharacters)},
                                           {"listPath", std::string(http::kListPath)},
                                           {"keyexpr", std::string(http::kListKeyExprParameter)},
                                           {"limit", std::string(http::kLimitParameter)},
                                           {"after", std::string(http::kAfterParameter)},
                                           {"count", std::string(http::kCountParameter)}}
                                .dump();
  std::string page(kPageTemplate);
  const auto start = page.find(kMark);
  // The search for the second mark starts after the first, which would otherwise be found again.
  // If either mark is missing, the page stays as the template has it.
  const auto end = start == std::string::npos ? start : page.find(kMark, start + kMark.size());
  // Both marks go along with whatever stood between them, so only the JSON remains in their place.
  if (end != std::string::npos) page.replace(start, end + kMark.size() - start, facts);
  return page;
}

// The base64 SHA-256 of the text between the first `open` and the `close`
// after it in `page` (the page has one script and one style element).
std::string element_hash(std::string_view page, std::string_view open, std::string_view close) {
  const auto start = page.find(open);
  const auto end = start == std::string_view::npos ? start : page.find(close, start + open.size());
  if (end == std::string_view::npos) return std::string();
  // A browser hashes exactly the text between the tags, so the tags are left out but all white
  // space is kept. With \"<script>\" found at 100 and its close at 150, the 42 characters from 108
  // are hashed.
  return sha256_base64(sha256(page.substr(start + open.size(), end - start - open.size())));
}

std::string page_policy() {
  const std::string_view page = web_page_html();
  return fmt::format(
      "default-src 'none'; script-src 'sha256-{}'; style-src 'sha256-{}'; connect-src 'self'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'",
      element_hash(page, "<script>", "</script>"), element_hash(page, "<style>", "</style>"));
}

}  // namespace

std::string_view web_page_security_policy() {
  static const std::string kPolicy = page_policy();
  return kPolicy;
}

std::string_view web_page_html() {
  // A local static is initialised once even when several threads arrive together, and the view
  // returned stays valid until the program exits.
  static const std::string kPage = filled_page();
  return kPage;
}

}  // namespace kavex::tool
