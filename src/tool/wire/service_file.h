// The service file: while `kavex-host serve` runs, it keeps a small JSON file
// in the databases' root, {"url": "http://HOST:PORT", "pid": N}, so that the
// one-shot commands of another kavex-host process can reach the service
// that holds the databases instead of failing on their locks. The file is
// written once the socket is bound (to a temporary name, then renamed) and
// removed when the service ends cleanly; a file left by a killed service is
// recognised as stale because its process no longer holds the databases.
//
// Thread-safety: the functions share no state; ServiceFile is not meant to
// be shared between threads.
#ifndef KAVEX_TOOL_WIRE_SERVICE_FILE_H_
#define KAVEX_TOOL_WIRE_SERVICE_FILE_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/kresult.h"

namespace kavex::tool {

// The file's name in the databases' root.
inline constexpr std::string_view kServiceFileName = "kavex-host-serve.json";

struct ServiceRecord {
  std::string url;  // "http://HOST:PORT"
  pid_t pid = 0;
};

// The URL a client on this machine uses for a service bound to HOST:PORT:
// a wildcard address (0.0.0.0, ::) is reached through the loopback address
// of its family; an IPv6 address is bracketed; the scheme https with TLS.
std::string service_url(std::string_view host, int port, bool tls = false);

// The record in `root`'s service file, or nullopt when there is none or it
// does not hold a record (a partly written or foreign file is ignored).
std::optional<ServiceRecord> read_service_file(const std::filesystem::path& root);

// Writes the service file of this process while it lives.
class ServiceFile {
 public:
  // Writes {"url", "pid": getpid()} into `root`. Fails with "Failed to write
  // the service file {}: {}".
  [[nodiscard]] static KResult<ServiceFile> create(const std::filesystem::path& root, std::string url);
  ServiceFile(ServiceFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ServiceFile& operator=(ServiceFile&&) = delete;
  // Removes the file, unless another process has replaced it with its own.
  ~ServiceFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ServiceFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_WIRE_SERVICE_FILE_H_
