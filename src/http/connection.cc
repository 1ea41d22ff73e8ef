// One connection of the server: a coroutine on a strand of its own that
// reads requests, checks them, calls the handler and writes the replies,
// with a watchdog timer that closes the stream once a deadline passes.
#include <algorithm>
#include <any>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "http/request_parser.h"
#include "http/server_state.h"

namespace kavex::http {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read at a time.
constexpr size_t kReadBytes = 16 << 10;
// Bytes read first into an empty buffer: enough for most requests, and all
// that an idle connection holds while it waits for its next request.
constexpr size_t kFirstReadBytes = 1 << 10;
// A streamed body is sent in chunks of at least this many bytes (or at
// flush()).
constexpr size_t kChunkBytes = 32 << 10;
// How long a connection that is closed after a refusal keeps reading (and
// dropping) what the client still sends, so that the client reads the reply
// before the connection ends.
constexpr auto kLingerTime = std::chrono::seconds(1);
// The part of the body budget a chunked body takes at a time.
constexpr uint64_t kChunkedReserveBytes = 64 << 10;

// Up to three buffers written one after another (a head and a body; a
// chunk's size line, bytes and end).
struct Gather {
  std::array<asio::const_buffer, 3> parts;
  size_t count = 0;
  void add(asio::const_buffer buffer) { parts[count++] = buffer; }
};

// Appends `value` in decimal, or in hexadecimal with `base` 16.
void append_decimal(std::string& text, uint64_t value, int base = 10) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value, base).ptr;
  text.append(digits, end);
}

// Appends the header field line "NAME: VALUE".
void append_field(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += ": ";
  text += value;
  text += "\r\n";
}

}  // namespace

std::unique_ptr<Stream> tcp_stream(asio::ip::tcp::socket socket) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket));
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> state, asio::any_io_executor executor, std::unique_ptr<Stream> stream)
      : state_(std::move(state)),
        executor_(executor),
        stream_(std::move(stream)),
        timer_(executor),
        parser_(state_->settings) {}

  ~Connection() {
    if (held_bytes_ > 0) state_->release_body(held_bytes_);
  }

  const asio::any_io_executor& executor() const { return executor_; }

  // Closes the stream (on the strand).
  void close() {
    if (closed_) return;
    closed_ = true;
    stream_->close();
    timer_.cancel();
  }

  asio::awaitable<void> run();
  asio::awaitable<void> watch();

  // The streamed body of a reply (response.h).
  class ChunkWriter;

 private:
  // Moves the deadline; the watchdog closes the stream once it passes.
  void set_deadline(Clock::time_point at) {
    deadline_ = at;
    if (at < timer_.expiry()) timer_.expires_at(at);  // wakes the watchdog earlier
  }
  void deadline_in(std::chrono::milliseconds after) { set_deadline(Clock::now() + after); }
  void no_deadline() { deadline_ = Clock::time_point::max(); }

  std::string_view unconsumed() const { return std::string_view(in_.get() + in_begin_, in_end_ - in_begin_); }
  void consume(size_t n) {
    in_begin_ += n;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  }

  // Reads more bytes after the unconsumed ones; false at the end of the
  // stream or on an error. The buffer grows without its new room being
  // filled first (the read overwrites it).
  asio::awaitable<bool> read_more() {
    if (in_begin_ > 0) {
      std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    const size_t have = in_end_;
    // A connection that waits with nothing buffered gives back what a large
    // request made its buffer grow to, so that idle connections stay small.
    if (have == 0 && in_capacity_ > kFirstReadBytes) {
      in_.reset();
      in_capacity_ = 0;
    }
    const size_t want = have == 0 ? kFirstReadBytes : kReadBytes;
    if (have + want > in_capacity_) {
      const size_t capacity = std::max(have + want, 2 * in_capacity_);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (have > 0) std::memcpy(grown.get(), in_.get(), have);
      in_ = std::move(grown);
      in_capacity_ = capacity;
    }
    asio::error_code ec;
    const size_t n = co_await stream_->read_some(asio::buffer(in_.get() + have, want), ec);
    in_end_ = have + n;
    state_->bytes_in.fetch_add(n, std::memory_order_relaxed);
    co_return !ec && n > 0;
  }

  // Writes all of `buffers`; each write may wait write_timeout for the client
  // to take more bytes, and no deadline is left set after the last. False
  // when the connection failed.
  asio::awaitable<bool> write_all(Gather gather) {
    const std::span<asio::const_buffer> buffers(gather.parts.data(), gather.count);
    size_t first = 0;
    while (first < buffers.size()) {
      if (closed_) co_return false;
      deadline_in(state_->settings.write_timeout);
      asio::error_code ec;
      size_t n = co_await stream_->write_some(buffers.subspan(first), ec);
      if (ec) {
        close();
        co_return false;
      }
      state_->bytes_out.fetch_add(n, std::memory_order_relaxed);
      while (first < buffers.size() && n >= buffers[first].size()) n -= buffers[first++].size();
      if (first < buffers.size()) buffers[first] += n;
    }
    // The time a streamed body takes to make its next piece is not the
    // client's.
    no_deadline();
    co_return true;
  }

  // The status line and fields of `response`; a body of `length` bytes, or
  // chunked when nullopt.
  std::string head_text(const Response& response, std::optional<size_t> length, bool keep_alive) const {
    const std::string_view reason = reason_phrase(response.status);
    size_t size = 64 + reason.size() + response.content_type.size();
    for (const auto& [name, value] : response.fields) size += name.size() + value.size() + 4;
    std::string text;
    text.reserve(size);
    text += "HTTP/1.1 ";
    append_decimal(text, static_cast<uint64_t>(response.status));
    text += ' ';
    text += reason;
    text += "\r\n";
    if (!response.content_type.empty()) append_field(text, "Content-Type", response.content_type);
    for (const auto& [name, value] : response.fields) append_field(text, name, value);
    if (length) {
      text += "Content-Length: ";
      append_decimal(text, *length);
      text += "\r\n";
    } else if (http11_) {
      text += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive) {
      text += "Connection: close\r\n";
    } else if (!http11_) {
      text += "Connection: keep-alive\r\n";
    }
    text += "\r\n";
    return text;
  }

  // Sends `response` (no body for HEAD); false when the connection cannot be
  // kept for another request.
  asio::awaitable<bool> send(Response response, bool keep_alive);

  // Sends an error reply and ends the connection.
  asio::awaitable<void> refuse(int status, std::string_view message, bool retry_after = false) {
    Response response = error_response(status, message);
    if (retry_after) response.fields.emplace_back("Retry-After", std::to_string(state_->settings.retry_after.count()));
    co_await send(std::move(response), false);
  }

  // Ends the connection after a reply: the client gets the end of the
  // stream after it, and what it still sends is read and dropped for a
  // moment so that it reads the reply rather than a reset.
  asio::awaitable<void> linger() {
    if (closed_) co_return;
    stream_->shutdown_send();
    set_deadline(Clock::now() + std::min<Clock::duration>(kLingerTime, state_->settings.read_timeout));
    std::string scratch(kReadBytes, '\0');
    for (;;) {
      asio::error_code ec;
      const size_t n = co_await stream_->read_some(asio::buffer(scratch), ec);
      if (ec || n == 0 || closed_) break;
    }
  }

  // Keeps `bytes` of the body budget while the request is held.
  bool hold_body(uint64_t bytes) {
    if (bytes <= held_bytes_) return true;
    if (!state_->reserve_body(bytes - held_bytes_)) return false;
    held_bytes_ = bytes;
    return true;
  }
  void release_body() {
    state_->release_body(held_bytes_);
    held_bytes_ = 0;
  }

  // One request and its reply; false when the connection ends.
  asio::awaitable<bool> serve_one();

  std::shared_ptr<Server::State> state_;
  asio::any_io_executor executor_;
  std::unique_ptr<Stream> stream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  RequestParser parser_;
  // What was read: bytes [in_begin_, in_end_) are not consumed yet.
  std::unique_ptr<char[]> in_;
  size_t in_capacity_ = 0;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  uint64_t held_bytes_ = 0;
  bool http11_ = true;
  bool head_request_ = false;
  bool closed_ = false;
};

class Connection::ChunkWriter final : public BodyWriter {
 public:
  explicit ChunkWriter(Connection& connection, bool discard) : connection_(connection), discard_(discard) {}

  asio::awaitable<bool> write(std::string_view bytes) override {
    if (failed_ || aborted_ || discard_) co_return !failed_ && !discard_;
    pending_.append(bytes);
    if (pending_.size() >= kChunkBytes) co_return co_await flush();
    co_return true;
  }

  asio::awaitable<bool> flush() override {
    if (failed_ || discard_) co_return false;
    if (pending_.empty()) co_return true;
    std::string size;
    append_decimal(size, pending_.size(), 16);
    size += "\r\n";
    const bool chunked = connection_.http11_;
    Gather buffers;
    if (chunked) buffers.add(asio::buffer(size));
    buffers.add(asio::buffer(pending_));
    if (chunked) buffers.add(asio::buffer("\r\n", 2));
    failed_ = !co_await connection_.write_all(buffers);
    pending_.clear();
    co_return !failed_;
  }

  void abort() override { aborted_ = true; }

  bool open() const override { return !failed_ && !connection_.closed_; }

  // After the producer returned: the end of the body; false when the
  // connection cannot go on.
  asio::awaitable<bool> finish() {
    if (discard_) co_return true;
    if (!co_await flush()) co_return false;
    if (aborted_ || !connection_.http11_) co_return false;
    Gather last;
    last.add(asio::buffer("0\r\n\r\n", 5));
    failed_ = !co_await connection_.write_all(last);
    co_return !failed_;
  }

 private:
  Connection& connection_;
  const bool discard_;  // a reply to HEAD: the body is not sent
  std::string pending_;
  bool failed_ = false;
  bool aborted_ = false;
};

asio::awaitable<bool> Connection::send(Response response, bool keep_alive) {
  state_->count_reply(response.status);
  if (response.close) keep_alive = false;
  if (response.stream) {
    // An HTTP/1.0 client gets the body up to the end of the connection.
    if (!http11_) keep_alive = false;
    const std::string head = head_text(response, std::nullopt, keep_alive);
    Gather buffers;
    buffers.add(asio::buffer(head));
    if (!co_await write_all(buffers)) co_return false;
    ChunkWriter writer(*this, head_request_);
    Response::Producer producer = std::move(response.stream);
    try {
      co_await producer(writer);
    } catch (const std::exception&) {
      writer.abort();
    }
    const bool complete = co_await writer.finish();
    co_return complete && keep_alive;
  }
  const std::string head = head_text(response, response.body.size(), keep_alive);
  Gather buffers;
  buffers.add(asio::buffer(head));
  if (!head_request_ && !response.body.empty()) buffers.add(asio::buffer(response.body));
  if (!co_await write_all(buffers)) co_return false;
  co_return keep_alive;
}

asio::awaitable<bool> Connection::serve_one() {
  const Settings& settings = state_->settings;
  parser_.reset();
  head_request_ = false;
  // The head: the idle timeout until its first byte, then read_timeout for
  // the whole of it (a client sending a byte at a time gets no longer).
  deadline_in(settings.idle_timeout);
  bool started = false;
  for (;;) {
    consume(parser_.feed(unconsumed()));
    if (parser_.state() != RequestParser::State::kNeedMore) break;
    if (!started && parser_.started()) {
      started = true;
      deadline_in(settings.read_timeout);
    }
    // The end of the stream, or the watchdog closed it: no reply.
    if (!co_await read_more()) co_return false;
  }
  if (parser_.state() == RequestParser::State::kRefused) {
    co_await refuse(parser_.refusal().status, parser_.refusal().message);
    co_return false;
  }
  const RequestHead& head = parser_.head();
  http11_ = head.version >= 11;
  head_request_ = head.method == "HEAD";
  const bool has_body = head.chunked || head.content_length.value_or(0) > 0;

  std::any context;
  if (state_->admission) {
    std::optional<Response> answer;
    try {
      answer = state_->admission(head, context);
    } catch (const std::exception& e) {
      answer = error_response(500, e.what());
    }
    if (answer) {
      // The body is not read: the connection ends after the reply.
      const bool keep = co_await send(std::move(*answer), head.keep_alive && !has_body);
      co_return keep;
    }
  }
  if (head.content_length && *head.content_length > settings.max_body_bytes) {
    co_await refuse(413, fmt::format("The request body is larger than the limit of {} bytes", settings.max_body_bytes));
    co_return false;
  }
  if (!hold_body(head.chunked ? kChunkedReserveBytes : head.content_length.value_or(0))) {
    co_await refuse(503, "Too many request bodies are in flight; try again later", true);
    co_return false;
  }
  if (has_body && head.expect_continue && head.version >= 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Gather buffers;
    buffers.add(asio::buffer(kContinue));
    if (!co_await write_all(buffers)) co_return false;
  }
  parser_.read_body();
  for (;;) {
    consume(parser_.feed(unconsumed()));
    if (head.chunked && !hold_body((parser_.body_bytes() / kChunkedReserveBytes + 1) * kChunkedReserveBytes)) {
      co_await refuse(503, "Too many request bodies are in flight; try again later", true);
      co_return false;
    }
    if (parser_.state() != RequestParser::State::kNeedMore) break;
    deadline_in(settings.read_timeout);
    if (!co_await read_more()) co_return false;
  }
  if (parser_.state() == RequestParser::State::kRefused) {
    co_await refuse(parser_.refusal().status, parser_.refusal().message);
    co_return false;
  }

  Request request = parser_.take();
  request.context = std::move(context);
  const bool keep_alive = request.head.keep_alive;
  no_deadline();
  state_->bodies.fetch_add(1, std::memory_order_relaxed);
  Response response;
  try {
    response = co_await state_->handler(request);
  } catch (const std::exception& e) {
    response = error_response(500, e.what());
  }
  state_->bodies.fetch_sub(1, std::memory_order_relaxed);
  request = Request();
  release_body();
  if (closed_) co_return false;
  co_return co_await send(std::move(response), keep_alive);
}

asio::awaitable<void> Connection::run() {
  try {
    while (!closed_ && co_await serve_one()) {
    }
    co_await linger();
  } catch (const std::exception&) {
  }
  close();
}

asio::awaitable<void> Connection::watch() {
  while (!closed_) {
    timer_.expires_at(deadline_);
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    if (Clock::now() >= deadline_) close();
  }
}

void close_connection(const std::shared_ptr<Connection>& connection) {
  asio::post(connection->executor(), [connection] { connection->close(); });
}

void start_connection(std::shared_ptr<Server::State> state, asio::any_io_executor executor,
                      std::unique_ptr<Stream> stream) {
  auto connection = std::make_shared<Connection>(state, executor, std::move(stream));
  state->add(connection.get(), connection);
  asio::co_spawn(executor, [connection]() { return connection->watch(); }, asio::detached);
  asio::co_spawn(
      executor, [connection]() { return connection->run(); },
      [state, raw = connection.get()](std::exception_ptr) { state->remove(raw); });
}

void refuse_connection(std::shared_ptr<Server::State> state, asio::ip::tcp::socket socket) {
  state->refused.fetch_add(1, std::memory_order_relaxed);
  state->count_reply(503);
  auto reply = std::make_shared<std::string>();
  const std::string body = error_response(503, "The server has too many connections; try again later").body;
  *reply = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      state->settings.retry_after.count(), body.size(), body);
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  asio::async_write(*sock, asio::buffer(*reply), [sock, reply](asio::error_code, size_t) {
    asio::error_code ignored;
    sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    sock->close(ignored);
  });
}

}  // namespace kavex::http
