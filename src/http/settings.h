// The limits of the HTTP server (server.h), each with its default and the
// range a caller may set (check_settings tells a value out of range).
//
// Thread-safety: a plain value type.
#ifndef KAVEX_HTTP_SETTINGS_H_
#define KAVEX_HTTP_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavex::http {

// An allowed range of a setting, both ends included.
template <typename T>
struct Range {
  T min;
  T max;
};

struct Settings {
  // A request body longer than this is refused with 413, at once when its
  // declared length says so.
  size_t max_body_bytes = size_t{64} << 20;
  static constexpr Range<size_t> kMaxBodyBytes{0, size_t{1} << 40};
  // The bytes of every request body being read or handled at once, over all
  // connections; a request whose body does not fit is refused with 503 and
  // Retry-After. At least max_body_bytes.
  size_t max_bodies_in_flight_bytes = size_t{256} << 20;
  static constexpr Range<size_t> kMaxBodiesInFlightBytes{0, size_t{1} << 42};
  // The request line and header fields: their bytes (431 past them; 414 when
  // the request line alone is longer) and their count (431).
  size_t max_header_bytes = 64 << 10;
  static constexpr Range<size_t> kMaxHeaderBytes{256, 16 << 20};
  size_t max_header_fields = 100;
  static constexpr Range<size_t> kMaxHeaderFields{1, 10'000};
  // The request target (414 past it). At most max_header_bytes.
  size_t max_target_bytes = 16 << 10;
  static constexpr Range<size_t> kMaxTargetBytes{16, 16 << 20};
  // Connections open at once; one more is answered 503 and closed.
  size_t max_connections = 16384;
  static constexpr Range<size_t> kMaxConnections{1, 1'000'000};
  // How long the head of a request may take from its first byte, and how
  // long a read of its body may wait for the next bytes.
  std::chrono::milliseconds read_timeout{5000};
  // How long a write of a reply may wait for the client to take more bytes
  // (a reply may take any time while the client keeps reading).
  std::chrono::milliseconds write_timeout{5000};
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{5000};
  static constexpr Range<std::chrono::milliseconds> kTimeout{std::chrono::milliseconds(1),
                                                             std::chrono::milliseconds(86'400'000)};
  // The Retry-After of a 503 for a full body budget or connection cap.
  std::chrono::seconds retry_after{1};
};

// nullopt when every setting is in its range and the settings agree, else
// what is wrong, e.g. "max_header_bytes 10 is out of range [256, 16777216]".
std::optional<std::string> check_settings(const Settings& settings);

}  // namespace kavex::http

#endif  // KAVEX_HTTP_SETTINGS_H_
