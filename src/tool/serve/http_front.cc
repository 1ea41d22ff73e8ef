#include "tool/serve/http_front.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>

#include <httplib.h>

#include "core/logging.h"
#include "core/text.h"
#include "tool/wire/json.h"

namespace kavex::tool {
namespace {

// Requests one kept-alive connection may carry.
constexpr size_t kKeepAliveRequests = 1'000'000'000;
// Connections waiting to be accepted.
constexpr int kListenBacklog = 1024;

void reply_error(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(json_text(error_json(message)), "application/json");
}

const char* default_message(int status) {
  switch (status) {
    case 400: return "Bad request";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    case 408: return "Request timeout";
    case 413: return "Request body too large";
    case 414: return "Request URI too long";
    case 416: return "Range not satisfiable";
    case 431: return "Request header fields too large";
    default: return status >= 500 ? "Internal server error" : "Request refused";
  }
}

// The request as the handlers take it: the path as the server decoded it,
// the raw query string of the target (the server's own parameter map also
// holds the fields of a form body).
HttpRequest decoded(const httplib::Request& req, std::string body) {
  const auto question = req.target.find('?');
  HttpRequest out{.method = req.method,
                  .path = req.path,
                  .query = question == std::string::npos ? std::string() : req.target.substr(question + 1),
                  .content_type = std::nullopt,
                  .body = std::move(body)};
  if (req.has_header("Content-Type")) out.content_type = req.get_header_value("Content-Type");
  if (req.has_header("Host")) out.host = req.get_header_value("Host");
  if (req.has_header("Origin")) out.origin = req.get_header_value("Origin");
  if (req.has_header("Authorization")) out.authorization = req.get_header_value("Authorization");
  return out;
}

// Writes `reply` into `res`: whole, or streamed with chunked transfer (a cut
// stream closes the connection without the final chunk).
void write_reply(HttpReply reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.stream) {
    res.set_content(std::move(reply.body), reply.content_type);
    return;
  }
  std::shared_ptr<ReplyBody> stream = std::move(reply.stream);
  res.set_chunked_content_provider(
      reply.content_type,
      [stream](size_t, httplib::DataSink& sink) {
        std::string piece;
        const auto next = stream->next(piece);
        if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
        if (next == ReplyBody::Next::kDone) sink.done();
        return next != ReplyBody::Next::kCut;
      },
      [stream](bool) { stream->close(); });
}

// Runs `handler` on the request and writes its reply into `res`.
void send(const HttpRoute::Handler& handler, const httplib::Request& req, std::string body, httplib::Response& res) {
  write_reply(handler(decoded(req, std::move(body))), res);
}

// Writes the refusal of a request by its head into `res`; false when it may
// go on.
bool refused(const HttpService& service, const httplib::Request& req, httplib::Response& res) {
  auto refusal = admit_request(service, decoded(req, std::string()));
  if (!refusal) return false;
  // A body left unread ends the connection.
  res.set_header("Connection", "close");
  write_reply(std::move(*refusal), res);
  return true;
}

// Why an address cannot be listened on: the OS's word for binding a socket
// of our own to it (the server library does not keep it).
std::string listen_failure(const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int gai = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); gai != 0) {
    return ::gai_strerror(gai);
  }
  std::string reason = "the address cannot be bound";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int sock = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    const bool bound = ::bind(sock, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(sock, 1) == 0;
    if (!bound) reason = std::strerror(errno);
    ::close(sock);
    if (bound) {
      reason = "the address could be bound a moment later; try again";
      break;
    }
  }
  ::freeaddrinfo(found);
  return reason;
}

// Applies the settings to `server` and registers the routes, the JSON error
// bodies and the exception handler. `service` must outlive the server.
void install_http_routes(httplib::Server& server, HttpService& service) {
  const HttpSettings& settings = service.settings;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_keep_alive_timeout(std::max<time_t>(1, (settings.idle_timeout.count() + 999) / 1000));
  server.set_read_timeout(settings.read_timeout);
  server.set_write_timeout(settings.write_timeout);
  server.set_payload_max_length(settings.max_body_bytes);
  const size_t threads = settings.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

  for (auto& route : http_routes(service)) {
    auto handler = std::make_shared<HttpRoute::Handler>(std::move(route.handler));
    const std::string method = route.method;
    const size_t limit = settings.max_body_bytes;
    // Routes of methods that may carry a body read it themselves, so that
    // the server neither parses a form body nor applies its own form limit.
    const HttpService* admitting = &service;
    auto with_body = [handler, limit, admitting](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
      if (refused(*admitting, req, res)) return;
      std::string body;
      bool too_long = false;
      const bool read = reader([&](const char* data, size_t size) {
        if (body.size() + size > limit) {
          too_long = true;
          return false;
        }
        body.append(data, size);
        return true;
      });
      if (!read || too_long) {
        res.set_header("Connection", "close");
        if (too_long || res.status == 413) {
          return reply_error(res, 413, fmt::format("The request body is larger than the limit of {} bytes", limit));
        }
        return reply_error(res, 400, "Failed to read the request body");
      }
      send(*handler, req, std::move(body), res);
    };
    auto without_body = [handler, admitting](const httplib::Request& req, httplib::Response& res) {
      if (refused(*admitting, req, res)) return;
      send(*handler, req, std::string(), res);
    };
    if (route.method == "GET") server.Get(route.pattern, without_body);
    else if (route.method == "OPTIONS") server.Options(route.pattern, without_body);
    else if (route.method == "PUT") server.Put(route.pattern, with_body);
    else if (route.method == "DELETE") server.Delete(route.pattern, with_body);
    else if (route.method == "POST") server.Post(route.pattern, with_body);
    else if (route.method == "PATCH") server.Patch(route.pattern, with_body);
  }

  // Every error reply has a JSON body, the server's own (413, 414, ...) too.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) reply_error(res, res.status, default_message(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    reply_error(res, 500, what);
  });
}

}  // namespace

KResult<ListenAddress> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  int port = -1;
  if (colon != std::string_view::npos) {
    const std::string_view digits = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) port = -1;
  }
  std::string_view host = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port < 0 || port > 65535) {
    return KERROR("Invalid listen address {}: expected HOST:PORT", quoted_form(text));
  }
  return ListenAddress{std::string(host), port};
}

KResult<void> serve_http(HttpService& service, std::string_view listen, const sigset_t& signals,
                         const std::function<void(const std::string&)>& on_listening) {
  const ListenAddress address = KTRY(parse_listen_address(listen));
  if (!is_loopback_host(address.host)) {
    logger("kavex_host")->warn("Listening on {}, which is not a loopback address, over plain HTTP{}", address.host,
                               service.tokens == nullptr ? " and without tokens" : "");
  }
  httplib::Server server;
  install_http_routes(server, service);
  // The server listens with a short backlog of its own; the listening
  // socket is kept to lengthen it once bound.
  int listening_socket = -1;
  server.set_socket_options([&listening_socket](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listening_socket = sock;
  });
  int port = address.port;
  const bool bound = port == 0 ? (port = server.bind_to_any_port(address.host)) > 0
                               : server.bind_to_port(address.host, port);
  if (!bound) return KERROR("Failed to listen on {}: {}", quoted_form(listen), listen_failure(address));
  if (listening_socket >= 0) ::listen(listening_socket, kListenBacklog);

  // A signal stops the server; when the server ends by itself, the waiter is
  // woken with one of the signals it waits for.
  std::atomic<bool> signalled = false;
  std::atomic<bool> finished = false;
  std::thread waiter([&] {
    int signal = 0;
    if (sigwait(&signals, &signal) == 0 && !finished) {
      signalled = true;
      server.stop();
    }
  });
  on_listening(fmt::format("{}:{}", address.host, port));
  const bool served = server.listen_after_bind();
  finished = true;
  if (!signalled) {
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&signals, signal) == 1) {
        pthread_kill(waiter.native_handle(), signal);
        break;
      }
    }
  }
  waiter.join();
  if (!served && !signalled) return KERROR("The HTTP service on {} failed", quoted_form(listen));
  return ok_result();
}

}  // namespace kavex::tool
