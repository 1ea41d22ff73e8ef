/*
 * Runs the HTTP service from binding its socket to shutdown, translating between the server
 * library's requests and replies and those of the route handlers. Each request passes through
 * admission first, which decodes its head, may refuse it, and otherwise leaves the decoded head in
 * the request's context; dispatch then adds the body, picks a route and runs its handler. Handlers
 * that are not coroutines, and the steps of a streamed body, go to a small pool of blocking
 * threads, so that they do not hold up the threads that run the coroutines. serve_http owns the
 * pool, the route table and the server, and waits for a signal while they work.
 */
#include "tool/serve/http_front.h"

#include <sys/resource.h>

#include <any>
#include <charconv>
#include <memory>

#include <asio/thread_pool.hpp>

#include "core/logging.h"
#include "core/text.h"
#include "http/server.h"
#include "http/tls_stream.h"

namespace kavex::tool {
namespace {

// The server library (http/); `http::` in this namespace is the service's
// interface (wire/http.h).
namespace net = ::kavex::http;

// Threads for the handlers and reply bodies that block.
constexpr size_t kBlockingThreads = 8;

// The server's settings from the service's.
net::Settings server_settings(const HttpSettings& settings) {
  net::Settings out;
  out.max_body_bytes = settings.max_body_bytes;
  // The fallback reads the library's own default before overwriting it and raises it to the body
  // limit where that is larger. Otherwise a body within max_body_bytes could exceed the total for
  // all bodies and never be admitted.
  out.max_bodies_in_flight_bytes =
      settings.max_bodies_in_flight_bytes.value_or(std::max(out.max_bodies_in_flight_bytes, settings.max_body_bytes));
  out.max_connections = settings.max_connections;
  out.read_timeout = settings.read_timeout;
  out.write_timeout = settings.write_timeout;
  out.idle_timeout = settings.idle_timeout;
  return out;
}

// Turns a handler's reply into the library's response in one of three forms: an event source if
// there is one, else a streamed body, else just the body already in hand. The two streaming forms
// move their source into the closure, because it runs after this function has returned and the
// reply is gone.
net::Response to_response(HttpReply reply, HttpService& service) {
  net::Response out{.status = reply.status,
                     .content_type = std::move(reply.content_type),
                     .fields = std::move(reply.headers),
                     .body = std::move(reply.body)};
  if (reply.events) {
    out.stream = [events = std::move(reply.events)](net::BodyWriter& writer) -> asio::awaitable<void> {
      const HttpReply::EventSend send = [&writer](std::string piece) -> asio::awaitable<bool> {
        // An empty piece writes nothing and only reports whether the writer is still open, so an
        // event source can check for a departed client while it has nothing to send.
        if (piece.empty()) co_return writer.open();
        if (!co_await writer.write(piece)) co_return false;
        // The flush after each piece keeps an event from waiting for later ones to fill a buffer.
        // Its result goes back to the event source, as does the false of a failed write above.
        co_return co_await writer.flush();
      };
      co_await events(send);
    };
    return out;
  }
  if (!reply.stream) return out;
  // The body's pieces are taken on the blocking threads and written here.
  out.stream = [stream = std::move(reply.stream), &service](net::BodyWriter& writer) -> asio::awaitable<void> {
    for (;;) {
      std::string piece;
      // The references to the coroutine's locals stay valid on the other thread, since the
      // coroutine resumes only with the result of this call.
      auto take = [&stream, &piece] { return stream->next(piece); };
      const ReplyBody::Next next = co_await on_blocking_thread(service, take);
      // The piece is written before `next` is looked at, because the last call may deliver bytes
      // together with kDone or kCut. A failed write ends the loop without asking for more.
      if (!piece.empty() && !co_await writer.write(piece)) break;
      if (next == ReplyBody::Next::kDone) break;
      if (next == ReplyBody::Next::kCut) {
        // What was written so far is flushed first; the abort then ends the body differently from
        // the plain return that follows kDone.
        co_await writer.flush();
        writer.abort();
        break;
      }
    }
    // Each break above leads here, so the source is closed after a failed write or a cut as well
    // as after a full body. Closing may block, like next, and so takes the same threads.
    auto close = [&stream] { stream->close(); };
    co_await on_blocking_thread(service, close);
  };
  return out;
}

// The request as the handlers take it, without its body: the path
// percent-decoded (nullopt when it cannot be), the raw query string.
std::optional<HttpRequest> decoded_head(const net::RequestHead& head) {
  auto path = net::percent_decode(head.path());
  if (!path) return std::nullopt;
  // HEAD becomes GET here, so the route table needs no HEAD entries: a HEAD of a path finds the
  // route that serves its GET. The body stays empty until dispatch moves it in.
  HttpRequest out{.method = head.method == "HEAD" ? std::string("GET") : head.method,
                  .path = std::move(*path),
                  .query = std::string(head.query()),
                  .content_type = std::nullopt,
                  .body = std::string(),
                  .host = std::nullopt,
                  .origin = std::nullopt,
                  .authorization = std::nullopt};
  // A field the client did not send stays nullopt, which keeps it distinct from one sent with an
  // empty value.
  if (const auto type = head.field("Content-Type")) out.content_type = std::string(*type);
  if (const auto host = head.field("Host")) out.host = std::string(*host);
  if (const auto origin = head.field("Origin")) out.origin = std::string(*origin);
  if (const auto authorization = head.field("Authorization")) out.authorization = std::string(*authorization);
  return out;
}

net::Response bad_path() { return net::error_response(400, "Invalid percent-encoding in the request path"); }

// The refusal of a request by its head (see admit_request), before its body
// is read; a request admitted leaves its decoded head in `context` for
// dispatch.
std::optional<net::Response> admission(HttpService& service, const net::RequestHead& head, std::any& context) {
  auto request = decoded_head(head);
  if (!request) return bad_path();
  auto refusal = admit_request(service, *request);
  if (!refusal) {
    // Only an admitted request gets a context. dispatch relies on this and does not decode the
    // head a second time.
    context = std::move(*request);
    return std::nullopt;
  }
  return to_response(std::move(*refusal), service);
}

// Finds the request's route and runs it, with the head admission decoded.
asio::awaitable<net::Response> dispatch(HttpService& service, const std::vector<HttpRoute>& routes,
                                         net::Request& request) {
  // The pointer form of any_cast gives null, not an exception, when the context is empty or holds
  // another type; such a request is answered 500 and reaches no handler.
  HttpRequest* decoded = std::any_cast<HttpRequest>(&request.context);
  if (decoded == nullptr) co_return net::error_response(500, "The request was not admitted");
  decoded->body = std::move(request.body);
  // The first route that matches both method and path wins, so the order of the table matters
  // where patterns overlap. A known path asked with another method matches nothing and ends in the
  // 404 below.
  for (const HttpRoute& route : routes) {
    if (route.method != decoded->method || !route_takes(route.path, decoded->path)) continue;
    HttpReply reply;
    if (route.async_handler) {
      reply = co_await route.async_handler(*decoded);
    } else {
      // `decoded` points into request.context, so the request has to stay alive until the handler
      // has returned; the co_await below keeps this coroutine suspended until then.
      auto run = [&route, decoded] { return route.handler(*decoded); };
      reply = co_await on_blocking_thread(service, run);
    }
    co_return to_response(std::move(reply), service);
  }
  co_return net::error_response(404, "Not found");
}

// Lets the process hold as many connections as its hard limit allows.
void raise_file_limit() {
  // Each connection takes a file descriptor, and the soft limit is often far below the hard one. A
  // failure here is ignored: the process then goes on with the limit it had.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

KResult<ListenAddress> parse_listen_address(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are taken off below.
  const auto colon = text.rfind(':');
  int port = -1;
  if (colon != std::string_view::npos) {
    const std::string_view digits = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character it cannot use, so "80x" parses as 80 and is caught
    // by `end` falling short. A number too large for int sets `ec`. A minus sign is accepted here,
    // but the range check below refuses "-5".
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) port = -1;
  }
  std::string_view host = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port < 0 || port > 65535) {
    return KERROR("Invalid listen address {}: expected HOST:PORT", quoted_form(text));
  }
  return ListenAddress{std::string(host), port};
}

KResult<void> serve_http(HttpService& service, std::string_view listen, const sigset_t& signals,
                         const std::function<void(const std::string&)>& on_listening) {
  const ListenAddress address = KTRY(parse_listen_address(listen));
  const net::Settings settings = server_settings(service.settings);
  // Checked before any thread is started or socket opened, so bad settings fail with nothing to
  // undo.
  if (auto problem = net::check_settings(settings)) return KERROR("Invalid HTTP settings: {}", *problem);
  const bool tls = service.settings.tls_cert.has_value();
  // This only warns and then serves all the same. Both TLS and tokens are needed to keep it quiet
  // on an address that is not loopback.
  if (!is_loopback_host(address.host) && (!tls || service.tokens == nullptr)) {
    logger("kavex_host")->warn("Listening on {}, which is not a loopback address, {}", address.host,
                               !tls && service.tokens == nullptr ? "over plain HTTP and without tokens"
                               : !tls                            ? "over plain HTTP"
                                                                 : "without tokens");
  }
  raise_file_limit();
  // Declared before the server, as is the route table, so that both are destroyed after it: its
  // handlers use them.
  asio::thread_pool blocking(kBlockingThreads);
  service.blocking = blocking.get_executor();
  const std::vector<HttpRoute> routes = http_routes(service);
  HttpService* s = &service;
  const std::vector<HttpRoute>* table = &routes;
  net::Server server(service.runtime.context(), settings,
                      [s, table](net::Request& request) { return dispatch(*s, *table, request); });
  // Every request is admitted first (which decodes its head for dispatch).
  server.set_admission_check(
      [s](const net::RequestHead& head, std::any& context) { return admission(*s, head, context); });
  if (tls) {
    server.set_stream_factory(
        KTRY(net::tls_stream_factory(*service.settings.tls_cert, *service.settings.tls_key, settings.read_timeout)));
  }
  if (service.metrics != nullptr) {
    service.metrics->set_transport([&server] {
      const net::ServerStats stats = server.stats();
      return TransportFigures{.open_connections = stats.open_connections,
                              .accepted_connections = stats.accepted_connections,
                              .refused_connections = stats.refused_connections,
                              .bodies_in_flight = stats.bodies_in_flight,
                              .body_bytes_in_flight = stats.body_bytes_in_flight,
                              .bytes_received = stats.bytes_in,
                              .bytes_sent = stats.bytes_out};
    });
  }
  const auto bound = server.listen(address.host, address.port);
  if (!bound.ok()) return KERROR("Failed to listen on {}: {}", quoted_form(listen), bound.error().message());
  server.start();
  // The port comes from the bound socket, not from the address given, so that PORT 0 reports the
  // port the system chose. The call follows start(), so a caller told of the address can connect
  // at once.
  on_listening(fmt::format("{}:{}", address.host, bound->port()));
  int signal = 0;
  // The calling thread sleeps here for the server's whole life; requests are handled on other
  // threads.
  sigwait(&signals, &signal);
  // The server stops before the pool is joined, as its requests are what hands the pool work; join
  // then waits for the calls still running there.
  server.stop();
  blocking.join();
  if (service.metrics != nullptr) service.metrics->set_transport(nullptr);
  return ok_result();
}

}  // namespace kavex::tool
