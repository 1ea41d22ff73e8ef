/*
 * Keeps the service's request counters and writes them out as Prometheus text together with
 * figures fetched at scrape time. Routes are registered up front and get an id; requests then
 * update that route's atomics without a lock, and render reads them while counting goes on. The
 * transport's figures come through a callback, those of the samples from the storage manager, and
 * those of each storage from its RocksDB probe. Since the counters are read one by one, a scrape
 * is not a snapshot of a single moment.
 */
#include "tool/serve/metrics.h"

#include <fmt/format.h>

#include "rocksdb_backend/offline.h"

namespace kavex::tool {
namespace {

// A label value as the text format writes it: backslash, double quote and
// line feed escaped.
std::string label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the two header lines of a metric family. The format wants them ahead of the family's
// samples and once only, so call this once per name and then write all of its lines.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

// Has to be the first registration, as refused_route() returns the fixed id 0. The empty method
// makes render leave out the method label.
ServiceMetrics::ServiceMetrics() { register_route("", "(refused)"); }

size_t ServiceMetrics::register_route(std::string_view method, std::string_view route) {
  for (size_t i = 0; i < routes_.size(); ++i) {
    // Registering the same pair again returns the first id, so handlers that share a label also
    // share one series.
    if (routes_[i].method == method && routes_[i].route == route) return i;
  }
  // The entry is built in place because its atomics can be neither copied nor moved. A deque never
  // relocates its elements when growing at the end, which a vector would need to do.
  Route& added = routes_.emplace_back();
  added.method = method;
  added.route = route;
  return routes_.size() - 1;
}

// `id` indexes the routes unchecked, so it must come from register_route or refused_route. The
// updates are relaxed because each counter stands alone and no other data is published through
// them.
void ServiceMetrics::count_request(size_t id, int status, std::chrono::nanoseconds latency, size_t bytes_in) {
  Route& route = routes_[id];
  // Status 200 lands in slot 100. A status outside 100 to 599 is counted in the last slot, and so
  // shows up as 599.
  const size_t index = status >= 100 && status < 600 ? static_cast<size_t>(status - 100) : kStatuses - 1;
  route.by_status[index].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(latency).count();
  // Finds the first bound that is not below the latency: 0.003 s passes five bounds and stops at
  // index 5, the bucket up to 0.005. A latency equal to a bound belongs to that bound's bucket, as
  // the `le` label says, and one above 5 s gets index 14, the extra last bucket.
  size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  route.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  route.latency_ns.fetch_add(static_cast<uint64_t>(latency.count()), std::memory_order_relaxed);
  if (bytes_in > 0) bytes_in_.fetch_add(bytes_in, std::memory_order_relaxed);
}

std::string ServiceMetrics::render(const StorageManager& manager) const {
  std::string out;
  auto line = [&out](std::string_view name, std::string_view labels, auto value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
    } else {
      // Doubled braces print as one, so the labels come out between a literal pair of braces.
      fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
    }
  };
  auto route_labels = [](const Route& route) {
    return route.method.empty() ? fmt::format("route=\"{}\"", label_value(route.route))
                                : fmt::format("method=\"{}\",route=\"{}\"", route.method, label_value(route.route));
  };

  family(out, "kavex_http_requests_total", "counter", "HTTP requests answered, by method, route and status.");
  for (const Route& route : routes_) {
    for (size_t i = 0; i < kStatuses; ++i) {
      const uint64_t n = route.by_status[i].load(std::memory_order_relaxed);
      // Only statuses that have occurred are written; otherwise each route would add 500 lines to
      // a scrape. Adding 100 undoes the offset of count_request.
      if (n > 0) line("kavex_http_requests_total", fmt::format("{},status=\"{}\"", route_labels(route), i + 100), n);
    }
  }
  family(out, "kavex_http_request_duration_seconds", "histogram",
         "Time from a request's route starting to its reply being ready.");
  for (const Route& route : routes_) {
    uint64_t count = 0;
    std::array<uint64_t, kLatencyBounds.size() + 1> buckets{};
    // The buckets are copied once and the count is their sum, not a counter of its own. The
    // \"+Inf\" bucket and the count therefore agree even while requests are being counted.
    for (size_t b = 0; b < buckets.size(); ++b) count += buckets[b] = route.buckets[b].load(std::memory_order_relaxed);
    if (count == 0) continue;
    const std::string labels = route_labels(route);
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kLatencyBounds.size(); ++b) {
      // Stored buckets hold only their own requests, but the format wants running totals: 2, 3 and
      // 1 are written as 2, 5 and 6.
      cumulative += buckets[b];
      line("kavex_http_request_duration_seconds_bucket", fmt::format("{},le=\"{}\"", labels, kLatencyBounds[b]),
           cumulative);
    }
    line("kavex_http_request_duration_seconds_bucket", labels + ",le=\"+Inf\"", count);
    // Kept in whole nanoseconds for the atomic addition and turned into seconds here. It is read
    // after the buckets, so it may already include a request that the count does not.
    line("kavex_http_request_duration_seconds_sum", labels,
         static_cast<double>(route.latency_ns.load(std::memory_order_relaxed)) / 1e9);
    line("kavex_http_request_duration_seconds_count", labels, count);
  }
  family(out, "kavex_http_request_bytes_total", "counter", "Bytes of request bodies read.");
  line("kavex_http_request_bytes_total", "", bytes_in_.load(std::memory_order_relaxed));
  family(out, "kavex_http_response_bytes_total", "counter", "Bytes of reply bodies sent.");
  line("kavex_http_response_bytes_total", "", bytes_out_.load(std::memory_order_relaxed));
  // Without a callback these families are left out altogether, not written as zeros.
  if (transport_) {
    const TransportFigures t = transport_();
    family(out, "kavex_http_open_connections", "gauge", "Connections open now.");
    line("kavex_http_open_connections", "", t.open_connections);
    family(out, "kavex_http_connections_total", "counter",
           "Connections accepted, and refused past the connection cap (answered 503).");
    line("kavex_http_connections_total", "outcome=\"accepted\"", t.accepted_connections);
    line("kavex_http_connections_total", "outcome=\"refused\"", t.refused_connections);
    family(out, "kavex_http_bodies_in_flight", "gauge", "Request bodies held now.");
    line("kavex_http_bodies_in_flight", "", t.bodies_in_flight);
    family(out, "kavex_http_body_bytes_in_flight", "gauge", "Bytes of the request bodies held now.");
    line("kavex_http_body_bytes_in_flight", "", t.body_bytes_in_flight);
    family(out, "kavex_http_received_bytes_total", "counter", "Bytes read from clients, heads included.");
    line("kavex_http_received_bytes_total", "", t.bytes_received);
    family(out, "kavex_http_sent_bytes_total", "counter", "Bytes written to clients, heads included.");
    line("kavex_http_sent_bytes_total", "", t.bytes_sent);
  }
  family(out, "kavex_queries_total", "counter", "Queries (GET of a selector) answered.");
  line("kavex_queries_total", "", queries_.load(std::memory_order_relaxed));

  const IngestTally ingested = manager.ingest_tally();
  family(out, "kavex_samples_total", "counter",
         "Samples by outcome: Stored, Removed (a deletion stored), Stale, refused (by the service or the storages).");
  line("kavex_samples_total", "outcome=\"Stored\"", ingested.stored);
  line("kavex_samples_total", "outcome=\"Removed\"", ingested.removed);
  line("kavex_samples_total", "outcome=\"Stale\"", ingested.stale);
  // Adds two separate sources: samples the manager counted as failed, and those the HTTP interface
  // turned away before they reached it.
  line("kavex_samples_total", "outcome=\"refused\"",
       ingested.failed + refused_samples_.load(std::memory_order_relaxed));

  // Each storage's figures, asked once per scrape.
  struct Figures {
    std::string labels;
    rocksdb_backend::StorageFigures figures;
    bool degraded = false;
  };
  // The figures are collected for all storages before any are written, because the format groups
  // lines by family and not by storage. It also means one probe call supplies every family below
  // with the same figures.
  std::vector<Figures> storages;
  for (const auto& managed : manager.storages()) {
    const auto* probe = rocksdb_backend::storage_probe(*managed.storage);
    // A storage without a probe, or whose probe has no figures to give, has no lines in the
    // families below; the other storages are still reported.
    if (probe == nullptr) continue;
    auto figures = probe->figures();
    if (!figures) continue;
    storages.push_back({fmt::format("storage=\"{}\"", label_value(managed.name)), *figures,
                        probe->write_refusal().has_value()});
  }
  // Writes one family with a line per collected storage, `value_of` picking the figure. With no
  // storages the header lines still appear.
  const auto each = [&](std::string_view name, std::string_view type, std::string_view help, auto value_of) {
    family(out, name, type, help);
    for (const auto& s : storages) line(name, s.labels, value_of(s));
  };
  each("kavex_storage_degraded", "gauge", "1 while the storage refuses the writes it was configured to take.",
       [](const Figures& s) { return s.degraded ? 1 : 0; });
  each("kavex_collection_passes_total", "counter", "Garbage collection passes over the storage's deletion markers.",
       [](const Figures& s) { return s.figures.collection_passes; });
  each("kavex_collection_markers_removed_total", "counter", "Deletion markers the garbage collection removed.",
       [](const Figures& s) { return s.figures.markers_removed; });
  each("kavex_rocksdb_memtable_bytes", "gauge", "Bytes of the storage's memtables (rocksdb.cur-size-all-mem-tables).",
       [](const Figures& s) { return s.figures.memtable_bytes; });
  each("kavex_rocksdb_live_sst_files", "gauge", "Table files of the storage's current version.",
       [](const Figures& s) { return s.figures.live_sst_files; });
  each("kavex_rocksdb_live_sst_bytes", "gauge", "Bytes of those table files.",
       [](const Figures& s) { return s.figures.live_sst_bytes; });
  each("kavex_rocksdb_pending_compaction_bytes", "gauge",
       "Bytes RocksDB estimates compaction has to rewrite (rocksdb.estimate-pending-compaction-bytes).",
       [](const Figures& s) { return s.figures.pending_compaction_bytes; });
  each("kavex_rocksdb_write_stalls_total", "counter", "Writes RocksDB slowed down or stopped (its io_stalls).",
       [](const Figures& s) { return s.figures.write_stalls; });
  each("kavex_rocksdb_writes_stopped", "gauge", "1 while RocksDB stops writes (rocksdb.is-write-stopped).",
       [](const Figures& s) { return s.figures.writes_stopped ? 1 : 0; });
  return out;
}

}  // namespace kavex::tool
