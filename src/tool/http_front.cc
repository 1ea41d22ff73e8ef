/*
 * Maps HTTP requests onto a StorageManager and runs the server until a signal or a failure ends
 * it. The path becomes the key: a PUT or DELETE is turned into a sample and ingested, a GET
 * becomes a query, and the handler blocks on the runtime until it can answer in JSON. Input that
 * cannot be parsed gives 400, a failing storage operation 500. The routes hold the manager and the
 * runtime by reference, so both must outlive the server.
 */
#include "tool/http_front.h"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "core/logging.h"
#include "core/text.h"
#include "tool/commands.h"
#include "tool/render.h"

namespace kavex::tool {
namespace {

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // By default dump() throws on invalid UTF-8; with `replace` such bytes become U+FFFD and the
  // reply still goes out.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void reply_error(httplib::Response& res, int status, const KError& error) {
  reply_json(res, status, {{"error", error.to_string()}});
}

// The path without its leading "/", which the router has already
// percent-decoded.
std::string_view path_key(const httplib::Request& req) {
  // The result is a view into `req.path` and is valid only as long as the request.
  std::string_view path = req.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// The raw query string of the request target, undecoded.
std::string raw_query(const httplib::Request& req) {
  const auto question = req.target.find('?');
  return question == std::string::npos ? std::string() : req.target.substr(question + 1);
}

KResult<std::optional<Timestamp>> request_timestamp(const httplib::Request& req) {
  if (!req.has_param("timestamp")) return std::optional<Timestamp>();
  return std::optional<Timestamp>(KTRY(parse_timestamp(req.get_param_value("timestamp"))));
}

// Builds the sample of a PUT or DELETE; a failure is the client's (400).
KResult<Sample> request_sample(const httplib::Request& req, SampleKind kind) {
  auto key = KTRY(parse_key(path_key(req)));
  Value value = Value::make(KBuf(req.body));
  // A DELETE drops the request's body and ignores its content type, so the marker has an empty
  // payload and the default encoding.
  if (kind == SampleKind::Delete) {
    value = Value::make(KBuf());
    value.encoding = Encoding{};
  } else if (req.has_header("Content-Type")) {
    value.encoding = encoding_from_content_type(req.get_header_value("Content-Type"));
  }
  const std::optional<Timestamp> stamp = KTRY(request_timestamp(req));
  return Sample{.key_expr = std::move(key),
                .value = std::move(value),
                .kind = kind,
                .timestamp = stamp,
                .source_info = SourceInfo::empty()};
}

void handle_sample(const httplib::Request& req, httplib::Response& res, SampleKind kind, StorageManager& manager,
                   Runtime& runtime) {
  auto sample = request_sample(req, kind);
  if (!sample.ok()) return reply_error(res, 400, sample.error());
  auto outcome = runtime.run(manager.ingest(std::move(sample).value()));
  if (!outcome.ok()) return reply_error(res, 500, outcome.error());
  // The std::string becomes a JSON string, so the body is "Stored" with its quotes.
  reply_json(res, 200, std::string(to_string(*outcome)));
}

void handle_get(const httplib::Request& req, httplib::Response& res, StorageManager& manager, Runtime& runtime) {
  auto key = parse_key(path_key(req));
  if (!key.ok()) return reply_error(res, 400, key.error());
  auto replies = runtime.run(manager.query(Selector{std::move(key).value(), raw_query(req)}));
  if (!replies.ok()) return reply_error(res, 500, replies.error());
  nlohmann::json body = nlohmann::json::array();
  for (const auto& reply : *replies) body.push_back(sample_to_json(reply));
  reply_json(res, 200, body);
}

}  // namespace

void install_http_routes(httplib::Server& server, StorageManager& manager, Runtime& runtime) {
  // Handlers are tried in the order they were added, so this route must come before the GET
  // pattern below, which would match /@status too.
  server.Get("/@status", [&manager](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, manager.status());
  });
  server.Get("/.*", [&manager, &runtime](const httplib::Request& req, httplib::Response& res) {
    handle_get(req, res, manager, runtime);
  });
  server.Put("/.*", [&manager, &runtime](const httplib::Request& req, httplib::Response& res) {
    handle_sample(req, res, SampleKind::Put, manager, runtime);
  });
  server.Delete("/.*", [&manager, &runtime](const httplib::Request& req, httplib::Response& res) {
    handle_sample(req, res, SampleKind::Delete, manager, runtime);
  });
}

KResult<ListenAddress> parse_listen_address(std::string_view text) {
  // The last colon is the separator, so [::1]:8000 splits into [::1] and 8000.
  const auto colon = text.rfind(':');
  int port = -1;
  if (colon != std::string_view::npos) {
    const std::string_view digits = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The number must fill the whole text: "80x" stops early, and a value too large for an int
    // sets `ec`. "-5" parses but fails the range check below, while 0 passes and means a free
    // port.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) port = -1;
  }
  std::string_view host = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port < 0 || port > 65535) {
    return KERROR("Invalid listen address {}: expected HOST:PORT", quoted_form(text));
  }
  return ListenAddress{std::string(host), port};
}

// The caller must have blocked `signals` in this thread beforehand: sigwait needs them blocked,
// and the threads started here inherit the mask.
KResult<void> serve_http(StorageManager& manager, Runtime& runtime, std::string_view listen,
                         const sigset_t& signals, const std::function<void(const std::string&)>& on_listening) {
  const ListenAddress address = KTRY(parse_listen_address(listen));
  if (address.host != "127.0.0.1" && address.host != "::1" && address.host != "localhost") {
    logger("kavex_host")->warn("Listening on {}, which is not a loopback address: the service has no access control",
                               address.host);
  }
  httplib::Server server;
  install_http_routes(server, manager, runtime);
  int port = address.port;
  // For port 0 the chosen port is stored back in `port`, so that `on_listening` reports the real
  // one.
  const bool bound = port == 0 ? (port = server.bind_to_any_port(address.host)) > 0
                               : server.bind_to_port(address.host, port);
  if (!bound) return KERROR("Failed to listen on {}", quoted_form(listen));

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
  // Must be set before the wake-up signal is sent; otherwise the waiter would take it for a real
  // one and report a stop by signal.
  finished = true;
  if (!signalled) {
    // One member of the set is enough to end sigwait, so the lowest is sent, to the waiter's
    // thread alone.
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&signals, signal) == 1) {
        pthread_kill(waiter.native_handle(), signal);
        break;
      }
    }
  }
  waiter.join();
  // An end by signal counts as success whatever listen_after_bind returned.
  if (!served && !signalled) return KERROR("The HTTP service on {} failed", quoted_form(listen));
  return ok_result();
}

}  // namespace kavex::tool
