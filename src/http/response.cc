/*
 * Builds JSON error replies and names status codes. The two functions are independent: a Response
 * carries only the number, and the phrase is looked up from it.
 */
#include "http/response.h"

#include <nlohmann/json.hpp>

namespace kavex::http {

Response error_response(int status, std::string_view message) {
  // The inner braces form a name and value pair, which makes this an object and not an array.
  const nlohmann::json body = {{"error", std::string(message)}};
  // An indent of -1 gives compact output. With `replace`, invalid UTF-8 in `message` becomes
  // U+FFFD; the default strict handler would throw.
  return Response{.status = status, .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// The views point to string literals, so they stay valid for the whole program.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace kavex::http
