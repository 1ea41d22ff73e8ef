// The settings of kavex-host's HTTP service (`serve`), with their defaults.
//
// Thread-safety: a plain value type.
#ifndef KAVEX_TOOL_SERVE_HTTP_SETTINGS_H_
#define KAVEX_TOOL_SERVE_HTTP_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tool/wire/export_records.h"

namespace kavex::tool {

struct HttpSettings {
  // A request body longer than this is refused with 413.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // The bytes of all request bodies in flight at once; a request whose body
  // does not fit beside them is refused with 503 (default: 256 MiB, or the
  // body limit when that is larger).
  std::optional<size_t> max_bodies_in_flight_bytes;
  // How long the head of a request may take from its first byte, or a read
  // of its body wait for more bytes; how long a write of a reply may wait
  // for the client to take more bytes (a slow reader that keeps reading
  // gets the whole reply). Past them the connection is dropped.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{5000};
  // Connections open at once; one past them is answered 503 and closed.
  size_t max_connections = 16384;
  // Further names that requests may give as their Host (see access.h).
  std::vector<std::string> allowed_hosts;
  // The bearer tokens requests must carry (tokens.h); none when unset.
  std::optional<std::filesystem::path> auth_file;
  // Serve HTTPS with this certificate chain and key (PEM), both or neither.
  std::optional<std::filesystem::path> tls_cert, tls_key;
  // Listen on an address that is not a loopback one without TLS or tokens.
  bool insecure = false;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_HTTP_SETTINGS_H_
