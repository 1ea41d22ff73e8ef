/*
 * Carries the tool's commands to a running service over HTTP and turns its replies into JSON
 * results, array output or errors. ServiceClient::connect checks the URL and sets up the
 * connection object that the commands share; commands that take a key, selector or filter check it
 * here before sending anything. Long replies are streamed through streamed_get: get_array cuts
 * them into elements with JsonArraySplitter, while export_lines and watch cut them into lines and
 * events. import opens a connection of its own and posts the file in order, in pieces of whole
 * lines that post_import_piece halves when the service finds them too large.
 */
#include "tool/remote/service_client.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Short, so that a service that is not there is noticed within seconds.
constexpr time_t kConnectSeconds = 3;
// Limits each wait for bytes and not the whole transfer, so a long stream goes on for as long as
// its gaps stay under 300 seconds.
constexpr time_t kReplySeconds = 300;

// Puts the failures a user can act on into plain words; the others keep httplib's own name for
// them.
std::string failure_text(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "cannot connect";
    case httplib::Error::ConnectionTimeout:
      return "the connection timed out";
    case httplib::Error::Read:
      return "the connection ended before a reply";
    case httplib::Error::SSLServerVerification:
      return "its TLS certificate does not verify (--cacert names the certificates it must chain to)";
    case httplib::Error::SSLConnection:
      return "the TLS handshake failed";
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
  // Parsing without exceptions turns a body that is not JSON, such as an HTML error page, into a
  // discarded value that the tests below can check. With a status other than 200 the result is
  // always an error. Callers rely on that when they take error() unchecked, and when they pass 500
  // to extract the message from an error found inside a stream.
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (status == 200 && !json.is_discarded()) return json;
  if (json.is_object() && json.contains("error") && json["error"].is_string()) {
    return KERROR("{}", json["error"].get<std::string>());
  }
  // Reached by a 200 whose body does not parse as well as by an error status whose body has no
  // "error" text.
  return KERROR("The service at {} answered HTTP {} without a JSON result", url, status);
}

KResult<nlohmann::json> reply_of(const httplib::Result& result, const std::string& url,
                                 const std::optional<pid_t>& pid) {
  // An empty result means that the exchange itself failed, so there is no status or body to read.
  if (!result) return no_answer(result.error(), url, pid);
  return reply_body(result->status, result->body, url);
}

// A GET of `target` on `client`: the body of a 200 reply goes to `receive`
// piece by piece as it arrives (false stops the transfer), that of another
// reply into `error_body`; `status` is the reply's status (0 without one).
httplib::Result streamed_get(httplib::Client& client, const std::string& target, int& status,
                             std::string& error_body, const std::function<bool(std::string_view)>& receive) {
  return client.Get(
      target.c_str(),
      [&](const httplib::Response& response) {
        // httplib calls this handler once the headers are in and before any of the body, so the
        // status is known when the first piece arrives.
        status = response.status;
        return true;
      },
      [&](const char* data, size_t size) {
        // Returning false makes httplib cancel the transfer and report a failed result. Callers
        // therefore keep their own reason and look at it before they look at the result.
        if (status == 200) return receive(std::string_view(data, size));
        error_body.append(data, size);
        return true;
      });
}

}  // namespace

// Checks and configures only. Nothing is sent yet, so a service that cannot be reached shows up at
// the first request.
KResult<ServiceClient> ServiceClient::connect(std::string_view url, std::optional<pid_t> pid,
                                              ClientCredentials credentials) {
  // http(s)://HOST:PORT, HOST possibly a bracketed IPv6 address; no path.
  const std::string_view scheme = url.starts_with("https://") ? "https://" : "http://";
  const bool shaped = url.substr(0, scheme.size()) == scheme && url.size() > scheme.size() &&
                      url.find('/', scheme.size()) == std::string_view::npos &&
                      url.find_first_of("?# ", scheme.size()) == std::string_view::npos;
  if (!shaped) {
    return KERROR("Invalid service URL {}: expected http://HOST:PORT or https://HOST:PORT", quoted_form(url));
  }
  auto client = std::make_unique<httplib::Client>(std::string(url));
  // The test above does not look at the host and port themselves; httplib's own reading of them
  // decides here.
  if (!client->is_valid()) {
    return KERROR("Invalid service URL {}: expected http://HOST:PORT or https://HOST:PORT", quoted_form(url));
  }
  client->set_url_encode(false);  // targets are encoded here
  client->set_connection_timeout(kConnectSeconds);
  client->set_read_timeout(kReplySeconds);
  client->set_write_timeout(kReplySeconds);
  client->set_keep_alive(false);
  ServiceClient out(std::string(url), pid, std::move(credentials), std::move(client));
  // Done after construction because present reads the credentials from the object, the originals
  // having been moved into it. The connection sits behind a pointer, so its settings survive
  // moving the ServiceClient.
  out.present(*out.client_);
  return out;
}

ServiceClient::ServiceClient(std::string url, std::optional<pid_t> pid, ClientCredentials credentials,
                             std::unique_ptr<httplib::Client> client)
    : url_(std::move(url)), pid_(pid), credentials_(std::move(credentials)), client_(std::move(client)) {}

// Used for the shared connection and for import's own one, so that both carry the same token and
// certificates.
void ServiceClient::present(httplib::Client& connection) const {
  if (credentials_.token) connection.set_bearer_token_auth(*credentials_.token);
  if (credentials_.cacert) connection.set_ca_cert_path(credentials_.cacert->string());
  connection.enable_server_certificate_verification(true);
}

// A token file takes precedence over the environment. An empty optional means that no token was
// given, which is not an error, whereas a named file that holds none is.
KResult<std::optional<std::string>> service_token(const std::optional<std::filesystem::path>& token_file) {
  if (!token_file) {
    const char* env = std::getenv("KAVEX_TOKEN");
    if (env == nullptr || *env == '\0') return std::optional<std::string>();
    return std::optional<std::string>(env);
  }
  std::ifstream in(*token_file, std::ios::binary);
  std::string line;
  // An empty file also makes getline fail, but without setting bad(), so it goes on to the "holds
  // no token" error below and not to this one.
  if (!in || (!std::getline(in, line) && in.bad())) {
    return KERROR("Failed to read the token file {}: {}", quoted_form(token_file->string()), std::strerror(errno));
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // Only the first line counts, without the blanks around it: "  abc " followed by a carriage
  // return gives "abc". A line of nothing but blanks is empty by now and finds no start.
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return KERROR("The token file {} holds no token", quoted_form(token_file->string()));
  return std::optional<std::string>(line.substr(start));
}
// Defaulted here, where httplib::Client is a complete type, because destroying the unique_ptr to
// it needs that.
ServiceClient::ServiceClient(ServiceClient&&) noexcept = default;
ServiceClient::~ServiceClient() = default;

// The key, the wildcards and the encoding are checked first, so a bad argument fails without a
// request. The parsed key serves for the check alone; the target is built from the text as given.
KResult<nlohmann::json> ServiceClient::put(const PutArgs& args) {
  const OwnedKeyExpr key = KTRY(parse_key(args.key));
  KTRY(refuse_wildcards(key, "put"));
  const Encoding encoding = KTRY(put_encoding(args));
  const std::string target = http::put_target(args.key, encoding, args.timestamp);
  const auto result = client_->Put(target.c_str(), args.value, http::put_content_type(encoding).c_str());
  return reply_of(result, url_, pid_);
}

KResult<nlohmann::json> ServiceClient::remove(std::string_view key, const std::optional<std::string>& timestamp) {
  const OwnedKeyExpr key_expr = KTRY(parse_key(key));
  // The extra text goes into the refusal, pointing to the command that does accept wildcards.
  KTRY(refuse_wildcards(key_expr, "delete", "delete --match deletes every stored key it matches"));
  const auto result = client_->Delete(http::delete_target(key, timestamp).c_str());
  return reply_of(result, url_, pid_);
}

KResult<nlohmann::json> ServiceClient::remove_matching(std::string_view expr,
                                                       const std::optional<std::string>& timestamp) {
  // Wildcards are allowed here, so the expression only has to parse. The match flag in the target
  // is what sets this request apart from deleting a single key.
  KTRY(parse_key(expr));
  const auto result = client_->Delete(http::delete_target(expr, timestamp, /*match=*/true).c_str());
  return reply_of(result, url_, pid_);
}

KResult<void> ServiceClient::get(std::string_view selector, JsonArrayWriter& out) {
  // Parsed only to refuse a bad selector before connecting; the text itself is what gets sent.
  KTRY(parse_selector(selector));
  return get_array(http::get_target(selector), out);
}

KResult<void> ServiceClient::list(const ListArgs& args, JsonArrayWriter& out) {
  KTRY(parse_list_args(args));
  return get_array(http::list_target(args), out);
}

KResult<nlohmann::json> ServiceClient::count(const ListArgs& args) {
  KTRY(parse_list_args(args));
  // Sends the same filter with the count flag set on a copy. The reply is then a single JSON value
  // and not an array, so it needs no streaming.
  ListArgs counted = args;
  counted.count = true;
  return reply_of(client_->Get(http::list_target(counted).c_str()), url_, pid_);
}

// Adds each element to the writer as soon as it is complete. The writer is finished after a whole
// array and abandoned when a 200 reply breaks off; if no 200 reply came, it is not touched.
KResult<void> ServiceClient::get_array(const std::string& target, JsonArrayWriter& out) {
  int status = 0;
  std::string error_body;  // the body of a reply other than 200
  JsonArraySplitter splitter;
  std::optional<KError> failure;
  const auto result = streamed_get(*client_, target, status, error_body, [&](std::string_view piece) {
    auto fed = splitter.feed(piece, [&](std::string_view element) -> KResult<void> {
      auto json = nlohmann::json::parse(element, nullptr, /*allow_exceptions=*/false);
      if (json.is_discarded()) return KERROR("Invalid JSON array from the service at {}", url_);
      out.add(json);
      return ok_result();
    });
    // The callback can only answer true or false, so the reason is kept outside it and false ends
    // the transfer.
    if (!fed.ok()) failure = std::move(fed).error();
    return fed.ok();
  });
  // Comes before any look at the result, because stopping the transfer makes the result a failure
  // too and would hide the real reason.
  if (failure) {
    out.abandon();
    return *failure;
  }
  // The closing bracket decides, not the result: once the array is whole, it does not matter how
  // the connection ended.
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
    // If the rest is one line {"a":1} followed by one line {"error":"x"}, `before` becomes the
    // first and `rest` shrinks to the second. Without a newline the rest is the error line alone.
    std::string_view before;
    if (const auto newline = rest.rfind('\n'); newline != std::string_view::npos) {
      before = rest.substr(0, newline);
      rest.remove_prefix(newline + 1);
    }
    const auto trailer = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
    if (trailer.is_object() && trailer.contains("error") && trailer["error"].is_string()) {
      // Blank when the cut came before any element or straight after a comma. An element that does
      // not parse is dropped, and the service's error is still returned.
      if (before.find_first_not_of(" \n\r\t") != std::string_view::npos) {
        const auto last = nlohmann::json::parse(before, nullptr, /*allow_exceptions=*/false);
        if (!last.is_discarded()) out.add(last);
      }
      // Has to follow the add above, or the last element would come after the array was given up.
      out.abandon();
      return KERROR("{}", trailer["error"].get<std::string>());
    }
    out.abandon();
  }
  // The order matters: a complete reply with another status carries the service's own error, a
  // missing result means the connection failed, and what is left is a 200 that ended properly but
  // without its closing bracket or an error line.
  if (status != 200 && result) return reply_body(status, error_body, url_).error();
  if (!result) return no_answer(result.error(), url_, pid_);
  return KERROR("The service at {} ended its reply early", url_);
}

// Cuts an array into the text of its elements without parsing them. Pieces may break anywhere,
// even between a backslash and the character it escapes, so everything known so far is kept in
// members between calls. For [{"a":[1,2]},3] the callback gets {"a":[1,2]} and then 3, because the
// inner comma is met at depth 2.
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
        // Text after the closing bracket is collected and not judged here.
        trailer_.push_back(c);
        continue;
      case State::kInside:
        break;
    }
    if (in_string_) {
      current_.push_back(c);
      // An escape covers exactly one character, so in "a\"b" the middle quote does not end the
      // string.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (depth_ == 0 && (c == ',' || c == ']')) {
      // Blank text between separators is no element, so [] calls back zero times. The callback
      // sees current_ itself, which is cleared right afterwards, so it must not keep the view. An
      // error from it ends the feed at once.
      if (current_.find_first_not_of(" \n\r\t") != std::string::npos) KTRY(element(current_));
      current_.clear();
      if (c == ']') state_ = State::kAfter;
      continue;
    }
    if (c == '"') in_string_ = true;
    // Brackets inside strings never get this far, so they cannot upset the depth. Only the nesting
    // is counted; whether the kinds of bracket match is left to the parser that gets the element.
    if (c == '[' || c == '{') ++depth_;
    if (c == ']' || c == '}') --depth_;
    current_.push_back(c);
  }
  return ok_result();
}

namespace {

// The pieces an import file is sent in: about this many bytes of whole
// lines (a longer line goes whole).
constexpr size_t kImportPieceBytes = 1 << 20;
// How often a busy service (503) is asked again for one piece.
constexpr int kBusyRetries = 60;

// The lines of `text` as the service numbers them (a last line without its
// newline counts).
size_t line_count(std::string_view text) {
  // "a\nb" and "a\nb\n" both count 2, and an empty text counts 0.
  const auto newlines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return newlines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Where to cut `piece` in two pieces of whole lines, about halfway; npos
// when it holds a single line.
size_t halfway_line(std::string_view piece) {
  // Leaving out the last character keeps the cut from falling at the very end, so both parts are
  // non-empty and repeated halving comes to an end. "a\nb\nc\n" is searched from offset 2, finds
  // the newline at 3 and is cut at 4, into "a\nb\n" and "c\n". When the second half is a single
  // line, the search goes backwards.
  const std::string_view lines = piece.substr(0, piece.size() - 1);  // without the last newline
  size_t cut = lines.find('\n', lines.size() / 2);
  if (cut == std::string_view::npos) cut = lines.rfind('\n');
  return cut == std::string_view::npos ? cut : cut + 1;
}

}  // namespace

// `before` is the number of file lines ahead of this piece, which turns the service's line numbers
// into the file's. Failed records are logged and counted and the import goes on; a returned error
// ends it, without undoing what earlier pieces stored.
KResult<void> ServiceClient::post_import_piece(httplib::Client& connection, std::string_view piece, size_t before,
                                               const std::string& file, IngestCounts& counts) {
  for (int attempt = 0;; ++attempt) {
    const auto result = connection.Post(std::string(http::kImportPath).c_str(), piece.data(), piece.size(),
                                        std::string(http::kJsonLinesType).c_str());
    // Not sent again: without a reply there is no telling whether the service took the piece.
    if (!result) return no_answer(result.error(), url_, pid_);
    // A 503 without Retry-After, or one that comes after the sixtieth retry, falls through and is
    // reported as an ordinary error.
    if (result->status == 503 && result->has_header("Retry-After") && attempt < kBusyRetries) {
      // Text that is not a number reads as 0 and becomes a wait of 1 second, and 120 becomes 10. A
      // piece is thus held up for at most 60 times 10 seconds of sleep.
      const long seconds = std::strtol(result->get_header_value("Retry-After").c_str(), nullptr, 10);
      std::this_thread::sleep_for(std::chrono::seconds(std::clamp(seconds, 1L, 10L)));
      continue;
    }
    if (result->status == 413) {
      const size_t cut = halfway_line(piece);
      if (cut != std::string_view::npos) {
        KTRY(post_import_piece(connection, piece.substr(0, cut), before, file, counts));
        return post_import_piece(connection, piece.substr(cut), before + line_count(piece.substr(0, cut)), file,
                                 counts);
      }
      // One line longer than the service takes: it fails, as a record the
      // service refuses does.
      const auto refused = reply_body(result->status, result->body, url_);
      const ImportFailure failure{before + 1, error_text(refused.error())};
      log_import_failure(file, failure);
      ++counts.failed;
      return ok_result();
    }
    const nlohmann::json reply = KTRY(reply_body(result->status, result->body, url_));
    IngestCounts part = KTRY(http::import_reply_counts(reply));
    for (auto& failure : part.failures) {
      failure.line += before;
      log_import_failure(file, failure);
    }
    // The failures are already logged, so only the numbers go into the total, and a file with many
    // bad lines does not build up a list.
    part.failures.clear();
    counts.add(std::move(part));
    return ok_result();
  }
}

KResult<nlohmann::json> ServiceClient::import(const std::filesystem::path& file, bool progress) {
  // The file is sent as it is read, in pieces of whole lines; the service
  // reads, checks and ingests them as a local import does. One connection,
  // kept alive, one piece after the other: each key's records reach the
  // service in file order. Without Nagle's algorithm, so that a request
  // written in two pieces is not held for the reply's delayed ACK.
  auto [in, bar] = KTRY(open_import_file(file, progress));
  httplib::Client connection(url_);
  connection.set_connection_timeout(kConnectSeconds);
  connection.set_read_timeout(kReplySeconds);
  connection.set_write_timeout(kReplySeconds);
  connection.set_keep_alive(true);
  connection.set_tcp_nodelay(true);
  present(connection);
  const std::string file_name = file.string();
  IngestCounts counts;
  uint64_t sent = 0;
  size_t lines_sent = 0;
  std::string pending;  // read, not sent yet
  std::vector<char> buffer(kImportPieceBytes);
  bool skipping = false;  // within a line longer than an import reads
  // A line longer than an import reads fails as a local import fails it,
  // read past here without being kept, so memory stays bounded.
  const auto skip_long_line = [&] {
    // Counted first, so that lines_sent is this line's own number. Although the line is never
    // sent, it has to count, or the later failures would be reported too early in the file.
    ++lines_sent;
    ++counts.failed;
    log_import_failure(file_name,
                       ImportFailure{lines_sent, fmt::format("Line longer than {} bytes", kDefaultMaxBodyBytes)});
  };
  for (bool end = false; !end;) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    // A short read means the end of the file or a read error, and bad() tells them apart after the
    // loop. A file that exactly fills the buffer takes one more, empty read to get here.
    end = got < buffer.size();
    std::string_view chunk(buffer.data(), got);
    if (skipping) {
      const size_t newline = chunk.find('\n');
      sent += newline == std::string_view::npos ? got : newline + 1;
      // No newline in this chunk means that the long line goes on. It is reported once, when its
      // newline or the end of the file is reached.
      if (newline == std::string_view::npos && !end) continue;
      skip_long_line();
      skipping = false;
      chunk.remove_prefix(newline == std::string_view::npos ? got : newline + 1);
    }
    pending.append(chunk);
    if (pending.size() > kDefaultMaxBodyBytes) {
      // Only the line it begins with can be that long: the lines before
      // were sent.
      const size_t newline = pending.find('\n');
      // A newline within the limit means that `pending` is large only because of the lines after
      // the first, and those are sent as usual. Otherwise the first line is too long, whether its
      // end has been read or not.
      if (newline == std::string::npos || newline > kDefaultMaxBodyBytes) {
        sent += newline == std::string::npos ? pending.size() : newline + 1;
        if (newline == std::string::npos) {
          // Swapping with an empty string gives the memory back, which clear() need not do.
          std::string().swap(pending);
          skipping = !end;
          // The line is not counted yet, because the skipping branch does that when it finds the
          // end. At the end of the file there is nothing more to skip, so it is counted right
          // below.
          if (!end) continue;
        } else {
          pending.erase(0, newline + 1);
        }
        skip_long_line();
      }
    }
    // At the end of the file everything left goes out, including a last line without a newline.
    // Before that, only text up to the last newline goes, so no record is split between two
    // requests.
    size_t cut = pending.size();
    if (!end) {
      cut = pending.rfind('\n');
      if (cut == std::string::npos) continue;  // a line longer than a piece: read on
      ++cut;
    }
    // Nothing is left, as with an empty file, so no empty request is sent.
    if (cut == 0) continue;
    // A view into `pending`, so the text may be erased only after the piece has been posted and
    // its lines counted.
    const std::string_view piece(pending.data(), cut);
    auto posted = post_import_piece(connection, piece, lines_sent, file_name, counts);
    if (!posted.ok()) {
      // The bar gets a last update with the totals so far before the error is returned.
      if (bar) bar->update(counts.stored + counts.stale + counts.failed, sent, true);
      return std::move(posted).error();
    }
    lines_sent += line_count(piece);
    sent += cut;
    pending.erase(0, cut);
    if (bar) bar->update(counts.stored + counts.stale + counts.failed, sent, end);
  }
  // A read error ends the loop just as the end of the file does, and only this check tells them
  // apart. The pieces read before it have already been sent.
  if (in.bad()) return KERROR("Failed to read {}: {}", quoted_form(file_name), std::strerror(errno));
  return counts_json(counts);
}

// Hands over each complete line without its newline and returns how many were written. The end of
// a piece rarely falls on the end of a line, so the remainder waits in `partial` for the next
// piece.
KResult<size_t> ServiceClient::export_lines(const std::function<KResult<void>(std::string_view line)>& write) {
  int status = 0;
  std::string error_body;  // the body of a reply other than 200
  std::string partial;     // the line being received
  size_t count = 0;
  std::optional<KError> failure;
  const auto result = streamed_get(*client_, std::string(http::kExportPath), status, error_body,
                                   [&](std::string_view piece) {
                                     partial.append(piece);
                                     size_t start = 0;
                                     for (size_t end; (end = partial.find('\n', start)) != std::string::npos;
                                          start = end + 1) {
                                       const std::string_view line(partial.data() + start, end - start);
                                       // The status was sent before the records, so a failure
                                       // during the export can only arrive as a line of its own.
                                       // Status 500 is passed just to make reply_body return that
                                       // line's message as an error.
                                       if (line.starts_with(http::kErrorLinePrefix)) {
                                         failure = reply_body(500, std::string(line), url_).error();
                                         return false;
                                       }
                                       if (auto written = write(line); !written.ok()) {
                                         failure = std::move(written).error();
                                         return false;
                                       }
                                       ++count;
                                     }
                                     // Erased once per piece and not per line, which saves moving
                                     // the rest of the text for each record.
                                     partial.erase(0, start);
                                     return true;
                                   });
  if (failure) return *failure;
  if (status != 200 && result) return reply_body(status, error_body, url_).error();
  if (!result) return no_answer(result.error(), url_, pid_);
  // Each whole line has been taken out by now, so leftover text is a record that was cut off.
  if (!partial.empty()) return KERROR("The service at {} ended its reply early", url_);
  return count;
}

// Passes on the data of each event as it arrives and returns success only when the stream ends
// without an error. An overflow event, a refusal by `write`, a status other than 200 or a broken
// connection each give an error.
KResult<void> ServiceClient::watch(std::string_view keyexpr,
                                   const std::function<KResult<void>(std::string_view line)>& write) {
  int status = 0;
  std::string error_body;  // the body of a reply other than 200
  std::string partial;     // the event being received
  std::optional<KError> failure;
  const std::string target = http::key_path(keyexpr) + "?" + std::string(http::kWatchParameter);
  const auto result = streamed_get(*client_, target, status, error_body, [&](std::string_view piece) {
    if (status != 200) return true;
    partial.append(piece);
    size_t start = 0;
    // Events end with a blank line; their lines are "event: NAME", "data:
    // TEXT" or comments.
    for (size_t end; (end = partial.find("\n\n", start)) != std::string::npos; start = end + 2) {
      std::string_view event(partial.data() + start, end - start);
      bool overflow = false;
      std::string_view data;
      while (!event.empty()) {
        const size_t newline = event.find('\n');
        const std::string_view line = event.substr(0, newline);
        event = newline == std::string_view::npos ? std::string_view() : event.substr(newline + 1);
        // The event is judged only after all its lines are read, so the name may come before or
        // after the data. The data line of an overflow event holds the error to report.
        if (line == fmt::format("event: {}", http::kOverflowEvent)) overflow = true;
        if (line.starts_with("data: ")) data = line.substr(6);
      }
      if (overflow) {
        failure = reply_body(500, std::string(data), url_).error();
        return false;
      }
      // An event made up of comments alone has no data and is passed over.
      if (data.empty()) continue;
      if (auto written = write(data); !written.ok()) {
        failure = std::move(written).error();
        return false;
      }
    }
    // Keeps the unfinished event. A blank line split between two pieces is still found, because
    // the next search starts at the beginning of what was kept.
    partial.erase(0, start);
    return true;
  });
  if (failure) return *failure;
  if (status != 200 && result) return reply_body(status, error_body, url_).error();
  if (!result) return no_answer(result.error(), url_, pid_);
  return ok_result();
}

KResult<nlohmann::json> ServiceClient::checkpoint(const std::filesystem::path& dir) {
  std::error_code ec;
  // A relative path is resolved against this process's working directory, since the service may
  // run in another one. From /data, "../out/./x" is sent as /out/x; the tidying works on the text
  // alone and does not follow symbolic links.
  const auto absolute = std::filesystem::absolute(dir, ec);
  if (ec) return KERROR("Invalid directory {}: {}", quoted_form(dir.string()), ec.message());
  const auto result = client_->Post(http::checkpoint_target(absolute.lexically_normal().string()));
  return reply_of(result, url_, pid_);
}

KResult<nlohmann::json> ServiceClient::status() {
  const auto result = client_->Get(std::string(http::kStatusPath).c_str());
  return reply_of(result, url_, pid_);
}

}  // namespace kavex::tool
