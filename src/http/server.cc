/*
 * Accepts TCP connections, wraps each in a stream and passes it to start_connection() with a
 * strand of its own. Server is a handle on a State that the accept loop shares through a
 * shared_ptr, so the loop never depends on the Server object itself. The order is setters,
 * listen(), start(), then stop(), which closes the acceptor and the connections and waits on
 * `ended`. The mutex guards the connection map and the `accepting` and `stopping` flags; the
 * counters are relaxed atomics.
 */
#include "http/server.h"

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "http/server_state.h"

namespace kavex::http {
namespace {

// Connections waiting to be accepted.
constexpr int kListenBacklog = 4096;
// How long the accept loop pauses when accepting fails (out of file
// descriptors, say) before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(20);
// How long stop() waits for the connections to end.
constexpr auto kStopWait = std::chrono::seconds(30);

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
  asio::steady_timer pause(state->context);
  for (;;) {
    auto strand = asio::make_strand(state->context);
    asio::error_code ec;
    // Passing the strand makes it the new socket's executor, so the connection's handlers run one
    // at a time even when several threads run the context.
    asio::ip::tcp::socket socket =
        co_await state->acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The second test covers an acceptor closed during the pause: the next accept then fails
      // with another error than operation_aborted, and the loop must still end.
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) break;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    state->accepted.fetch_add(1, std::memory_order_relaxed);
    // Connections refused here are already in `accepted`. With a cap of 100, the refusal starts
    // when 100 are open.
    if (state->open.load(std::memory_order_relaxed) >= state->settings.max_connections) {
      refuse_connection(state, std::move(socket));
      continue;
    }
    if (!state->stream_factory) {
      start_connection(state, strand, tcp_stream(std::move(socket)));
      continue;
    }
    // A stream that needs a handshake makes it on the connection's strand.
    asio::co_spawn(
        strand,
        [state, strand, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
          std::unique_ptr<Stream> stream = co_await state->stream_factory(std::move(socket));
          if (stream) start_connection(state, strand, std::move(stream));
        },
        asio::detached);
  }
  // The flag changes under the mutex so that stop() cannot miss the wake-up between testing its
  // condition and going to sleep.
  std::lock_guard lock(state->mutex);
  state->accepting = false;
  state->ended.notify_all();
}

}  // namespace

void Server::State::add(Connection* connection, std::weak_ptr<Connection> ref) {
  open.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex);
  connections.emplace(connection, std::move(ref));
  // stop() closes only the connections it finds in the map, so one added after that pass must be
  // closed here or stop() would wait for it in vain.
  if (stopping) {
    if (auto live = connections[connection].lock()) close_connection(live);
  }
}

void Server::State::remove(Connection* connection) {
  open.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex);
  connections.erase(connection);
  if (connections.empty()) ended.notify_all();
}

Server::Server(asio::io_context& context, Settings settings, Handler handler)
    : state_(std::make_shared<State>(context, std::move(settings), std::move(handler))) {}

Server::~Server() { stop(); }

void Server::set_admission_check(AdmissionCheck check) { state_->admission = std::move(check); }

// accept_loop() reads the factory without the mutex, which is why it must be set before start().
void Server::set_stream_factory(StreamFactory factory) { state_->stream_factory = std::move(factory); }

KResult<asio::ip::tcp::endpoint> Server::listen(const std::string& host, int port) {
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(state_->context);
  const auto found = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::passive, ec);
  if (ec) return KERROR("unknown host {}: {}", host, ec.message());
  std::string reason = "no address";
  // Tries the resolved addresses in turn and keeps the first that binds and listens; if all fail,
  // the last reason is returned.
  for (const auto& entry : found) {
    asio::ip::tcp::acceptor& acceptor = state_->acceptor;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    // Read back from the socket, so that a request for port 0 yields the port the system chose.
    if (!ec) return acceptor.local_endpoint();
    reason = ec.message();
    asio::error_code ignored;
    // The acceptor must be closed before the next round, because open() fails on one that is
    // already open.
    acceptor.close(ignored);
  }
  return KERROR("{}", reason);
}

// Goes around the accept loop, so neither the connection cap nor the stream factory is applied
// here.
void Server::serve(const std::function<std::unique_ptr<Stream>(const asio::any_io_executor&)>& make) {
  asio::any_io_executor strand = asio::make_strand(state_->context);
  start_connection(state_, strand, make(strand));
}

void Server::start() {
  {
    std::lock_guard lock(state_->mutex);
    // Set before the coroutine is spawned, so that a stop() right after start() waits for the loop
    // to end.
    state_->accepting = true;
  }
  asio::co_spawn(state_->context, accept_loop(state_), asio::detached);
}

void Server::stop() {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping && state_->connections.empty() && !state_->accepting) return;
  state_->stopping = true;
  // Closing the acceptor on the context makes the pending accept complete with an error, which
  // ends accept_loop().
  asio::post(state_->context, [state = state_] {
    asio::error_code ignored;
    state->acceptor.close(ignored);
  });
  for (auto& [raw, ref] : state_->connections) {
    // The map holds weak references: a connection already being destroyed yields null and is
    // skipped.
    if (auto live = ref.lock()) close_connection(live);
  }
  // The wait releases the mutex, which remove() and accept_loop() need in order to report their
  // end. It gives up after kStopWait.
  state_->ended.wait_for(lock, kStopWait, [&] { return state_->connections.empty() && !state_->accepting; });
}

// Each counter is read on its own, so figures taken while the server runs may not agree exactly
// with one another.
ServerStats Server::stats() const {
  ServerStats out;
  out.open_connections = state_->open.load(std::memory_order_relaxed);
  out.accepted_connections = state_->accepted.load(std::memory_order_relaxed);
  out.refused_connections = state_->refused.load(std::memory_order_relaxed);
  out.bodies_in_flight = state_->bodies.load(std::memory_order_relaxed);
  out.body_bytes_in_flight = state_->body_bytes.load(std::memory_order_relaxed);
  out.bytes_in = state_->bytes_in.load(std::memory_order_relaxed);
  out.bytes_out = state_->bytes_out.load(std::memory_order_relaxed);
  for (size_t i = 0; i < out.replies_by_status.size(); ++i) {
    // Index i stands for status 100 + i, so 404 is counted at 304.
    out.replies_by_status[i] = state_->replies[i].load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace kavex::http
