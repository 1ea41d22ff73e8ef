// The page `kavex-host serve` answers at "/": plain HTML and JavaScript
// (index.html and page.js beside this header, embedded at build time) that
// browses keys by prefix (GET /PREFIX/**), shows a value with its encoding
// and timestamp, and puts or deletes a key through the same HTTP interface
// as any client (wire/http.h, whose key encoding the page is given). When
// the service asks for a bearer token (401), the page asks the person for
// one and sends it with each request (kept in the tab's session storage).
// Every text from the storages is shown as text (never parsed as HTML).
//
// Thread-safety: a constant, made on first use; safe anywhere.
#ifndef KAVEX_TOOL_SERVE_PAGE_PAGE_H_
#define KAVEX_TOOL_SERVE_PAGE_PAGE_H_

#include <string_view>

namespace kavex::tool {

// The page's HTML document (UTF-8), the script inline.
std::string_view web_page_html();
// The Content-Security-Policy the page is sent with: its own inline script
// and style (by their SHA-256) and requests to its own origin, nothing else;
// no frame may hold it.
std::string_view web_page_security_policy();

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_PAGE_PAGE_H_
