// A reply of the server (server.h): a status, header fields and a body given
// whole, or produced by a coroutine that writes it piece by piece with
// chunked transfer (BodyWriter).
//
// Thread-safety: a Response is a value; a BodyWriter is used by the
// coroutine it is given to only, on the connection's executor.
#ifndef KAVEX_HTTP_RESPONSE_H_
#define KAVEX_HTTP_RESPONSE_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace kavex::http {

// The body of a streamed reply, written by its producer.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Adds `bytes` to the body; they are sent once enough wait or at flush().
  // False once the client is gone (the producer should stop).
  virtual asio::awaitable<bool> write(std::string_view bytes) = 0;
  // Sends what waits. False once the client is gone.
  virtual asio::awaitable<bool> flush() = 0;
  // Ends the reply as incomplete: what waits is sent, then the connection is
  // closed without the final chunk, so that no client takes the body as
  // whole. Later writes do nothing.
  virtual void abort() = 0;
  // False once the connection is closed (a write failed, or the server is
  // stopping): a producer that waits for something to send looks here.
  virtual bool open() const = 0;
};

struct Response {
  // A producer of a streamed body: writes it through the writer and
  // returns; the body is complete then unless it called abort().
  using Producer = std::function<asio::awaitable<void>(BodyWriter&)>;

  int status = 200;
  std::string content_type = "application/json";
  // Further fields; the server sets Content-Length, Transfer-Encoding and
  // Connection itself.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // When set, the body instead, sent with chunked transfer.
  Producer stream;
  // Closes the connection after this reply.
  bool close = false;
};

// {"error": message} as application/json with `status`.
Response error_response(int status, std::string_view message);

// The reason phrase of a status ("Not Found"), "Unknown" for one without.
std::string_view reason_phrase(int status);

}  // namespace kavex::http

#endif  // KAVEX_HTTP_RESPONSE_H_
