/*
 * Loads a certificate and key once into a shared TLS context, then wraps each accepted socket in a
 * TLS stream on that context. The factory's coroutine runs the server handshake against a timer
 * that closes the TCP socket on expiry, which ends the pending handshake with an error. Only a
 * completed handshake yields a Stream; reads and writes then pass through the TLS layer, while
 * shutdown and close act on the TCP socket beneath it.
 */
#include "http/tls_stream.h"

#include <memory>

#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/text.h"

namespace kavex::http {
namespace {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

class TlsStream final : public Stream {
 public:
  explicit TlsStream(std::shared_ptr<TlsSocket> tls) : tls_(std::move(tls)) {}
  asio::awaitable<size_t> read_some(asio::mutable_buffer buffer, asio::error_code& ec) override {
    return tls_->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<size_t> write_some(std::span<const asio::const_buffer> buffers, asio::error_code& ec) override {
    return tls_->async_write_some(buffers, asio::redirect_error(asio::use_awaitable, ec));
  }
  // The TCP end is shut: what was sent is complete by its own framing
  // (Content-Length or the last chunk), so no close_notify is awaited.
  void shutdown_send() override {
    asio::error_code ignored;
    tls_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void close() override {
    asio::error_code ignored;
    tls_->lowest_layer().close(ignored);
  }

 private:
  // Shared rather than held by value so that the handshake timer's handler can refer to it weakly.
  std::shared_ptr<TlsSocket> tls_;
};

std::string openssl_reason(const asio::error_code& ec) { return ec.message(); }

}  // namespace

KResult<StreamFactory> tls_stream_factory(const std::filesystem::path& cert, const std::filesystem::path& key,
                                          std::chrono::milliseconds handshake_timeout) {
  // Held by shared_ptr because std::function needs copyable captures and an SSL context can only
  // be moved; copies of the factory share this one.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                       asio::ssl::context::single_dh_use);
  asio::error_code ec;
  // The certificate goes in before the key, so that OpenSSL can check the key against it and a
  // mismatch fails at the key's step.
  context->use_certificate_chain_file(cert.string(), ec);
  if (ec) return KERROR("Failed to load the TLS certificate {}: {}", quoted_form(cert.string()), openssl_reason(ec));
  context->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
  if (ec) return KERROR("Failed to load the TLS key {}: {}", quoted_form(key.string()), openssl_reason(ec));
  // The captures live in this function object, not in the coroutine's frame, so the factory must
  // outlive the calls that still read them.
  return StreamFactory(
      [context, handshake_timeout](asio::ip::tcp::socket socket) -> asio::awaitable<std::unique_ptr<Stream>> {
        asio::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto tls = std::make_shared<TlsSocket>(std::move(socket), *context);
        // The timer runs on this coroutine's executor (the connection's
        // strand), as the handshake's completion does.
        asio::steady_timer timer(co_await asio::this_coro::executor, handshake_timeout);
        // The weak reference keeps a waiting handler from holding the socket open after a failed
        // handshake has dropped it. A cancelled wait arrives with an error and leaves the socket
        // alone.
        timer.async_wait([weak = std::weak_ptr<TlsSocket>(tls)](asio::error_code waited) {
          if (waited) return;
          if (auto live = weak.lock()) {
            asio::error_code closed;
            live->lowest_layer().close(closed);
          }
        });
        asio::error_code shaken;
        co_await tls->async_handshake(asio::ssl::stream_base::server,
                                      asio::redirect_error(asio::use_awaitable, shaken));
        timer.cancel();
        // A failed handshake and one cut off by the timer both end here; returning drops the last
        // owner of the stream, which closes the socket.
        if (shaken) co_return nullptr;
        co_return std::make_unique<TlsStream>(std::move(tls));
      });
}

}  // namespace kavex::http
