// ServiceClient: the commands on stored data that a running `kavex-host
// serve` can carry (the catalogue says which), run through its HTTP
// interface (wire/http.h), giving the same JSON values, and writing the same
// streamed output, as the commands run in this process (local/store.h); the
// service's {"error": "..."} replies become the errors.
//
// Keys and selectors are checked here as the local commands check them
// (wildcards refused where a single key is needed), so a bad key gets the
// same message without a request; everything else
// (timestamps, encodings) is parsed by the service with the same parsers.
//
// Thread-safety: thread-compatible; one request at a time per client.
#ifndef KAVEX_TOOL_REMOTE_SERVICE_CLIENT_H_
#define KAVEX_TOOL_REMOTE_SERVICE_CLIENT_H_

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "host/interface.h"
#include "tool/wire/export_records.h"
#include "tool/wire/forms.h"
#include "tool/wire/json.h"

namespace httplib {
class Client;
}

namespace kavex::tool {

// What a client shows a service: the bearer token sent with every request
// (Authorization: Bearer), and the certificates an https:// service's
// certificate must chain to (the system's when not given).
struct ClientCredentials {
  std::optional<std::string> token;
  std::optional<std::filesystem::path> cacert;
};

class ServiceClient {
 public:
  // A client of the service at `url` ("http://HOST:PORT" or
  // "https://HOST:PORT", whose certificate is verified, its name or address
  // too); `pid`, when known, names the service's process in the error of a
  // service that does not answer. Fails with "Invalid service URL {}:
  // expected http://HOST:PORT or https://HOST:PORT".
  [[nodiscard]] static KResult<ServiceClient> connect(std::string_view url, std::optional<pid_t> pid = std::nullopt,
                                                      ClientCredentials credentials = {});
  ServiceClient(ServiceClient&&) noexcept;
  ~ServiceClient();

  [[nodiscard]] KResult<nlohmann::json> put(const PutArgs& args);
  [[nodiscard]] KResult<nlohmann::json> remove(std::string_view key, const std::optional<std::string>& timestamp);
  // delete --match: {"deleted": N}.
  [[nodiscard]] KResult<nlohmann::json> remove_matching(std::string_view expr,
                                                        const std::optional<std::string>& timestamp);
  // Writes each reply to `out` as the service sends it; a query that fails
  // after some replies leaves `out` abandoned, as stream_get does.
  [[nodiscard]] KResult<void> get(std::string_view selector, JsonArrayWriter& out);
  // The listing `args` asks for (see list_page); its count with args.count.
  [[nodiscard]] KResult<void> list(const ListArgs& args, JsonArrayWriter& out);
  [[nodiscard]] KResult<nlohmann::json> count(const ListArgs& args);
  [[nodiscard]] KResult<nlohmann::json> status();
  // import: the lines of `file` sent in pieces of whole lines, one POST
  // /@import after the other on one kept-alive connection, so the service
  // ingests them in file order as a local import would; {"stored", "stale",
  // "failed"} summed over the pieces, each failed line logged with its line
  // number in the file as import_file logs it. A piece the service finds
  // too large (413) is sent again in two halves (a single line then counts
  // as failed with the service's error); a busy service (503) is asked again
  // after its Retry-After. A service that stops answering, or another error
  // reply, ends the import with that error.
  [[nodiscard]] KResult<nlohmann::json> import(const std::filesystem::path& file, bool progress);
  // export: hands each line of GET /@export (a record, without its newline)
  // to `write` as it arrives; gives their number. Fails with the error of
  // `write`, with the service's error (its reply, or the error line of an
  // export it cut), or with "The service at {} ended its reply early".
  [[nodiscard]] KResult<size_t> export_lines(const std::function<KResult<void>(std::string_view line)>& write);

  // watch: GET /KEYEXPR?watch, handing the line of each sample the service
  // reports (watch_event_json's text) to `write` as it arrives, until the
  // service ends the stream. Fails with the error of `write`, with the
  // service's error (its reply, or the overflow event of a watcher that fell
  // behind), or as a service that does not answer when the connection ends
  // otherwise.
  [[nodiscard]] KResult<void> watch(std::string_view keyexpr,
                                    const std::function<KResult<void>(std::string_view line)>& write);

  // checkpoint: POST /@checkpoint, a checkpoint of each storage the service
  // runs in `dir` on the service's machine (a relative `dir` made absolute
  // here first, from this process's working directory); the service's
  // {"checkpoint", "storages"} reply.
  [[nodiscard]] KResult<nlohmann::json> checkpoint(const std::filesystem::path& dir);

  const std::string& url() const { return url_; }
  // The service's process, when known (found through the service file).
  const std::optional<pid_t>& pid() const { return pid_; }

 private:
  ServiceClient(std::string url, std::optional<pid_t> pid, ClientCredentials credentials,
                std::unique_ptr<httplib::Client> client);
  // Applies the credentials to a connection of this client's.
  void present(httplib::Client& connection) const;
  // POSTs `piece` of an import of `file` (its lines numbered after `before`)
  // on `connection`, adding its counts to `counts` (see import).
  KResult<void> post_import_piece(httplib::Client& connection, std::string_view piece, size_t before,
                                  const std::string& file, IngestCounts& counts);
  // GETs `target`, a JSON array, handing each element to `out`.
  KResult<void> get_array(const std::string& target, JsonArrayWriter& out);
  std::string url_;
  std::optional<pid_t> pid_;
  ClientCredentials credentials_;
  std::unique_ptr<httplib::Client> client_;
};

// The bearer token the commands send to a service: the first line of
// `token_file` when given, else $KAVEX_TOKEN when set and not empty, else
// none. Fails with "Failed to read the token file {}: {}" or "The token file
// {} holds no token".
KResult<std::optional<std::string>> service_token(const std::optional<std::filesystem::path>& token_file);

// Splits the text of a JSON array, given in pieces of any size, into its
// elements' texts as each one ends. The text after the last complete
// element is kept: the service's error line, when it cut an array after a
// query failed midway.
class JsonArraySplitter {
 public:
  // Feeds the next piece; calls `element` with each element's text that ends
  // in it. Fails with "Invalid JSON array from the service" on text that
  // does not open an array.
  KResult<void> feed(std::string_view piece, const std::function<KResult<void>(std::string_view)>& element);
  // Whether the array's closing bracket was read.
  bool closed() const { return state_ == State::kAfter; }
  // After a closed array, what followed it; else the unfinished element.
  const std::string& rest() const { return closed() ? trailer_ : current_; }

 private:
  enum class State { kBefore, kInside, kAfter };
  State state_ = State::kBefore;
  std::string current_;  // the element read so far
  std::string trailer_;
  int depth_ = 0;        // nesting inside the element
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_REMOTE_SERVICE_CLIENT_H_
