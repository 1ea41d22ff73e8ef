// The route handlers of `kavex-host serve`: each takes a decoded request and
// gives a reply (a status, headers and a body, or a body produced piece by
// piece), with no knowledge of the HTTP transport that carries them
// (http_front.h). The paths, parameters and reply forms are those of
// wire/http.h.
//
// Thread-safety: the handlers run at once, the asynchronous ones on the
// runtime's threads, the others on the transport's blocking threads; they
// use the StorageManager and the Runtime, which are safe for that. A
// ReplyBody is driven by one thread at a time.
#ifndef KAVEX_TOOL_SERVE_ROUTES_H_
#define KAVEX_TOOL_SERVE_ROUTES_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "tool/local/storage_manager.h"
#include "tool/serve/access.h"
#include "tool/serve/http_settings.h"
#include "tool/serve/metrics.h"
#include "tool/serve/tokens.h"

namespace kavex::tool {

// What the handlers work with; must outlive the server.
struct HttpService {
  StorageManager& manager;
  Runtime& runtime;
  HttpSettings settings;
  size_t configured_storages = 0;  // for /@health
  HostCheck hosts = HostCheck("127.0.0.1", {});
  // The bearer tokens requests must carry; null: none is asked for.
  const AuthTokens* tokens = nullptr;
  // Where the routes count what they do (/@metrics); null: nowhere.
  ServiceMetrics* metrics = nullptr;
  // Threads for work that blocks (the synchronous handlers and ReplyBody's
  // next and close), set by the transport.
  asio::any_io_executor blocking;
};

// A request as the transport hands it over.
struct HttpRequest {
  std::string method;                       // "GET" (also for HEAD), "PUT", ...
  std::string path;                         // percent-decoded, with its leading "/"
  std::string query;                        // the raw query string of the target, undecoded
  std::optional<std::string> content_type;  // the Content-Type header, when sent
  std::string body;                         // read whole, within the body limit
  std::optional<std::string> host;          // the Host header, when sent
  std::optional<std::string> origin;        // the Origin header, when sent
  std::optional<std::string> authorization; // the Authorization header, when sent
};

// A reply body produced piece by piece, for replies too large to build
// whole.
class ReplyBody {
 public:
  enum class Next {
    kMore,  // more pieces follow
    kDone,  // the body is complete
    kCut,   // the body ended with an error line: cut the connection, no final chunk
  };
  virtual ~ReplyBody() = default;
  // Sets `piece` to the next bytes of the body (possibly none).
  virtual Next next(std::string& piece) = 0;
  // Stops producing and releases what the stream holds (the transport is
  // done with it, or the client went away).
  virtual void close() = 0;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead, sent with chunked transfer.
  std::shared_ptr<ReplyBody> stream;
  // A body that waits for events rather than for blocking work (the watch
  // stream), made by a coroutine on the runtime: it hands each piece to
  // `send`, which writes it out at once and yields false once the client is
  // gone or the service is closing the connection (an empty piece only
  // asks); the body is complete when it returns. Used instead of `stream`.
  using EventSend = std::function<asio::awaitable<bool>(std::string piece)>;
  std::function<asio::awaitable<void>(const EventSend& send)> events;
};

// {"error": message} with `status`.
HttpReply error_reply(int status, std::string_view message);

// The reply that refuses a request by its head (every member of HttpRequest
// but the body), or nullopt when it may go on to its route: 400 without a
// Host header, 421 for a Host that does not name the service, 403 for a
// write with an Origin not the service's own (see access.h); then, when the
// service has tokens, for every path but the page and /@health, 401 (with
// WWW-Authenticate: Bearer) without `Authorization: Bearer TOKEN` or with a
// token it does not take, and 403 for a write with a read token. The
// transport calls it before it reads the body.
std::optional<HttpReply> admit_request(const HttpService& service, const HttpRequest& head);

// The `path` of a route that takes every path of a key or selector: "/"
// and any bytes but a line break (CR, LF).
inline constexpr std::string_view kKeyRoute = "/{key}";
// The `path` of a route that takes the read-only admin paths
// (http::kAdminPaths).
inline constexpr std::string_view kAdminRoute = "/@...";

// A route: requests with `method` whose decoded path its `path` takes
// (route_takes) go to `handler`, which may block (it runs on the blocking
// threads), or to `async_handler` when set instead, which must not block (it
// runs on the runtime) and may take the request's body. The metrics name the
// route by its method and `path`.
struct HttpRoute {
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  using AsyncHandler = std::function<asio::awaitable<HttpReply>(HttpRequest&)>;
  std::string method;  // "GET" (which serves HEAD too), "PUT", "DELETE", "POST", "PATCH" or "OPTIONS"
  std::string path;    // kKeyRoute, kAdminRoute, or the one path taken
  Handler handler;
  AsyncHandler async_handler = nullptr;
};

// Whether a route with `route_path` (HttpRoute::path) takes the decoded
// request path `path`.
bool route_takes(std::string_view route_path, std::string_view path);

// The value of `work()` (which may block), computed on the blocking threads.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> on_blocking_thread(HttpService& service, Work work) {
  co_return co_await asio::co_spawn(
      service.blocking, [&work]() -> asio::awaitable<std::invoke_result_t<Work&>> { co_return work(); },
      asio::use_awaitable);
}

// The service's routes in match order: the first route of the request's
// method that takes its path takes the request. Besides those of wire/http.h: 405 (with
// Allow) for other methods, 400 for a bad key, selector, parameter or
// timestamp (and a key with wildcards on PUT or DELETE), 403 for a write a
// read-only storage refuses, 404 for a key no storage covers, 500 for a
// storage's failure. A single key's query is answered whole; a wider query,
// the listing or the export whole when it ends within the first chunk (500
// when it failed by then), else streamed. An import is answered once its
// body is ingested. No reply carries CORS headers; the page comes with its
// Content-Security-Policy and X-Frame-Options: DENY.
std::vector<HttpRoute> http_routes(HttpService& service);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_ROUTES_H_
