// An incremental parser of HTTP/1.1 requests, strict and bounded by the
// limits of the settings: it takes bytes as they arrive, stops after the
// head so that the caller can look at it before the body is read, then
// gathers the body (Content-Length or chunked). A request it refuses comes
// with the status to answer: 400 for malformed syntax, a malformed, signed
// or repeated Content-Length, or Content-Length beside Transfer-Encoding;
// 501 for a transfer coding other than chunked; 413 for a body over the
// limit; 414 for a target over the limit; 431 for too many header fields or
// bytes.
//
// Thread-safety: one user at a time.
#ifndef KAVEX_HTTP_REQUEST_PARSER_H_
#define KAVEX_HTTP_REQUEST_PARSER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/settings.h"

namespace kavex::http {

// Why a request was refused.
struct Refusal {
  int status = 400;
  std::string message;
};

class RequestParser {
 public:
  enum class State {
    kNeedMore,  // feed more bytes
    kHead,      // the head is complete (head()); call read_body() to go on
    kDone,      // the request is complete (take())
    kRefused,   // refusal() says why; the connection cannot be used further
  };

  explicit RequestParser(const Settings& settings);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Starts a new request.
  void reset();
  // Parses what it can of `bytes` (the bytes not consumed before, followed by
  // new ones) and returns how many it consumed; state() tells what follows.
  size_t feed(std::string_view bytes);
  // After kHead: goes on with the body (the next feed() reads it).
  void read_body();

  State state() const { return state_; }
  // Whether any byte of this request was consumed.
  bool started() const { return started_; }
  const RequestHead& head() const { return request_.head; }
  const Refusal& refusal() const { return refusal_; }
  // The bytes of the body gathered so far.
  size_t body_bytes() const { return request_.body.size(); }
  // After kDone: the request (the parser must be reset() before reuse).
  Request take() { return std::move(request_); }

 private:
  class Impl;
  const Settings& settings_;
  std::unique_ptr<Impl> impl_;
  Request request_;
  Refusal refusal_;
  State state_ = State::kNeedMore;
  bool started_ = false;
};

}  // namespace kavex::http

#endif  // KAVEX_HTTP_REQUEST_PARSER_H_
