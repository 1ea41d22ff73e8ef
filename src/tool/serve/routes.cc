#include "tool/serve/routes.h"

#include <algorithm>
#include <chrono>
#include <istream>
#include <streambuf>

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/text.h"
#include "tool/local/database_files.h"
#include "tool/local/store.h"
#include "tool/serve/page/page.h"
#include "tool/serve/watch_feed.h"
#include "tool/wire/forms.h"
#include "tool/wire/http.h"
#include "tool/wire/json.h"
#include "tool/wire/keys.h"

namespace kavex::tool {
namespace {

// Replies are sent whole when the query ends within this many bytes;
// beyond, they are streamed in chunks of about this size.
constexpr size_t kChunkBytes = 64 << 10;

HttpReply json_reply(int status, const nlohmann::json& body) {
  return HttpReply{.status = status, .body = json_text(body)};
}

// The token of an `Authorization: Bearer TOKEN` header (the scheme's case
// does not matter); nullopt for another scheme or none.
std::optional<std::string_view> bearer_token(const std::optional<std::string>& authorization) {
  if (!authorization) return std::nullopt;
  std::string_view value = *authorization;
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return value;
}

// The key text of a request: its path without the leading "/".
std::string_view path_key(const HttpRequest& req) {
  std::string_view path = req.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

KResult<std::optional<Timestamp>> request_timestamp(const HttpRequest& req) {
  const auto text = KTRY(http::query_parameter(req.query, http::kTimestampParameter));
  if (!text) return std::optional<Timestamp>();
  return std::optional<Timestamp>(KTRY(parse_timestamp(*text)));
}

// The reply to a write the storages would refuse; nullopt when there is none.
std::optional<HttpReply> refuse_write(HttpService& service, keyexpr key) {
  switch (service.manager.write_refusal(key)) {
    case WriteRefusal::kNone: return std::nullopt;
    case WriteRefusal::kNoStorage: return error_reply(404, fmt::format("No storage includes key {}", key.as_str()));
    case WriteRefusal::kReadOnly:
      return error_reply(403, fmt::format("A storage that includes key {} is read-only", key.as_str()));
  }
  return std::nullopt;
}

// The sample of a PUT or DELETE on one key, which takes the request's body
// (not copied: a body may be as large as the body limit); a failure is the
// client's (400).
KResult<Sample> request_sample(HttpRequest& req, SampleKind kind) {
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
    value = Value::make(KBuf(std::move(req.body)));
    if (req.content_type) value.encoding = encoding_from_content_type(*req.content_type);
    // ?encoding=CODE|MIME and ?suffix=TEXT set the encoding as put's
    // --encoding and --suffix do, over what the Content-Type gives.
    const auto code = KTRY(http::query_parameter(req.query, http::kEncodingParameter));
    if (code) value.encoding.prefix = KTRY(parse_known_encoding(*code));
    const auto suffix = KTRY(http::query_parameter(req.query, http::kSuffixParameter));
    if (suffix) value.encoding.suffix = *suffix;
  }
  const std::optional<Timestamp> stamp = KTRY(request_timestamp(req));
  return Sample{.key_expr = std::move(key),
                .value = std::move(value),
                .kind = kind,
                .timestamp = stamp,
                .source_info = SourceInfo::empty()};
}

asio::awaitable<HttpReply> handle_sample(HttpService& service, HttpRequest& req, SampleKind kind) {
  // A sample refused here never reaches the manager, which counts the others.
  const auto refuse = [&service](HttpReply reply) {
    if (service.metrics != nullptr) service.metrics->count_refused_sample();
    return reply;
  };
  auto sample = request_sample(req, kind);
  if (!sample.ok()) co_return refuse(error_reply(400, error_text(sample.error())));
  // A timestamp too far ahead or a suffix that is not UTF-8 is the client's.
  if (auto checked = service.manager.check_sample(*sample); !checked.ok()) {
    co_return refuse(error_reply(400, error_text(checked.error())));
  }
  if (auto refused = refuse_write(service, sample->key_expr.as_keyexpr())) co_return refuse(std::move(*refused));
  // The write runs in this coroutine, on the runtime: no hand-over.
  Sample taken = std::move(sample).value();
  auto outcome = co_await service.manager.ingest(std::move(taken));
  if (!outcome.ok()) co_return error_reply(500, error_text(outcome.error()));
  HttpReply reply{.status = 200};
  append_json_string(reply.body, to_string(*outcome));
  co_return reply;
}

HttpReply handle_delete_matching(HttpService& service, const HttpRequest& req) {
  auto expr = parse_key(path_key(req));
  if (!expr.ok()) return error_reply(400, error_text(expr.error()));
  auto stamp = request_timestamp(req);
  if (!stamp.ok()) return error_reply(400, error_text(stamp.error()));
  for (const size_t i : service.manager.storages_intersecting(*expr)) {
    if (service.manager.storages()[i].read_only) {
      return error_reply(403, fmt::format("Storage {} is read-only", quoted_form(service.manager.storages()[i].name)));
    }
  }
  auto deleted = delete_matching(service.runtime, service.manager, std::move(expr).value(), *stamp);
  if (!deleted.ok()) return error_reply(500, error_text(deleted.error()));
  return json_reply(200, {{"deleted", *deleted}});
}

// How the elements of a streamed reply are laid out.
enum class Framing {
  kArray,  // a JSON array; a failure midway ends it with an error line, unclosed
  kLines,  // JSON lines; a failure midway adds an error line
};

// A JSON array (or JSON lines) rendered from a stream's batches as they
// come: a query's replies (StreamedQuery), a listing's entries
// (StreamedListing) or the export's records (StreamedExport); `render` adds
// the elements of one item of a batch.
template <typename Stream, typename Item>
class ArrayReply final : public ReplyBody {
 public:
  using Render = std::function<void(ArrayReply&, const Item&)>;
  ArrayReply(std::unique_ptr<Stream> stream, Render render, Framing framing = Framing::kArray)
      : stream_(std::move(stream)), render_(std::move(render)), framing_(framing) {}

  void add(const nlohmann::json& element) { add_text(json_text(element)); }
  // An element given as its JSON text.
  void add_text(std::string_view element) {
    if (framing_ == Framing::kArray) pending_ += count_ == 0 ? '[' : ',';
    ++count_;
    pending_ += element;
    if (framing_ == Framing::kLines) pending_ += '\n';
  }

  // Renders items until `bytes` wait or the stream has ended.
  void fill(size_t bytes) {
    std::vector<Item> batch;
    while (!ended_ && pending_.size() < bytes) {
      if (!stream_->next(batch)) {
        ended_ = true;
        break;
      }
      for (const auto& item : batch) render_(*this, item);
    }
  }

  // What waits, then the next items; at the end the closing bracket, or the
  // error line.
  Next next(std::string& piece) override {
    piece.clear();
    if (!pending_.empty()) {
      piece.swap(pending_);
      return Next::kMore;
    }
    if (!ended_) {
      fill(kChunkBytes);
      return Next::kMore;
    }
    if (stream_->outcome().ok()) {
      piece = closing();
      return Next::kDone;
    }
    // JSON lines end with a newline already.
    if (framing_ == Framing::kArray) piece = "\n";
    piece += json_text(error_json(error_text(stream_->outcome().error()))) + "\n";
    return Next::kCut;
  }

  void close() override { stream_.reset(); }

  // The reply: whole when the array ends within the first chunk (500 when it
  // failed by then), else this stream.
  static HttpReply reply(std::shared_ptr<ArrayReply> array) {
    const std::string type(array->framing_ == Framing::kArray ? "application/json" : http::kJsonLinesType);
    array->fill(kChunkBytes);
    if (!array->ended_) return HttpReply{.status = 200, .content_type = type, .stream = std::move(array)};
    if (!array->stream_->outcome().ok()) return error_reply(500, error_text(array->stream_->outcome().error()));
    array->pending_ += array->closing();
    return HttpReply{.status = 200, .content_type = type, .body = std::move(array->pending_)};
  }

 private:
  // What ends a complete reply.
  std::string_view closing() const {
    if (framing_ == Framing::kLines) return "";
    return count_ == 0 ? "[]" : "]";
  }

  std::unique_ptr<Stream> stream_;
  Render render_;
  Framing framing_;
  std::string pending_;  // rendered, not sent yet
  size_t count_ = 0;
  bool ended_ = false;
};

// A wide query: whole when it ends within the first chunk, else streamed
// (it blocks while the storages produce).
HttpReply handle_wide_get(HttpService& service, const HttpRequest& req, KeyExpr key) {
  using Array = ArrayReply<StreamedQuery, Sample>;
  return Array::reply(std::make_shared<Array>(
      std::make_unique<StreamedQuery>(service.runtime, service.manager, Selector{std::move(key), req.query}),
      [](Array& array, const Sample& sample) { array.add_text(sample_json_text(sample)); }));
}

// How often a watch stream looks whether its connection is still open while
// no sample comes (the service stopping closes it).
constexpr auto kWatchPoll = std::chrono::milliseconds(500);

// The watch stream of `selector` (wire/http.h).
HttpReply watch_reply(HttpService& service, OwnedKeyExpr selector) {
  HttpReply reply{.status = 200, .content_type = std::string(http::kEventStreamType)};
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.events = [&service, selector = std::move(selector)](
                     const HttpReply::EventSend& send) mutable -> asio::awaitable<void> {
    const auto feed = std::make_shared<WatchFeed>(co_await asio::this_coro::executor, http::kWatchQueueBytes);
    const WatchSubscription subscription = service.manager.watch(
        std::move(selector), [feed](const Sample& sample, IngestOutcome) {
          feed->push(json_text(watch_event_json(sample)));
        });
    std::string opening = ": watching\n\n";
    if (!co_await send(std::move(opening))) co_return;
    auto last_write = std::chrono::steady_clock::now();
    for (;;) {
      WatchFeed::Taken taken = co_await feed->take(kWatchPoll);
      std::string piece;
      if (taken.overflowed) {
        const nlohmann::json error = error_json(fmt::format(
            "The watcher fell more than {} bytes behind the samples; its stream ends", http::kWatchQueueBytes));
        piece = fmt::format("event: {}\ndata: {}\n\n", http::kOverflowEvent, json_text(error));
        co_await send(std::move(piece));
        co_return;
      }
      for (const std::string& line : taken.lines) piece += fmt::format("data: {}\n\n", line);
      const auto now = std::chrono::steady_clock::now();
      if (piece.empty() && now - last_write >= http::kWatchHeartbeat) piece = ":\n\n";
      if (!piece.empty()) last_write = now;
      if (!co_await send(std::move(piece))) co_return;
    }
  };
  return reply;
}

asio::awaitable<HttpReply> handle_get(HttpService& service, const HttpRequest& req) {
  if (service.metrics != nullptr) service.metrics->count_query();
  auto key = parse_key(path_key(req));
  if (!key.ok()) co_return error_reply(400, error_text(key.error()));
  if (service.manager.storages_intersecting(*key).empty()) {
    co_return error_reply(404, fmt::format("No storage covers key expression {}", key->as_str()));
  }
  if (http::has_query_parameter(req.query, http::kWatchParameter)) co_return watch_reply(service, std::move(key).value());
  if (key->as_keyexpr().is_wild()) {
    auto wide = [&service, &req, &key] { return handle_wide_get(service, req, KeyExpr(std::move(key).value())); };
    co_return co_await on_blocking_thread(service, wide);
  }
  // A single key has at most one reply per storage: answered whole, in this
  // coroutine on the runtime.
  Selector selector{KeyExpr(std::move(key).value()), req.query};
  auto replies = co_await service.manager.query(std::move(selector));
  if (!replies.ok()) co_return error_reply(500, error_text(replies.error()));
  std::string body = "[";
  for (const auto& reply : *replies) {
    if (body.size() > 1) body += ',';
    body += sample_json_text(reply);
  }
  body += ']';
  co_return HttpReply{.status = 200, .body = std::move(body)};
}

HttpReply handle_list(HttpService& service, const HttpRequest& req) {
  auto args = http::list_args_of(req.query);
  if (!args.ok()) return error_reply(400, error_text(args.error()));
  auto parsed = parse_list_args(*args);
  if (!parsed.ok()) return error_reply(400, error_text(parsed.error()));
  const ListFilter& filter = *parsed;
  if (filter.count) {
    auto count = count_entries(service.runtime, service.manager, filter);
    if (!count.ok()) return error_reply(500, error_text(count.error()));
    return json_reply(200, {{"count", *count}});
  }
  if (filter.limit) {
    // A page is bounded by its limit: answered whole.
    auto page = list_page(service.runtime, service.manager, filter);
    if (!page.ok()) return error_reply(500, error_text(page.error()));
    return json_reply(200, nlohmann::json(std::move(page).value()));
  }
  using Array = ArrayReply<StreamedListing, ListedBatch>;
  const StorageManager* manager = &service.manager;
  return Array::reply(std::make_shared<Array>(std::make_unique<StreamedListing>(service.runtime, service.manager),
                                              [manager, filter](Array& array, const ListedBatch& batch) {
                                                const std::string& storage = manager->storages()[batch.storage].name;
                                                for (const auto& entry : batch.entries) {
                                                  if (filter.accepts(entry.key.as_keyexpr())) {
                                                    array.add(entry_to_json(entry, storage));
                                                  }
                                                }
                                              }));
}

HttpReply handle_export(HttpService& service) {
  using Lines = ArrayReply<StreamedExport, nlohmann::json>;
  return Lines::reply(std::make_shared<Lines>(
      std::make_unique<StreamedExport>(service.runtime, service.manager),
      [](Lines& lines, const nlohmann::json& record) { lines.add(record); }, Framing::kLines));
}

// Reads bytes held elsewhere, without a copy of them (a request body may
// be as large as the body limit).
class BytesBuf final : public std::streambuf {
 public:
  explicit BytesBuf(std::string_view bytes) {
    // The get area is only read: a put-back of another byte fails.
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
};

// The lines of the body ingested as a local import ingests a file's, on the
// runtime, while this thread reads the next lines.
HttpReply handle_import(HttpService& service, const HttpRequest& req) {
  BytesBuf bytes(req.body);
  std::istream in(&bytes);
  std::vector<ImportFailure> failures;
  auto counts = import_stream(
      in,
      [&](ImportBatch batch) -> KResult<std::future<IngestCounts>> {
        return start_import_batch(service.runtime, service.manager, std::move(batch));
      },
      [&](const ImportFailure& failure) { failures.push_back(failure); });
  if (!counts.ok()) return error_reply(500, error_text(counts.error()));
  counts->failures = std::move(failures);
  return json_reply(200, http::import_reply(*counts));
}

// The checkpoint of every running storage into the request's directory; the
// service's own user writes there, so only a request admitted as a write
// gets here (a write token where tokens are asked, no foreign Origin).
HttpReply handle_checkpoint(HttpService& service, const HttpRequest& req) {
  const auto dir = http::query_parameter(req.query, http::kDirParameter);
  if (!dir.ok()) return error_reply(400, error_text(dir.error()));
  if (!*dir || (*dir)->empty()) {
    return error_reply(400, fmt::format("The checkpoint needs its directory: {}?{}=DIR", http::kCheckpointPath,
                                        http::kDirParameter));
  }
  auto made = run_online_checkpoint(service.manager, std::filesystem::path(**dir));
  if (!made.ok()) {
    return error_reply(made.error().code() == ErrorCode::InvalidArgument ? 400 : 500, error_text(made.error()));
  }
  return json_reply(200, *made);
}

HttpRoute::Handler method_not_allowed(std::string allow) {
  return [allow = std::move(allow)](const HttpRequest& req) {
    HttpReply reply = error_reply(405, fmt::format("Method {} is not allowed here; allowed: {}", req.method, allow));
    reply.headers.emplace_back("Allow", allow);
    return reply;
  };
}

}  // namespace

HttpReply error_reply(int status, std::string_view message) { return json_reply(status, error_json(message)); }

namespace {
std::optional<HttpReply> admission_refusal(const HttpService& service, const HttpRequest& head);
}  // namespace

std::optional<HttpReply> admit_request(const HttpService& service, const HttpRequest& head) {
  auto refusal = admission_refusal(service, head);
  if (refusal && service.metrics != nullptr) {
    service.metrics->count_request(service.metrics->refused_route(), refusal->status, std::chrono::nanoseconds(0), 0);
    service.metrics->add_bytes_out(refusal->body.size());
  }
  return refusal;
}

namespace {

std::optional<HttpReply> admission_refusal(const HttpService& service, const HttpRequest& head) {
  if (!head.host) return error_reply(400, "The request has no Host header");
  if (!service.hosts.host_allowed(*head.host)) {
    return error_reply(421, fmt::format("Host {} is not a name of this service; the service takes its listen "
                                        "address, localhost and the names given with --allow-host",
                                        quoted_form(*head.host)));
  }
  if (head.origin && is_write_method(head.method) && !service.hosts.origin_allowed(*head.origin, *head.host)) {
    return error_reply(403, fmt::format("Origin {} may not write to this service", quoted_form(*head.origin)));
  }
  if (service.tokens == nullptr || head.path == http::kPagePath || head.path == http::kHealthPath) return std::nullopt;
  const auto challenge = [](std::string_view message, std::string_view error) {
    HttpReply reply = error_reply(401, message);
    reply.headers.emplace_back("WWW-Authenticate", error.empty() ? std::string("Bearer realm=\"kavex-host\"")
                                                                 : fmt::format("Bearer realm=\"kavex-host\", error=\"{}\"", error));
    return reply;
  };
  const auto token = bearer_token(head.authorization);
  if (!token) return challenge("The request has no bearer token (Authorization: Bearer TOKEN)", "");
  const auto role = service.tokens->role_of(*token);
  if (!role) return challenge("The bearer token is not one the service takes (unknown, removed or expired)", "invalid_token");
  if (*role == Role::kRead && is_write_method(head.method)) {
    return error_reply(403, fmt::format("The bearer token has the role read; {} needs the role write", head.method));
  }
  return std::nullopt;
}

// A reply body that counts the bytes it hands on.
class CountedBody final : public ReplyBody {
 public:
  CountedBody(std::shared_ptr<ReplyBody> body, ServiceMetrics& metrics) : body_(std::move(body)), metrics_(metrics) {}
  Next next(std::string& piece) override {
    const Next next = body_->next(piece);
    metrics_.add_bytes_out(piece.size());
    return next;
  }
  void close() override { body_->close(); }

 private:
  std::shared_ptr<ReplyBody> body_;
  ServiceMetrics& metrics_;
};

// Counts `reply` to a request with `body_bytes` in `metrics` as route `id`,
// begun at `start`.
void count_reply(ServiceMetrics& metrics, size_t id, size_t body_bytes, HttpReply& reply,
                 std::chrono::steady_clock::time_point start) {
  metrics.count_request(id, reply.status, std::chrono::steady_clock::now() - start, body_bytes);
  if (reply.stream) {
    reply.stream = std::make_shared<CountedBody>(std::move(reply.stream), metrics);
  } else {
    metrics.add_bytes_out(reply.body.size());
  }
}

// `handler` counted in `metrics` as route `id`.
HttpRoute::Handler counted(ServiceMetrics& metrics, size_t id, HttpRoute::Handler handler) {
  return [&metrics, id, handler = std::move(handler)](const HttpRequest& req) {
    const auto start = std::chrono::steady_clock::now();
    HttpReply reply = handler(req);
    count_reply(metrics, id, req.body.size(), reply, start);
    return reply;
  };
}

HttpRoute::AsyncHandler counted(ServiceMetrics& metrics, size_t id, HttpRoute::AsyncHandler handler) {
  return [&metrics, id, handler = std::move(handler)](HttpRequest& req) -> asio::awaitable<HttpReply> {
    const auto start = std::chrono::steady_clock::now();
    const size_t body_bytes = req.body.size();  // before the handler takes it
    HttpReply reply = co_await handler(req);
    count_reply(metrics, id, body_bytes, reply, start);
    co_return reply;
  };
}

}  // namespace

bool route_takes(std::string_view route_path, std::string_view path) {
  if (route_path == kKeyRoute) return path.starts_with('/') && path.find_first_of("\r\n") == std::string_view::npos;
  if (route_path == kAdminRoute) {
    return std::find(http::kAdminPaths.begin(), http::kAdminPaths.end(), path) != http::kAdminPaths.end();
  }
  return path == route_path;
}

std::vector<HttpRoute> http_routes(HttpService& service) {
  HttpService* s = &service;
  const std::string admin(kAdminRoute);
  const std::string any_key(kKeyRoute);
  std::vector<HttpRoute> routes = {
      {"GET", std::string(http::kStatusPath), [s](const HttpRequest&) { return json_reply(200, s->manager.status()); }},
      {"GET", std::string(http::kHealthPath),
       [s](const HttpRequest&) {
         const size_t open = s->manager.storages().size();
         if (open < s->configured_storages) {
           return error_reply(503, fmt::format("{} of {} storages are open", open, s->configured_storages));
         }
         const auto degraded = s->manager.degraded_storages();
         if (!degraded.empty()) {
           std::vector<std::string> reasons;
           for (const auto& [name, reason] : degraded) {
             reasons.push_back(fmt::format("Storage {} refuses writes: {}", quoted_form(name), reason));
           }
           return error_reply(503, fmt::format("{}", fmt::join(reasons, "; ")));
         }
         return json_reply(200, {{"healthy", true}, {"storages", open}});
       }},
      {"GET", std::string(http::kPagePath),
       [](const HttpRequest&) {
         return HttpReply{.status = 200,
                          .content_type = "text/html; charset=utf-8",
                          .headers = {{"Cache-Control", "no-cache"},
                                      {"Content-Security-Policy", std::string(web_page_security_policy())},
                                      {"X-Frame-Options", "DENY"},
                                      {"X-Content-Type-Options", "nosniff"},
                                      {"Referrer-Policy", "no-referrer"}},
                          .body = std::string(web_page_html())};
       }},
      {"GET", std::string(http::kMetricsPath),
       [s](const HttpRequest&) {
         if (s->metrics == nullptr) return error_reply(404, "This service keeps no metrics");
         return HttpReply{.status = 200,
                          .content_type = "text/plain; version=0.0.4; charset=utf-8",
                          .body = s->metrics->render(s->manager)};
       }},
      {"GET", std::string(http::kListPath), [s](const HttpRequest& req) { return handle_list(*s, req); }},
      {"GET", std::string(http::kExportPath), [s](const HttpRequest&) { return handle_export(*s); }},
      {"POST", std::string(http::kImportPath), [s](const HttpRequest& req) { return handle_import(*s, req); }},
      {"GET", std::string(http::kImportPath), method_not_allowed("POST")},
      {"POST", std::string(http::kCheckpointPath), [s](const HttpRequest& req) { return handle_checkpoint(*s, req); }},
      {"GET", std::string(http::kCheckpointPath), method_not_allowed("POST")},
      {"PUT", std::string(http::kCheckpointPath), method_not_allowed("POST")},
      {"DELETE", std::string(http::kCheckpointPath), method_not_allowed("POST")},
      {"GET", any_key, nullptr, [s](const HttpRequest& req) { return handle_get(*s, req); }},
      {"PUT", admin, method_not_allowed("GET, HEAD")},
      {"DELETE", admin, method_not_allowed("GET, HEAD")},
      {"PUT", std::string(http::kImportPath), method_not_allowed("POST")},
      {"DELETE", std::string(http::kImportPath), method_not_allowed("POST")},
      {"PUT", any_key, nullptr, [s](HttpRequest& req) { return handle_sample(*s, req, SampleKind::Put); }},
      {"DELETE", any_key, nullptr,
       [s](HttpRequest& req) -> asio::awaitable<HttpReply> {
         if (http::has_query_parameter(req.query, http::kMatchParameter)) {
           auto matching = [s, &req] { return handle_delete_matching(*s, req); };
           co_return co_await on_blocking_thread(*s, matching);
         }
         co_return co_await handle_sample(*s, req, SampleKind::Delete);
       }},
  };
  for (const char* method : {"POST", "PATCH", "OPTIONS"}) {
    if (std::string_view(method) != "POST") {
      routes.push_back({method, std::string(http::kImportPath), method_not_allowed("POST")});
      routes.push_back({method, std::string(http::kCheckpointPath), method_not_allowed("POST")});
    }
    routes.push_back({method, admin, method_not_allowed("GET, HEAD")});
    routes.push_back({method, any_key, method_not_allowed("GET, HEAD, PUT, DELETE")});
  }
  if (s->metrics != nullptr) {
    for (auto& route : routes) {
      const size_t id = s->metrics->register_route(route.method, route.path);
      if (route.async_handler) {
        route.async_handler = counted(*s->metrics, id, std::move(route.async_handler));
      } else {
        route.handler = counted(*s->metrics, id, std::move(route.handler));
      }
    }
  }
  return routes;
}

}  // namespace kavex::tool
