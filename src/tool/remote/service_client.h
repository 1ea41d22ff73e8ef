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
#include "tool/wire/forms.h"
#include "tool/wire/json.h"

namespace httplib {
class Client;
}

namespace kavex::tool {

class ServiceClient {
 public:
  // A client of the service at `url` ("http://HOST:PORT"); `pid`, when
  // known, names the service's process in the error of a service that does
  // not answer. Fails with "Invalid service URL {}: expected
  // http://HOST:PORT".
  [[nodiscard]] static KResult<ServiceClient> connect(std::string_view url, std::optional<pid_t> pid = std::nullopt);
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
  [[nodiscard]] KResult<void> list(JsonArrayWriter& out);
  [[nodiscard]] KResult<nlohmann::json> status();
  // import: the records of `file` (see import_file) as one PUT each with its
  // timestamp and encoding, in file order, on one kept-alive connection;
  // {"stored", "stale", "failed"}, a record the service refuses counted as
  // failed and logged with its line number. A service that stops answering
  // ends the import with that error.
  [[nodiscard]] KResult<nlohmann::json> import(const std::filesystem::path& file, bool progress);

  const std::string& url() const { return url_; }
  // The service's process, when known (found through the service file).
  const std::optional<pid_t>& pid() const { return pid_; }

 private:
  ServiceClient(std::string url, std::optional<pid_t> pid, std::unique_ptr<httplib::Client> client);
  // GETs `target`, a JSON array, handing each element to `out`.
  KResult<void> get_array(const std::string& target, JsonArrayWriter& out);
  std::string url_;
  std::optional<pid_t> pid_;
  std::unique_ptr<httplib::Client> client_;
};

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
