// The HTTP front of `kavex-host serve`. Its routes, in match order (see
// http_routes):
//   GET /               the page for a browser (see web_page.h)
//   GET /@status        the status record
//   GET /@health        200 {"healthy": true} while every configured storage
//                       is open, else 503
//   GET /@list          every stored entry, as the list command gives them,
//                       streamed with chunked transfer when large
//   GET /<selector>     path = key expression, query string = the
//                       selector's parameters; answers the JSON array of
//                       replies, streamed with chunked transfer when large
//   PUT /<key>          body = payload, Content-Type mapped to an encoding
//                       (?encoding=CODE|MIME and ?suffix=TEXT, as put's
//                       options, override it), optional ?timestamp=TIME/ID;
//                       answers "Stored"/"Stale"
//   DELETE /<key>       optional ?timestamp=TIME/ID; "Removed"/"Stale"
//   DELETE /<expr>?match  deletes every stored key the expression matches;
//                       answers {"deleted": N}
// Parameters come from the URL only, never from a body. Every 4xx and 5xx
// reply is {"error": "<text>"}: 400 for a bad key, selector, parameter or
// timestamp (and for a key with wildcards on PUT or DELETE), 403 for a write
// a read-only storage refuses, 404 for a key no storage covers, 405 (with
// Allow) for other methods, 413 for a body over the limit, 500 for a
// storage's failure. A query or listing that fails after part of its reply
// was streamed ends it with a line {"error": "<text>"} and closes the
// connection without the final chunk, so no client reads it as complete.
//
// Thread-safety: the handlers run on the server's threads at once; they use
// the StorageManager and Runtime, which are safe for that.
#ifndef KAVEX_TOOL_SERVE_HTTP_FRONT_H_
#define KAVEX_TOOL_SERVE_HTTP_FRONT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <signal.h>

#include "core/kresult.h"
#include "tool/serve/http_settings.h"
#include "tool/local/storage_manager.h"

namespace kavex::tool {

// What the handlers work with; must outlive the server.
struct HttpService {
  StorageManager& manager;
  Runtime& runtime;
  HttpSettings settings;
  size_t configured_storages = 0;  // for /@health
};

// A route: requests with `method` whose decoded path fully matches
// `pattern` (an ECMAScript regular expression) go to `handler`, with the
// request body already read (within the body limit) into `body`.
struct HttpRoute {
  using Handler = std::function<void(const httplib::Request& req, const std::string& body, httplib::Response& res)>;
  std::string method;  // "GET" (which serves HEAD too), "PUT", "DELETE", "POST", "PATCH" or "OPTIONS"
  std::string pattern;
  Handler handler;
};

// The service's routes in match order: the first route of a method whose
// pattern matches takes the request.
std::vector<HttpRoute> http_routes(HttpService& service);

// Sets `res` to {"error": message} with `status`.
void reply_http_error(httplib::Response& res, int status, std::string_view message);

// Applies the settings to `server` and registers the routes, the JSON error
// bodies and the exception handler. `service` must outlive the server.
void install_http_routes(httplib::Server& server, HttpService& service);

struct ListenAddress {
  std::string host;
  int port;
};
// "HOST:PORT" ("[v6]:PORT" for IPv6); fails with "Invalid listen address {}:
// expected HOST:PORT".
KResult<ListenAddress> parse_listen_address(std::string_view text);

// Serves until one of `signals` arrives (they must be blocked in every
// thread of the process). Calls `on_listening` with "HOST:PORT" once the
// socket is bound (PORT 0 asks for a free port; the one bound is given).
// Fails with "Failed to listen on {}: {}" (the OS error) when the address
// cannot be bound.
KResult<void> serve_http(HttpService& service, std::string_view listen, const sigset_t& signals,
                         const std::function<void(const std::string&)>& on_listening);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_HTTP_FRONT_H_
