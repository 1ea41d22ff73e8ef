// An asynchronous HTTP/1.1 server on an Asio io_context: one coroutine per
// connection, on a strand of its own, reads requests (pipelined ones in
// order), answers each with the handler's reply, and keeps the connection
// for the next while the client does. It enforces the limits of its
// settings (settings.h): header, target and body budgets, one budget of the
// request bodies in flight over all connections (503 with Retry-After past
// it), a cap on connections (503 past it), an idle timeout, a whole-head
// read timeout and progress-based body read and reply write timeouts. Every
// error reply it makes itself has a JSON body {"error": "..."}.
//
// Before a request's body is read, the admission check (when set) sees its
// head and may answer instead of the handler; what it decoded from the head
// it may leave in the request's context, which the handler then gets, so
// that no head is decoded twice. A reply to
// "Expect: 100-continue" is "100 Continue" only when the body is taken.
// Range and Accept-Encoding are not looked at: replies are whole and plain.
//
// Thread-safety: the handler and the admission check run on the
// connections' strands at once (each connection's calls one after another);
// stats() is safe from any thread; listen(), start() and stop() are called
// by the owner, stop() not from a thread of the io_context.
#ifndef KAVEX_HTTP_SERVER_H_
#define KAVEX_HTTP_SERVER_H_

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/kresult.h"
#include "http/request.h"
#include "http/response.h"
#include "http/settings.h"
#include "http/stream.h"

namespace kavex::http {

// The handler of every request that passed the checks. It may co_await
// other work; it runs on the connection's strand.
using Handler = std::function<asio::awaitable<Response>(Request&)>;
// The admission check: a reply to send instead of reading the body and
// calling the handler, or nullopt to go on; `context` (empty when it is
// called) becomes the Request::context the handler gets.
using AdmissionCheck = std::function<std::optional<Response>(const RequestHead&, std::any& context)>;

// A snapshot of the server's counters.
struct ServerStats {
  uint64_t open_connections = 0;
  uint64_t accepted_connections = 0;
  uint64_t refused_connections = 0;  // past the cap, answered 503
  uint64_t bodies_in_flight = 0;     // requests whose body is held
  uint64_t body_bytes_in_flight = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  // Replies sent, by status (index = status - 100; 100 Continue not counted).
  std::array<uint64_t, 500> replies_by_status{};
  uint64_t replies(int status) const {
    return status >= 100 && status < 600 ? replies_by_status[static_cast<size_t>(status - 100)] : 0;
  }
};

class Server {
 public:
  // REQUIRES: check_settings(settings) is nullopt.
  Server(asio::io_context& context, Settings settings, Handler handler);
  // Stops the server (see stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before start(): the admission check; the stream factory (default: plain
  // TCP).
  void set_admission_check(AdmissionCheck check);
  void set_stream_factory(StreamFactory factory);

  // Binds and listens on `host`:`port` (0: a free port) and returns the
  // bound endpoint. Fails with the OS's reason ("Address already in use")
  // or "unknown host {}: {}".
  [[nodiscard]] KResult<asio::ip::tcp::endpoint> listen(const std::string& host, int port);
  // Serves the stream `make` gives for the executor (a strand) of a new
  // connection, as an accepted one (tests and fuzzing).
  void serve(const std::function<std::unique_ptr<Stream>(const asio::any_io_executor&)>& make);
  // Starts accepting connections on the listening socket.
  void start();
  // Stops accepting, closes every connection (a handler running ends first)
  // and waits until they have ended. Idempotent.
  void stop();

  ServerStats stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavex::http

#endif  // KAVEX_HTTP_SERVER_H_
