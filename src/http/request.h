// A request as the server (server.h) hands it to its handler and, before
// its body is read, to its admission check: the head, and then the body
// read whole within the limits of the settings, with what the admission
// check left for the handler.
//
// Thread-safety: a plain value type.
#ifndef KAVEX_HTTP_REQUEST_H_
#define KAVEX_HTTP_REQUEST_H_

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavex::http {

struct RequestHead {
  std::string method;  // as sent, e.g. "GET", "HEAD", "PUT"
  std::string target;  // the request target as sent, e.g. "/a%2Fb?x=1"
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> fields;  // in the order sent
  std::optional<uint64_t> content_length;
  bool chunked = false;          // the body comes with chunked transfer
  bool keep_alive = true;        // the client keeps the connection after the reply
  bool expect_continue = false;  // "Expect: 100-continue"

  // The value of the first field named `name` (any case); nullopt when
  // there is none.
  std::optional<std::string_view> field(std::string_view name) const;
  // The target's path (before "?") and query (after it; empty without one).
  std::string_view path() const;
  std::string_view query() const;
};

struct Request {
  RequestHead head;
  std::string body;
  // What the admission check left for the handler (server.h): empty when it
  // left nothing or there is none.
  std::any context;
};

// `text` with every %XX as its byte ("+" stays "+"); nullopt when a "%" is
// not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace kavex::http

#endif  // KAVEX_HTTP_REQUEST_H_
