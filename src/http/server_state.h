// The state a server shares with its connections (internal to server.cc and
// connection.cc): settings, handler, the body budget, the counters and the
// registry of open connections.
//
// Thread-safety: the counters and the budget are atomics; the registry is
// guarded by its mutex; the rest is fixed once the server starts.
#ifndef KAVEX_HTTP_SERVER_STATE_H_
#define KAVEX_HTTP_SERVER_STATE_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/server.h"

namespace kavex::http {

class Connection;

struct Server::State {
  State(asio::io_context& context, Settings settings, Handler handler)
      : context(context), settings(std::move(settings)), handler(std::move(handler)), acceptor(context) {}

  // Takes `bytes` of the body budget; false when they do not fit.
  bool reserve_body(uint64_t bytes) {
    uint64_t used = body_bytes.load(std::memory_order_relaxed);
    do {
      if (bytes > settings.max_bodies_in_flight_bytes || used > settings.max_bodies_in_flight_bytes - bytes) {
        return false;
      }
    } while (!body_bytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void release_body(uint64_t bytes) { body_bytes.fetch_sub(bytes, std::memory_order_relaxed); }

  void count_reply(int status) {
    if (status >= 100 && status < 600) replies[static_cast<size_t>(status - 100)].fetch_add(1, std::memory_order_relaxed);
  }

  // A connection began or ended (the registry wakes stop() at the last).
  void add(Connection* connection, std::weak_ptr<Connection> ref);
  void remove(Connection* connection);

  asio::io_context& context;
  const Settings settings;
  const Handler handler;
  AdmissionCheck admission;
  StreamFactory stream_factory;
  asio::ip::tcp::acceptor acceptor;

  std::atomic<uint64_t> open{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> bodies{0};
  std::atomic<uint64_t> body_bytes{0};
  std::atomic<uint64_t> bytes_in{0};
  std::atomic<uint64_t> bytes_out{0};
  std::array<std::atomic<uint64_t>, 500> replies{};

  std::mutex mutex;
  std::condition_variable ended;  // a connection or the accept loop ended
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by mutex
  bool stopping = false;                                                   // guarded by mutex
  bool accepting = false;                                                  // guarded by mutex
};

// Serves one connection until it ends; `stream` is on `executor` (a strand).
void start_connection(std::shared_ptr<Server::State> state, asio::any_io_executor executor,
                      std::unique_ptr<Stream> stream);
// Answers a connection past the cap with 503 and closes it.
void refuse_connection(std::shared_ptr<Server::State> state, asio::ip::tcp::socket socket);
// Closes a registered connection from any thread.
void close_connection(const std::shared_ptr<Connection>& connection);

}  // namespace kavex::http

#endif  // KAVEX_HTTP_SERVER_STATE_H_
