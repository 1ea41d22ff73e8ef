#include "tool/serve/http_front.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "core/logging.h"
#include "core/text.h"
#include "host/parameters.h"
#include "tool/command/commands.h"
#include "tool/wire/render.h"
#include "tool/serve/page/web_page.h"

namespace kavex::tool {
namespace {

// Replies are sent whole when the query ends within this many bytes;
// beyond, they are streamed in chunks of about this size.
constexpr size_t kChunkBytes = 64 << 10;
// Requests one kept-alive connection may carry.
constexpr size_t kKeepAliveRequests = 1'000'000'000;
// Connections waiting to be accepted.
constexpr int kListenBacklog = 1024;

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(compact(body), "application/json");
}

// The path without its leading "/", which the router has already
// percent-decoded.
std::string_view path_key(const httplib::Request& req) {
  std::string_view path = req.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// The raw query string of the request target, undecoded. Parameters are
// read from it alone: the server's own parameter map also holds the fields
// of a form body.
std::string raw_query(const httplib::Request& req) {
  const auto question = req.target.find('?');
  return question == std::string::npos ? std::string() : req.target.substr(question + 1);
}

KResult<std::optional<Timestamp>> request_timestamp(const httplib::Request& req) {
  const auto text = KTRY(unique_parameter(raw_query(req), "timestamp"));
  if (!text) return std::optional<Timestamp>();
  return std::optional<Timestamp>(KTRY(parse_timestamp(*text)));
}

bool has_parameter(const httplib::Request& req, std::string_view name) {
  for (const auto& [key, value] : parse_parameters(raw_query(req))) {
    if (key == name) return true;
  }
  return false;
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

// Answers a write the storages would refuse; false when there is none.
bool refuse_write(HttpService& service, keyexpr key, httplib::Response& res) {
  switch (service.manager.write_refusal(key)) {
    case WriteRefusal::kNone: return false;
    case WriteRefusal::kNoStorage:
      reply_http_error(res, 404, fmt::format("No storage includes key {}", key.as_str()));
      return true;
    case WriteRefusal::kReadOnly:
      reply_http_error(res, 403, fmt::format("A storage that includes key {} is read-only", key.as_str()));
      return true;
  }
  return false;
}

// The sample of a PUT or DELETE on one key; a failure is the client's (400).
KResult<Sample> request_sample(const httplib::Request& req, const std::string& body, SampleKind kind) {
  auto key = KTRY(parse_key(path_key(req)));
  if (kind == SampleKind::Put) {
    KTRY(refuse_wildcards(key, "PUT"));
  } else {
    KTRY(refuse_wildcards(key, "DELETE", "DELETE with ?match deletes every stored key it matches"));
  }
  Value value = Value::make(KBuf());
  if (kind == SampleKind::Delete) {
    value.encoding = Encoding{};
  } else {
    value = Value::make(KBuf(body));
    if (req.has_header("Content-Type")) value.encoding = encoding_from_content_type(req.get_header_value("Content-Type"));
    // ?encoding=CODE|MIME and ?suffix=TEXT set the encoding as put's
    // --encoding and --suffix do, over what the Content-Type gives.
    const auto code = KTRY(unique_parameter(raw_query(req), "encoding"));
    if (code) value.encoding.prefix = KTRY(parse_known_encoding(*code));
    const auto suffix = KTRY(unique_parameter(raw_query(req), "suffix"));
    if (suffix) value.encoding.suffix = *suffix;
  }
  const std::optional<Timestamp> stamp = KTRY(request_timestamp(req));
  return Sample{.key_expr = std::move(key),
                .value = std::move(value),
                .kind = kind,
                .timestamp = stamp,
                .source_info = SourceInfo::empty()};
}

void handle_sample(HttpService& service, const httplib::Request& req, const std::string& body, SampleKind kind,
                   httplib::Response& res) {
  auto sample = request_sample(req, body, kind);
  if (!sample.ok()) return reply_http_error(res, 400, error_text(sample.error()));
  // A timestamp too far ahead or a suffix that is not UTF-8 is the client's.
  if (auto checked = service.manager.check_sample(*sample); !checked.ok()) {
    return reply_http_error(res, 400, error_text(checked.error()));
  }
  if (refuse_write(service, sample->key_expr.as_keyexpr(), res)) return;
  // Writes go to the runtime's few threads: a storage serialises its writes
  // on a mutex, and handing it over among three threads costs less than
  // among every connection's thread (measured: about 1.6x the rate at 16
  // connections).
  auto outcome = service.runtime.run(service.manager.ingest(std::move(sample).value()));
  if (!outcome.ok()) return reply_http_error(res, 500, error_text(outcome.error()));
  reply_json(res, 200, std::string(to_string(*outcome)));
}

void handle_delete_matching(HttpService& service, const httplib::Request& req, httplib::Response& res) {
  auto expr = parse_key(path_key(req));
  if (!expr.ok()) return reply_http_error(res, 400, error_text(expr.error()));
  auto stamp = request_timestamp(req);
  if (!stamp.ok()) return reply_http_error(res, 400, error_text(stamp.error()));
  for (const size_t i : service.manager.storages_intersecting(*expr)) {
    if (service.manager.storages()[i].read_only) {
      return reply_http_error(res, 403, fmt::format("Storage {} is read-only", quoted_form(service.manager.storages()[i].name)));
    }
  }
  auto deleted = delete_matching(service.runtime, service.manager, std::move(expr).value(), *stamp);
  if (!deleted.ok()) return reply_http_error(res, 500, error_text(deleted.error()));
  reply_json(res, 200, {{"deleted", *deleted}});
}

// A JSON array rendered from a stream's batches as they come: a query's
// replies (StreamedQuery) or a listing's entries (StreamedListing); `render`
// adds the elements of one item of a batch.
template <typename Stream, typename Item>
struct ArrayReply {
  std::unique_ptr<Stream> stream;
  std::function<void(ArrayReply&, const Item&)> render;
  std::string pending;  // rendered, not sent yet
  size_t count = 0;
  bool ended = false;

  void add(const nlohmann::json& element) {
    pending += count++ == 0 ? '[' : ',';
    pending += compact(element);
  }

  // Renders items until `bytes` wait or the stream has ended.
  void fill(size_t bytes) {
    std::vector<Item> batch;
    while (!ended && pending.size() < bytes) {
      if (!stream->next(batch)) {
        ended = true;
        break;
      }
      for (const auto& item : batch) render(*this, item);
    }
  }

  // The chunked provider: sends what waits, then the next items; at the
  // end the closing bracket, or the error line and a cut connection.
  bool pump(httplib::DataSink& sink) {
    if (!pending.empty()) {
      if (!sink.write(pending.data(), pending.size())) return false;
      pending.clear();
    }
    if (!ended) {
      fill(kChunkBytes);
      return true;
    }
    if (stream->outcome().ok()) {
      const std::string_view close = count == 0 ? "[]" : "]";
      sink.write(close.data(), close.size());
      sink.done();
      return true;
    }
    const std::string line = "\n" + compact({{"error", error_text(stream->outcome().error())}}) + "\n";
    sink.write(line.data(), line.size());
    return false;
  }
};

// Answers with the array of `reply`: whole when it ends within the first
// chunk (500 when it failed by then), else streamed with chunked transfer.
template <typename Stream, typename Item>
void send_array(std::shared_ptr<ArrayReply<Stream, Item>> reply, httplib::Response& res) {
  reply->fill(kChunkBytes);
  if (reply->ended) {
    if (!reply->stream->outcome().ok()) return reply_http_error(res, 500, error_text(reply->stream->outcome().error()));
    reply->pending += reply->count == 0 ? "[]" : "]";
    res.status = 200;
    res.set_content(std::move(reply->pending), "application/json");
    return;
  }
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json", [reply](size_t, httplib::DataSink& sink) { return reply->pump(sink); },
      [reply](bool) { reply->stream.reset(); });
}

void handle_get(HttpService& service, const httplib::Request& req, httplib::Response& res) {
  auto key = parse_key(path_key(req));
  if (!key.ok()) return reply_http_error(res, 400, error_text(key.error()));
  if (service.manager.storages_intersecting(*key).empty()) {
    return reply_http_error(res, 404, fmt::format("No storage covers key expression {}", key->as_str()));
  }
  if (key->as_str().find('*') == std::string_view::npos) {
    // A single key has at most one reply per storage: answered on this
    // thread, whole (measured: about 1.5x the rate of a hand-over to the
    // runtime at 16 connections).
    auto replies = run_on_this_thread(service.manager.query(Selector{KeyExpr(std::move(key).value()), raw_query(req)}));
    if (!replies.ok()) return reply_http_error(res, 500, error_text(replies.error()));
    std::string body = "[";
    for (const auto& reply : *replies) {
      if (body.size() > 1) body += ',';
      body += compact(sample_to_json(reply));
    }
    body += ']';
    res.status = 200;
    res.set_content(std::move(body), "application/json");
    return;
  }
  auto reply = std::make_shared<ArrayReply<StreamedQuery, Sample>>();
  reply->stream = std::make_unique<StreamedQuery>(service.runtime, service.manager,
                                                  Selector{KeyExpr(std::move(key).value()), raw_query(req)});
  reply->render = [](auto& array, const Sample& sample) { array.add(sample_to_json(sample)); };
  send_array(std::move(reply), res);
}

void handle_list(HttpService& service, httplib::Response& res) {
  auto reply = std::make_shared<ArrayReply<StreamedListing, ListedBatch>>();
  reply->stream = std::make_unique<StreamedListing>(service.runtime, service.manager);
  const StorageManager* manager = &service.manager;
  reply->render = [manager](auto& array, const ListedBatch& batch) {
    const std::string& storage = manager->storages()[batch.storage].name;
    for (const auto& entry : batch.entries) array.add(entry_to_json(entry, storage));
  };
  send_array(std::move(reply), res);
}

HttpRoute::Handler method_not_allowed(std::string allow) {
  return [allow = std::move(allow)](const httplib::Request& req, const std::string&, httplib::Response& res) {
    res.set_header("Allow", allow);
    reply_http_error(res, 405, fmt::format("Method {} is not allowed here; allowed: {}", req.method, allow));
  };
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

}  // namespace

void reply_http_error(httplib::Response& res, int status, std::string_view message) {
  reply_json(res, status, {{"error", std::string(message)}});
}

std::vector<HttpRoute> http_routes(HttpService& service) {
  HttpService* s = &service;
  const std::string kAdmin = "/@(status|health|list)";
  std::vector<HttpRoute> routes = {
      {"GET", "/@status",
       [s](const httplib::Request&, const std::string&, httplib::Response& res) {
         reply_json(res, 200, s->manager.status());
       }},
      {"GET", "/@health",
       [s](const httplib::Request&, const std::string&, httplib::Response& res) {
         const size_t open = s->manager.storages().size();
         if (open < s->configured_storages) {
           return reply_http_error(res, 503, fmt::format("{} of {} storages are open", open, s->configured_storages));
         }
         reply_json(res, 200, {{"healthy", true}, {"storages", open}});
       }},
      {"GET", "/",
       [](const httplib::Request&, const std::string&, httplib::Response& res) {
         res.status = 200;
         res.set_header("Cache-Control", "no-cache");
         res.set_content(std::string(web_page_html()), "text/html; charset=utf-8");
       }},
      {"GET", "/@list",
       [s](const httplib::Request&, const std::string&, httplib::Response& res) { handle_list(*s, res); }},
      {"GET", "/.*",
       [s](const httplib::Request& req, const std::string&, httplib::Response& res) { handle_get(*s, req, res); }},
      {"PUT", kAdmin, method_not_allowed("GET, HEAD")},
      {"DELETE", kAdmin, method_not_allowed("GET, HEAD")},
      {"PUT", "/.*",
       [s](const httplib::Request& req, const std::string& body, httplib::Response& res) {
         handle_sample(*s, req, body, SampleKind::Put, res);
       }},
      {"DELETE", "/.*",
       [s](const httplib::Request& req, const std::string& body, httplib::Response& res) {
         if (has_parameter(req, "match")) return handle_delete_matching(*s, req, res);
         handle_sample(*s, req, body, SampleKind::Delete, res);
       }},
  };
  for (const char* method : {"POST", "PATCH", "OPTIONS"}) {
    routes.push_back({method, kAdmin, method_not_allowed("GET, HEAD")});
    routes.push_back({method, "/.*", method_not_allowed("GET, HEAD, PUT, DELETE")});
  }
  return routes;
}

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
    const size_t limit = settings.max_body_bytes;
    // Routes of methods that may carry a body read it themselves, so that
    // the server neither parses a form body nor applies its own form limit.
    auto with_body = [handler, limit](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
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
          return reply_http_error(res, 413, fmt::format("The request body is larger than the limit of {} bytes", limit));
        }
        return reply_http_error(res, 400, "Failed to read the request body");
      }
      (*handler)(req, body, res);
    };
    auto without_body = [handler](const httplib::Request& req, httplib::Response& res) {
      static const std::string kNoBody;
      (*handler)(req, kNoBody, res);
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
        if (res.body.empty()) reply_http_error(res, res.status, default_message(res.status));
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
    reply_http_error(res, 500, what);
  });
}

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
  if (address.host != "127.0.0.1" && address.host != "::1" && address.host != "localhost") {
    logger("kavex_host")->warn("Listening on {}, which is not a loopback address: the service has no access control",
                               address.host);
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
