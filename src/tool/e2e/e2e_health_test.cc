// End-to-end tests of what an operator sees of a running `serve`: the
// health and status of a storage that could only open read-only because its
// disk was full, and its metrics as a Prometheus text-format parser (the
// Python client's) reads them.
#include <gmock/gmock.h>
#include <httplib.h>

#include <signal.h>

#include <fmt/format.h>

#include "tool/testing/e2e_fixture.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

// The samples of a scrape, read by the Prometheus client's parser: one
// {"name", "labels", "value"} per sample.
json parsed_metrics(const std::string& text) {
  const std::string script =
      "import json, sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "out = []\n"
      "for family in text_string_to_metric_families(sys.stdin.read()):\n"
      "    for s in family.samples:\n"
      "        out.append({'name': s.name, 'labels': s.labels, 'value': s.value})\n"
      "print(json.dumps(out))\n";
  Child python({"/usr/bin/python3", "-c", script}, {});
  python.write(text);
  const Finished f = python.finish();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  return f.exit_code == 0 ? json::parse(f.out) : json::array();
}

// The value of the sample `name` with exactly `labels`, or -1 when there is
// none.
double metric(const json& samples, const std::string& name, const json& labels) {
  for (const auto& s : samples) {
    if (s["name"] == name && s["labels"] == labels) return s["value"].get<double>();
  }
  return -1;
}

TEST_F(HostE2eTest, HealthOfAStorageOpenedOnAFullDisk) {
  // The databases' root is a small file system of its own (in a mount
  // namespace of the test's own), filled up after a first write.
  const std::string root = (dir_ / "root").string();
  std::filesystem::create_directories(root);
  const std::string script = fmt::format(
      "set -e; mount -t tmpfs -o size=64m tmpfs '{0}'; '{1}' put a/x 1; "
      "dd if=/dev/zero of='{0}/fill' bs=1M 2>/dev/null || true; exec '{1}' serve --listen 127.0.0.1:0",
      root, KAVEX_HOST_EXE);
  Child child({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, env());
  int port = 0;
  for (auto line = child.read_line(); line; line = child.read_line()) {
    const json parsed = json::parse(*line);
    if (parsed.is_object() && parsed.contains("listening")) {
      const std::string address = parsed["listening"];
      port = std::stoi(address.substr(address.rfind(':') + 1));
      break;
    }
    ASSERT_EQ(parsed, "Stored");
  }
  ASSERT_GT(port, 0) << child.finish().err;
  httplib::Client client("127.0.0.1", port);

  const auto health = client.Get("/@health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  const std::string reason = json::parse(health->body).at("error");
  EXPECT_THAT(reason, ::testing::StartsWith("Storage \"default\" refuses writes: the disk was full when the storage "
                                            "was opened, so it serves reads only until it is opened again ("));
  EXPECT_THAT(reason, ::testing::HasSubstr("No space left on device"));

  const json status = json::parse(client.Get("/@status")->body);
  ASSERT_TRUE(status.contains("degraded")) << status;
  EXPECT_EQ("Storage \"default\" refuses writes: " + status["degraded"]["default"].get<std::string>(), reason);
  // It still reads, and refuses the write for the same reason.
  EXPECT_EQ(json::parse(client.Get("/a/x")->body).size(), 1u);
  const auto put = client.Put("/a/y", "2", "text/plain");
  EXPECT_EQ(put->status, 500);
  EXPECT_THAT(put->body, ::testing::HasSubstr("the disk was full when the storage was opened"));
  const json samples = parsed_metrics(client.Get("/@metrics")->body);
  EXPECT_EQ(metric(samples, "kavex_storage_degraded", {{"storage", "default"}}), 1);
  EXPECT_EQ(metric(samples, "kavex_samples_total", {{"outcome", "refused"}}), 1);
}

TEST_F(HostE2eTest, MetricsInThePrometheusTextFormat) {
  Served served = serve();
  ASSERT_GT(served.port, 0);
  httplib::Client client("127.0.0.1", served.port);
  const struct {
    std::string method, target, body;
    int status;
  } requests[] = {
      {"PUT", "/m/a", "1", 200},
      {"PUT", "/m/b", "22", 200},
      {"PUT", "/m/a?timestamp=2000-01-01T00:00:00Z", "333", 200},  // Stale
      {"DELETE", "/m/b", "", 200},                                  // Removed
      {"PUT", "/m/*", "4444", 400},                                 // refused
      {"GET", "/m/**", "", 200},
      {"GET", "/m/a", "", 200},
      {"GET", "/@status", "", 200},
      {"POST", "/m/a", "x", 405},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    httplib::Request req;
    req.method = r.method;
    req.path = r.target;
    req.body = r.body;
    const auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << res->body;
  }
  httplib::Headers foreign = {{"Host", "rebind.attacker.example"}};
  EXPECT_EQ(client.Get("/m/**", foreign)->status, 421);

  const auto scrape = client.Get("/@metrics");
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const json samples = parsed_metrics(scrape->body);
  ASSERT_FALSE(samples.empty()) << scrape->body;
  const auto requests_of = [&](const std::string& method, const std::string& route, const std::string& status) {
    return metric(samples, "kavex_http_requests_total", {{"method", method}, {"route", route}, {"status", status}});
  };
  EXPECT_EQ(requests_of("PUT", "/{key}", "200"), 3);
  EXPECT_EQ(requests_of("PUT", "/{key}", "400"), 1);
  EXPECT_EQ(requests_of("DELETE", "/{key}", "200"), 1);
  EXPECT_EQ(requests_of("GET", "/{key}", "200"), 2);
  EXPECT_EQ(requests_of("GET", "/@status", "200"), 1);
  EXPECT_EQ(requests_of("POST", "/{key}", "405"), 1);
  EXPECT_EQ(metric(samples, "kavex_http_requests_total", {{"route", "(refused)"}, {"status", "421"}}), 1);
  // Every request counted went into its route's histogram.
  EXPECT_EQ(metric(samples, "kavex_http_request_duration_seconds_count", {{"method", "PUT"}, {"route", "/{key}"}}), 4);
  EXPECT_EQ(metric(samples, "kavex_http_request_duration_seconds_bucket",
                   {{"method", "PUT"}, {"route", "/{key}"}, {"le", "+Inf"}}),
            4);
  EXPECT_GT(metric(samples, "kavex_http_request_duration_seconds_sum", {{"method", "PUT"}, {"route", "/{key}"}}), 0);
  EXPECT_EQ(metric(samples, "kavex_http_request_bytes_total", json::object()), 1 + 2 + 3 + 4 + 1);
  EXPECT_GT(metric(samples, "kavex_http_response_bytes_total", json::object()), 0);
  EXPECT_EQ(metric(samples, "kavex_queries_total", json::object()), 2);
  // The transport's: the scrape's own connection is open, and its own
  // request (no body bytes) the only one held.
  EXPECT_GE(metric(samples, "kavex_http_open_connections", json::object()), 1);
  EXPECT_GE(metric(samples, "kavex_http_connections_total", {{"outcome", "accepted"}}), 1);
  EXPECT_EQ(metric(samples, "kavex_http_connections_total", {{"outcome", "refused"}}), 0);
  EXPECT_LE(metric(samples, "kavex_http_bodies_in_flight", json::object()), 1);
  EXPECT_EQ(metric(samples, "kavex_http_body_bytes_in_flight", json::object()), 0);
  EXPECT_GT(metric(samples, "kavex_http_received_bytes_total", json::object()),
            metric(samples, "kavex_http_request_bytes_total", json::object()));
  EXPECT_GT(metric(samples, "kavex_http_sent_bytes_total", json::object()), 0);
  EXPECT_EQ(metric(samples, "kavex_samples_total", {{"outcome", "Stored"}}), 2);
  EXPECT_EQ(metric(samples, "kavex_samples_total", {{"outcome", "Stale"}}), 1);
  EXPECT_EQ(metric(samples, "kavex_samples_total", {{"outcome", "Removed"}}), 1);
  EXPECT_EQ(metric(samples, "kavex_samples_total", {{"outcome", "refused"}}), 1);
  const json storage = {{"storage", "default"}};
  EXPECT_EQ(metric(samples, "kavex_storage_degraded", storage), 0);
  EXPECT_GT(metric(samples, "kavex_rocksdb_memtable_bytes", storage), 0);
  for (const char* name : {"kavex_rocksdb_live_sst_files", "kavex_rocksdb_live_sst_bytes",
                           "kavex_rocksdb_pending_compaction_bytes", "kavex_rocksdb_write_stalls_total",
                           "kavex_rocksdb_writes_stopped", "kavex_collection_passes_total",
                           "kavex_collection_markers_removed_total"}) {
    EXPECT_GE(metric(samples, name, storage), 0) << name;
  }

  // Closing flushes the memtables: the storage opens again with table files.
  served.child->signal(SIGTERM);
  ASSERT_EQ(served.child->finish().exit_code, 0);
  Served again = serve();
  httplib::Client second("127.0.0.1", again.port);
  const json reopened = parsed_metrics(second.Get("/@metrics")->body);
  EXPECT_GT(metric(reopened, "kavex_rocksdb_live_sst_files", storage), 0);
  EXPECT_GT(metric(reopened, "kavex_rocksdb_live_sst_bytes", storage), 0);
}

TEST_F(HostE2eTest, HealthOfHealthyStoragesHasNoDegradedMember) {
  Served served = serve();
  httplib::Client client("127.0.0.1", served.port);
  const auto health = client.Get("/@health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(json::parse(client.Get("/@status")->body).count("degraded"), 0u);
}

}  // namespace
}  // namespace kavex::tool::testing
