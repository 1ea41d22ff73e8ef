// Fuzzes the HTTP server's request handling with arbitrary bytes sent by a
// client over a socket pair (the connection code with its parser, budgets
// and replies, not the parser alone): every reply starts with a status line,
// the server ends the connection once the client has sent everything and
// stopped, and afterwards no connection and no byte of the body budget is
// left held.

#include <cstddef>
#include <cstdint>
#include <string>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "fuzz/fuzz_support.h"
#include "http/server.h"

namespace kavex::fuzz {
namespace {

using Local = asio::local::stream_protocol;

http::Settings small_limits() {
  http::Settings settings;
  settings.max_body_bytes = 64;
  settings.max_bodies_in_flight_bytes = 100;
  settings.max_header_bytes = 512;
  settings.max_header_fields = 8;
  settings.max_target_bytes = 128;
  return settings;
}

// Echoes the request; /s streams a body, /a streams and aborts.
asio::awaitable<http::Response> handle(http::Request& request) {
  http::Response response{.status = 200, .content_type = "text/plain", .body = request.head.target + request.body};
  const std::string_view path = request.head.path();
  if (path == "/s" || path == "/a") {
    const bool abort = path == "/a";
    response.stream = [abort](http::BodyWriter& out) -> asio::awaitable<void> {
      co_await out.write("piece");
      co_await out.flush();
      if (abort) out.abort();
      co_await out.write("more");
    };
  }
  co_return response;
}

}  // namespace
}  // namespace kavex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavex;
  using fuzz::Local;
  const fuzz::ExactCopy input(data, size);
  asio::io_context context(1);
  static const http::Settings settings = fuzz::small_limits();
  http::Server server(context, settings, fuzz::handle);
  Local::socket client(context);
  Local::socket served(context);
  asio::local::connect_pair(client, served);
  server.serve([&served](const asio::any_io_executor& executor) {
    Local::socket moved(executor);
    moved.assign(Local(), served.release());
    return std::make_unique<http::SocketStream<Local::socket>>(std::move(moved));
  });
  std::string replies;
  asio::async_write(client, asio::buffer(input.view()), [&client](asio::error_code, size_t) {
    asio::error_code ignored;
    client.shutdown(Local::socket::shutdown_send, ignored);
  });
  asio::async_read(client, asio::dynamic_buffer(replies), [](asio::error_code, size_t) {});
  context.run();
  FUZZ_CHECK(replies.empty() || replies.starts_with("HTTP/1.1 "));
  const http::ServerStats stats = server.stats();
  FUZZ_CHECK(stats.open_connections == 0);
  FUZZ_CHECK(stats.body_bytes_in_flight == 0);
  FUZZ_CHECK(stats.bodies_in_flight == 0);
  return 0;
}
