// A bare HTTP server for side-by-side measurements of the transport: every
// request gets the same small reply ("Stored", as a PUT of the service
// gets), with no storage behind it. `ours` runs http::Server (server.h);
// `beast` runs Boost.Beast's own reading and writing on Boost.Asio, the
// ceiling of a bare library. Both on THREADS threads of one io_context,
// TCP_NODELAY on, keep-alive. Prints "listening PORT" and serves until
// killed. Benchmark only: Boost reaches no library through this file.
//
//   bench_server ours|beast PORT THREADS
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/server.h"

namespace {

namespace bnet = boost::asio;
namespace bhttp = boost::beast::http;

bnet::awaitable<void> beast_session(bnet::ip::tcp::socket socket) {
  socket.set_option(bnet::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  try {
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      co_await bhttp::async_read(socket, buffer, request, bnet::use_awaitable);
      bhttp::response<bhttp::string_body> response(bhttp::status::ok, request.version());
      response.set(bhttp::field::content_type, "application/json");
      response.body() = "\"Stored\"";
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await bhttp::async_write(socket, response, bnet::use_awaitable);
      if (!response.keep_alive()) break;
    }
  } catch (const std::exception&) {
  }
}

bnet::awaitable<void> beast_accept(bnet::io_context& context, bnet::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(bnet::make_strand(context), bnet::use_awaitable);
    bnet::co_spawn(socket.get_executor(), beast_session(std::move(socket)), bnet::detached);
  }
}

void run_threads(int threads, const std::function<void()>& run) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(run);
  for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_server ours|beast PORT THREADS\n");
    return 2;
  }
  const std::string engine = argv[1];
  const int port = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  if (engine == "beast") {
    bnet::io_context context(threads);
    bnet::ip::tcp::acceptor acceptor(context, {bnet::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    std::printf("listening %d\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    bnet::co_spawn(context, beast_accept(context, acceptor), bnet::detached);
    run_threads(threads, [&] { context.run(); });
    return 0;
  }
  asio::io_context context(threads);
  kavex::http::Server server(context, kavex::http::Settings(), [](kavex::http::Request&) -> asio::awaitable<kavex::http::Response> {
    co_return kavex::http::Response{.status = 200, .body = "\"Stored\""};
  });
  auto bound = server.listen("127.0.0.1", port);
  if (!bound.ok()) return 1;
  std::printf("listening %d\n", bound->port());
  std::fflush(stdout);
  server.start();
  run_threads(threads, [&] { context.run(); });
  return 0;
}
