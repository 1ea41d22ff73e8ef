/*
 * Runs the storage commands through a running service over HTTP and turns its replies back into
 * the values and errors the tool prints. Keys and selectors are checked here before a request is
 * sent. Put, the deletions and status take one whole JSON reply through reply_of, while get and
 * list pass the body piece by piece through JsonArraySplitter into the caller's writer. Import
 * opens connections of its own and sends the batches that import_file hands it. An error reported
 * by the service keeps its text; a request that got no reply becomes an error naming the service.
 */
#include "tool/remote/service_client.h"

#include <httplib.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/text.h"
#include "protocol/types.h"
#include "tool/wire/export_records.h"
#include "tool/wire/forms.h"
#include "tool/wire/http.h"
#include "tool/wire/keys.h"

namespace kavex::tool {
namespace {

// In seconds, for the shared client and for the connections of import alike. The reply limit
// bounds each wait on the socket, not the whole transfer, so a long listing that keeps moving can
// take longer.
constexpr time_t kConnectSeconds = 3;
constexpr time_t kReplySeconds = 300;

std::string failure_text(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "cannot connect";
    case httplib::Error::ConnectionTimeout:
      return "the connection timed out";
    case httplib::Error::Read:
      return "the connection ended before a reply";
    default:
      return httplib::to_string(error);
  }
}

// The error of a request that got no reply: "The service at {} (pid {})
// does not answer: {}".
KError no_answer(httplib::Error error, const std::string& url, const std::optional<pid_t>& pid) {
  const std::string who =
      pid ? fmt::format("The service at {} (pid {})", url, *pid) : fmt::format("The service at {}", url);
  return KERROR("{} does not answer: {}", who, failure_text(error));
}

// The JSON body of a 200 reply; else the service's error.
KResult<nlohmann::json> reply_body(int status, const std::string& body, const std::string& url) {
  // Without exceptions a body that is not JSON parses to a discarded value, which is not an object
  // either, so it falls through both tests to the last error.
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (status == 200 && !json.is_discarded()) return json;
  if (json.is_object() && json.contains("error") && json["error"].is_string()) {
    // The text goes in as an argument, never as the format, since it may contain braces.
    return KERROR("{}", json["error"].get<std::string>());
  }
  return KERROR("The service at {} answered HTTP {} without a JSON result", url, status);
}

KResult<nlohmann::json> reply_of(const httplib::Result& result, const std::string& url,
                                 const std::optional<pid_t>& pid) {
  // A result without a response must not be dereferenced, so this test comes first.
  if (!result) return no_answer(result.error(), url, pid);
  return reply_body(result->status, result->body, url);
}

}  // namespace

// Only checks the URL and sets up the client. No connection is made until the first request, so a
// service that is down shows there and not here.
KResult<ServiceClient> ServiceClient::connect(std::string_view url, std::optional<pid_t> pid) {
  // http://HOST:PORT, HOST possibly a bracketed IPv6 address; no path.
  constexpr std::string_view kScheme = "http://";
  // Anything after the host and port is refused, even a lone slash at the end, because request
  // targets are appended to this base.
  const bool shaped = url.substr(0, kScheme.size()) == kScheme && url.size() > kScheme.size() &&
                      url.find('/', kScheme.size()) == std::string_view::npos &&
                      url.find_first_of("?# ", kScheme.size()) == std::string_view::npos;
  if (!shaped) return KERROR("Invalid service URL {}: expected http://HOST:PORT", quoted_form(url));
  auto client = std::make_unique<httplib::Client>(std::string(url));
  if (!client->is_valid()) return KERROR("Invalid service URL {}: expected http://HOST:PORT", quoted_form(url));
  client->set_url_encode(false);  // targets are encoded here
  client->set_connection_timeout(kConnectSeconds);
  client->set_read_timeout(kReplySeconds);
  client->set_write_timeout(kReplySeconds);
  // Each request opens its own connection and closes it after the reply, so an idle client holds
  // none of the service's.
  client->set_keep_alive(false);
  return ServiceClient(std::string(url), pid, std::move(client));
}

ServiceClient::ServiceClient(std::string url, std::optional<pid_t> pid, std::unique_ptr<httplib::Client> client)
    : url_(std::move(url)), pid_(pid), client_(std::move(client)) {}
// Defaulted here, where httplib::Client is a complete type, as destroying it through its
// unique_ptr requires.
ServiceClient::ServiceClient(ServiceClient&&) noexcept = default;
ServiceClient::~ServiceClient() = default;

KResult<nlohmann::json> ServiceClient::put(const PutArgs& args) {
  // A malformed key, a wildcard or a bad encoding returns from here, before anything is sent.
  const OwnedKeyExpr key = KTRY(parse_key(args.key));
  KTRY(refuse_wildcards(key, "put"));
  const Encoding encoding = KTRY(put_encoding(args));
  // The target and the content type are both made from the same encoding and have to agree.
  const std::string target = http::put_target(args.key, encoding, args.timestamp);
  const auto result = client_->Put(target.c_str(), args.value, http::put_content_type(encoding).c_str());
  return reply_of(result, url_, pid_);
}

KResult<nlohmann::json> ServiceClient::remove(std::string_view key, const std::optional<std::string>& timestamp) {
  const OwnedKeyExpr key_expr = KTRY(parse_key(key));
  KTRY(refuse_wildcards(key_expr, "delete", "delete --match deletes every stored key it matches"));
  const auto result = client_->Delete(http::delete_target(key, timestamp).c_str());
  return reply_of(result, url_, pid_);
}

KResult<nlohmann::json> ServiceClient::remove_matching(std::string_view expr,
                                                       const std::optional<std::string>& timestamp) {
  // Parsed for the check alone; wildcards are allowed here, and the text is sent as typed.
  KTRY(parse_key(expr));
  const auto result = client_->Delete(http::delete_target(expr, timestamp, /*match=*/true).c_str());
  return reply_of(result, url_, pid_);
}

KResult<void> ServiceClient::get(std::string_view selector, JsonArrayWriter& out) {
  KTRY(parse_selector(selector));
  return get_array(http::get_target(selector), out);
}

KResult<void> ServiceClient::list(JsonArrayWriter& out) { return get_array(std::string(http::kListPath), out); }

// Elements reach `out` as soon as they are complete, so memory is bounded by the largest element
// and not by the reply. `out` is finished only when the closing bracket was seen; an array cut
// short is abandoned, so that it cannot pass for a complete result.
KResult<void> ServiceClient::get_array(const std::string& target, JsonArrayWriter& out) {
  // Set before the first piece of the body arrives; it stays 0 when no response came at all.
  int status = 0;
  std::string error_body;  // the body of a reply other than 200
  JsonArraySplitter splitter;
  std::optional<KError> failure;
  const auto result = client_->Get(
      target.c_str(),
      [&](const httplib::Response& response) {
        status = response.status;
        return true;
      },
      [&](const char* data, size_t size) {
        if (status != 200) {
          error_body.append(data, size);
          return true;
        }
        auto fed = splitter.feed(std::string_view(data, size), [&](std::string_view element) -> KResult<void> {
          auto json = nlohmann::json::parse(element, nullptr, /*allow_exceptions=*/false);
          if (json.is_discarded()) return KERROR("Invalid JSON array from the service at {}", url_);
          out.add(json);
          return ok_result();
        });
        // Returning false makes httplib cancel the transfer. The request then fails as canceled,
        // so the real cause is kept in `failure` and looked at before `result`.
        if (!fed.ok()) failure = std::move(fed).error();
        return fed.ok();
      });
  if (failure) {
    out.abandon();
    return *failure;
  }
  // The bracket decides, not `result`: once it has arrived the array is whole, however the
  // connection ended.
  if (status == 200 && splitter.closed()) {
    out.finish();
    return ok_result();
  }
  if (status == 200) {
    // The service cut the reply: its last line says why. What precedes that
    // line is the last element the service wrote before it, whole (the
    // service writes whole elements), with no comma after it, or nothing.
    std::string_view rest = splitter.rest();
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    // For [1,2 followed by a line {"error":"x"}, element 1 was handed over at its comma. The rest
    // splits at its last newline into 2, still to be added, and the error line. JSON escapes
    // newlines inside strings, so a newline here is always a separator.
    std::string_view before;
    if (const auto newline = rest.rfind('\n'); newline != std::string_view::npos) {
      before = rest.substr(0, newline);
      rest.remove_prefix(newline + 1);
    }
    const auto trailer = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
    // Without such a line the cause is unknown, and the errors at the end of the method apply.
    if (trailer.is_object() && trailer.contains("error") && trailer["error"].is_string()) {
      if (before.find_first_not_of(" \n\r\t") != std::string_view::npos) {
        const auto last = nlohmann::json::parse(before, nullptr, /*allow_exceptions=*/false);
        if (!last.is_discarded()) out.add(last);
      }
      out.abandon();
      return KERROR("{}", trailer["error"].get<std::string>());
    }
    out.abandon();
  }
  // Nothing was added to `out` in this case, and it is left as it was. reply_body gives a value
  // for status 200 alone, so an error is sure to be there to take.
  if (status != 200 && result) return reply_body(status, error_body, url_).error();
  if (!result) return no_answer(result.error(), url_, pid_);
  // The transfer itself ended normally, but the array was never closed.
  return KERROR("The service at {} ended its reply early", url_);
}

// Splits the array into the text of its elements without parsing them. A piece may end anywhere,
// even inside a string or after a backslash, so the whole position is kept in members between
// calls. [{"a":[1,2]},"x,y"] gives two elements, as commas count only outside strings and at depth
// 0.
KResult<void> JsonArraySplitter::feed(std::string_view piece,
                                      const std::function<KResult<void>(std::string_view)>& element) {
  for (const char c : piece) {
    switch (state_) {
      case State::kBefore:
        if (c == '[') {
          state_ = State::kInside;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
          return KERROR("Invalid JSON array from the service");
        }
        continue;
      case State::kAfter:
        // What follows the array is kept, not judged.
        trailer_.push_back(c);
        continue;
      case State::kInside:
        break;
    }
    if (in_string_) {
      current_.push_back(c);
      // The character after a backslash is taken as it is, so \" does not end the string, while in
      // \\" the second backslash is used up and the quote does.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    // Tested before the depth is counted: at depth 0 a ] closes the array itself, and counting it
    // would take the depth below zero.
    if (depth_ == 0 && (c == ',' || c == ']')) {
      // The blank test keeps [] from giving an empty element.
      if (current_.find_first_not_of(" \n\r\t") != std::string::npos) KTRY(element(current_));
      current_.clear();
      if (c == ']') state_ = State::kAfter;
      continue;
    }
    if (c == '"') in_string_ = true;
    if (c == '[' || c == '{') ++depth_;
    if (c == ']' || c == '}') --depth_;
    current_.push_back(c);
  }
  return ok_result();
}

namespace {

// The PUT of one import record: its outcome ("Stored" or "Stale"), or the
// service's refusal; no answer is the returned error.
KResult<KResult<nlohmann::json>> put_record(httplib::Client& client, const Sample& sample, const std::string& url,
                                            const std::optional<pid_t>& pid) {
  // The two levels of result keep two failures apart: the outer one means that nobody answered and
  // sending should stop, the inner one that this record was refused and the next can be tried.
  const Encoding& encoding = sample.value.encoding;
  // Every record has its timestamp (import_file requires it).
  const std::optional<std::string> stamp =
      fmt::format("{}/{}", sample.timestamp->time.as_u64(), sample.timestamp->id.to_hex());
  const std::string target = http::put_target(sample.key_expr.as_str(), encoding, stamp);
  const auto result =
      client.Put(target.c_str(), sample.value.payload.contiguous(), http::put_content_type(encoding).c_str());
  if (!result) return no_answer(result.error(), url, pid);
  return reply_body(result->status, result->body, url);
}

}  // namespace

// Each batch is sent completely before its callback returns, so batches never overlap and the
// order per key holds from one to the next. Nothing is undone on failure: records the service has
// accepted stay stored.
KResult<nlohmann::json> ServiceClient::import(const std::filesystem::path& file, bool progress) {
  // A few connections, each sending its share of a batch in file order,
  // kept alive for the batch; a key always goes through the same one, so
  // the records of one key reach the service in file order (measured with
  // 20 000 records on 13 busy cores: 1 connection about 30 s, 8 about 3.5 to
  // 7.5 s). Without Nagle's algorithm, so that a request written in two
  // pieces is not held for the reply's delayed ACK.
  constexpr size_t kConnections = 8;
  std::vector<std::unique_ptr<httplib::Client>> connections;
  for (size_t i = 0; i < kConnections; ++i) {
    auto connection = std::make_unique<httplib::Client>(url_);
    connection->set_url_encode(false);
    connection->set_connection_timeout(kConnectSeconds);
    connection->set_read_timeout(kReplySeconds);
    connection->set_write_timeout(kReplySeconds);
    connection->set_keep_alive(true);
    connection->set_tcp_nodelay(true);
    connections.push_back(std::move(connection));
  }
  const std::string file_name = file.string();
  return import_file(file, progress, [&](ImportBatch batch) -> KResult<std::future<IngestCounts>> {
    // One slot per sender, sized before the threads start. Each thread writes its own slot alone,
    // so no lock is needed.
    std::vector<IngestCounts> counts(kConnections);
    std::vector<std::optional<KError>> lost(kConnections);  // the service stopped answering
    {
      // The threads are joined when this vector goes out of scope, which is what makes the slots
      // ready to read below the block.
      std::vector<std::jthread> senders;
      for (size_t c = 0; c < kConnections; ++c) {
        // The index is copied because the loop goes on changing it while the thread runs; the rest
        // is borrowed and outlives the join.
        senders.emplace_back([&, c] {
          for (size_t i = 0; i < batch.samples.size(); ++i) {
            const Sample& sample = batch.samples[i];
            // Each sender scans the whole batch and takes the records of its own lane, which keeps
            // them in file order without a queue.
            if (import_lane(sample, kConnections) != c) continue;
            auto outcome = put_record(*connections[c], sample, url_, pid_);
            if (!outcome.ok()) {
              // This sender leaves the rest of its lane unsent, while the others carry on to the
              // end of theirs.
              lost[c] = std::move(outcome).error();
              return;
            }
            if (!outcome->ok()) {
              ++counts[c].failed;
              // samples and lines run in parallel, so the same index gives the record's line in
              // the file.
              logger("kavex_host")->warn("{}:{}: {}", file_name, batch.lines[i], error_text(outcome->error()));
            } else if (**outcome == "Stale") {
              ++counts[c].stale;
            } else {
              ++counts[c].stored;
            }
          }
          // Closed after its share: a service serving fewer connections at
          // once (serve --threads) takes the next one then, not after its
          // idle timeout.
          connections[c]->stop();
        });
      }
    }
    IngestCounts total;
    for (size_t c = 0; c < kConnections; ++c) {
      // One lost connection fails the import, and the counts of this batch are dropped. If several
      // were lost, the lowest-numbered one is reported.
      if (lost[c]) return *lost[c];
      total.add(counts[c]);
    }
    // The work is already done, so the future is handed back ready; import_file takes one because
    // a batch may also finish later.
    std::promise<IngestCounts> done;
    done.set_value(total);
    return done.get_future();
  });
}

KResult<nlohmann::json> ServiceClient::status() {
  const auto result = client_->Get(std::string(http::kStatusPath).c_str());
  return reply_of(result, url_, pid_);
}

}  // namespace kavex::tool
