// The figures `kavex-host serve` answers at GET /@metrics, in the Prometheus
// text format (version 0.0.4): what the HTTP interface did (requests by
// method, route and status, their latency, bytes in and out, queries; the
// transport's connections and bodies in flight), what
// became of the samples, and each storage's own figures (its RocksDB
// properties and its garbage collection, through the plug-in's probe).
//
// A request is counted by the route that took it (its path; "/{key}" for
// the key and selector routes, "/@..." for the read-only admin paths) or,
// when the admission check refused it, under the route "(refused)". Its
// latency runs from the route's start to its reply being ready (the first
// chunk of a streamed one); the bytes out include every chunk sent.
//
// Thread-safety: the counters are atomics, safe to update from any number of
// threads; register_route must be called before the counting starts.
#ifndef KAVEX_TOOL_SERVE_METRICS_H_
#define KAVEX_TOOL_SERVE_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "tool/local/storage_manager.h"

namespace kavex::tool {

// The transport's own figures (http/server.h's stats()).
struct TransportFigures {
  uint64_t open_connections = 0, accepted_connections = 0, refused_connections = 0;
  uint64_t bodies_in_flight = 0, body_bytes_in_flight = 0;
  uint64_t bytes_received = 0, bytes_sent = 0;  // whole messages, heads included
};

class ServiceMetrics {
 public:
  // The upper bounds of the latency histogram's buckets, in seconds.
  static constexpr std::array<double, 14> kLatencyBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                            0.025,  0.05,    0.1,    0.25,  0.5,    1,     5};

  ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // The series of a route taking `method` at `route`; the id counts its
  // requests.
  size_t register_route(std::string_view method, std::string_view route);
  // The id of the admission check's refusals.
  size_t refused_route() const { return 0; }

  // A request that route `id` answered with `status` after `latency`, with
  // `bytes_in` of body.
  void count_request(size_t id, int status, std::chrono::nanoseconds latency, size_t bytes_in);
  void add_bytes_out(size_t bytes) { bytes_out_.fetch_add(bytes, std::memory_order_relaxed); }
  void count_query() { queries_.fetch_add(1, std::memory_order_relaxed); }
  // A sample the HTTP interface refused before it reached the storages (a
  // bad key or parameter, a read-only or missing storage).
  void count_refused_sample() { refused_samples_.fetch_add(1, std::memory_order_relaxed); }

  // Where render asks for the transport's figures; null: it leaves them
  // out. REQUIRES: no render runs meanwhile.
  void set_transport(std::function<TransportFigures()> figures) { transport_ = std::move(figures); }

  // The text of a scrape: these counters, the manager's ingest counts and
  // each storage's figures (waiting for each storage's mutex in turn).
  std::string render(const StorageManager& manager) const;

 private:
  // Statuses 100 to 599.
  static constexpr size_t kStatuses = 500;
  struct Route {
    std::string method, route;
    std::array<std::atomic<uint64_t>, kStatuses> by_status{};
    std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets{};  // the last one: above every bound
    std::atomic<uint64_t> latency_ns{0};
  };

  std::deque<Route> routes_;  // stable addresses; routes_[0] the refusals
  std::function<TransportFigures()> transport_;
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0}, queries_{0}, refused_samples_{0};
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_METRICS_H_
