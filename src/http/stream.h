// The byte stream a connection of the server runs on: plain TCP here; a TLS
// stream is another implementation, made by the server's stream factory
// from each accepted socket.
//
// Thread-safety: a stream is used on its connection's executor only.
#ifndef KAVEX_HTTP_STREAM_H_
#define KAVEX_HTTP_STREAM_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kavex::http {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads some bytes into `buffer`; sets `ec` (asio::error::eof at the end).
  virtual asio::awaitable<size_t> read_some(asio::mutable_buffer buffer, asio::error_code& ec) = 0;
  // Writes some of `buffers`; sets `ec` on failure.
  virtual asio::awaitable<size_t> write_some(std::span<const asio::const_buffer> buffers, asio::error_code& ec) = 0;
  // Ends the sending side (the client reads the end after what was sent).
  virtual void shutdown_send() = 0;
  // Closes the stream: pending reads and writes end with an error.
  virtual void close() = 0;
};

// Makes the stream of an accepted socket (a TLS stream does its handshake
// here); nullptr refuses the connection.
using StreamFactory = std::function<asio::awaitable<std::unique_ptr<Stream>>(asio::ip::tcp::socket)>;

// A stream on a socket of Asio's (a TCP socket, a local one in tests).
template <typename Socket>
class SocketStream final : public Stream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<size_t> read_some(asio::mutable_buffer buffer, asio::error_code& ec) override {
    return socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<size_t> write_some(std::span<const asio::const_buffer> buffers, asio::error_code& ec) override {
    return socket_.async_write_some(buffers, asio::redirect_error(asio::use_awaitable, ec));
  }
  void shutdown_send() override {
    asio::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  }
  void close() override {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
};

// A plain TCP stream (with TCP_NODELAY set).
std::unique_ptr<Stream> tcp_stream(asio::ip::tcp::socket socket);

}  // namespace kavex::http

#endif  // KAVEX_HTTP_STREAM_H_
