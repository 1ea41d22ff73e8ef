/*
 * Checks the sizes, counts and timeouts of a Settings against their ranges first, then the two
 * pairs of limits that depend on each other. Each check yields a message or nothing, and the first
 * message found is returned, so a caller with several bad values learns of one at a time.
 */
#include "http/settings.h"

#include <fmt/format.h>

namespace kavex::http {
namespace {

template <typename T>
std::optional<std::string> out_of(const char* name, T value, Range<T> range) {
  if (value >= range.min && value <= range.max) return std::nullopt;
  return fmt::format("{} {} is out of range [{}, {}]", name, value, range.min, range.max);
}

// Compares and prints plain millisecond counts: a zero read_timeout gives "read_timeout 0 is out
// of range [1, 86400000]".
std::optional<std::string> out_of(const char* name, std::chrono::milliseconds value,
                                  Range<std::chrono::milliseconds> range) {
  return out_of<long long>(name, value.count(), {range.min.count(), range.max.count()});
}

}  // namespace

std::optional<std::string> check_settings(const Settings& s) {
  for (auto problem : {
           out_of("max_body_bytes", s.max_body_bytes, Settings::kMaxBodyBytes),
           out_of("max_bodies_in_flight_bytes", s.max_bodies_in_flight_bytes, Settings::kMaxBodiesInFlightBytes),
           out_of("max_header_bytes", s.max_header_bytes, Settings::kMaxHeaderBytes),
           out_of("max_header_fields", s.max_header_fields, Settings::kMaxHeaderFields),
           out_of("max_target_bytes", s.max_target_bytes, Settings::kMaxTargetBytes),
           out_of("max_connections", s.max_connections, Settings::kMaxConnections),
           out_of("read_timeout", s.read_timeout, Settings::kTimeout),
           out_of("write_timeout", s.write_timeout, Settings::kTimeout),
           out_of("idle_timeout", s.idle_timeout, Settings::kTimeout),
       }) {
    if (problem) return problem;
  }
  // With a budget of 32 MiB and a body limit of 64 MiB, reserve_body would refuse a 40 MiB body
  // even on an idle server. Equal values pass.
  if (s.max_bodies_in_flight_bytes < s.max_body_bytes) {
    return fmt::format("max_bodies_in_flight_bytes {} is below max_body_bytes {}", s.max_bodies_in_flight_bytes,
                       s.max_body_bytes);
  }
  // The target is part of the request line, whose bytes max_header_bytes already bounds.
  if (s.max_target_bytes > s.max_header_bytes) {
    return fmt::format("max_target_bytes {} is above max_header_bytes {}", s.max_target_bytes, s.max_header_bytes);
  }
  return std::nullopt;
}

}  // namespace kavex::http
