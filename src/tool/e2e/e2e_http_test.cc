// End-to-end tests of `serve` through real HTTP connections: status codes
// and error bodies, the body limit, parameters taken from the URL alone,
// slow and idle clients, streamed replies, and writes with wildcards.
#include <httplib.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tool/testing/e2e_fixture.h"
#include "tool/testing/raw_http_testing.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

// A writable storage on rw/** and one on ro/** whose volume settings are
// `ro_volume`.
std::string two_storages(const std::string& ro_volume) {
  return R"({"storages": {
    "rw": {"key_expr": "rw/**", "volume": {"id": "rocksdb", "dir": "rw", "create_db": true}},
    "ro": {"key_expr": "ro/**", "volume": {"id": "rocksdb", )" + ro_volume + "}}}}";
}

std::string error_of(const httplib::Result& res) {
  if (!res) return "<no reply>";
  try {
    return json::parse(res->body).at("error").get<std::string>();
  } catch (const std::exception& e) {
    return std::string("<not a JSON error: ") + res->body + ">";
  }
}

TEST_F(HostE2eTest, HttpStatusCodesAndJsonErrorBodies) {
  // The read-only storage opens a checkpoint made by a writable run.
  const auto setup = write_file("setup.json", two_storages(R"("dir": "ro", "create_db": true)")).string();
  ASSERT_EQ(ok({"--config", setup, "put", "ro/seed", "1"}), "Stored");
  ok({"--config", setup, "checkpoint", (dir_ / "cp").string()});
  const auto config =
      write_file("kavex.json", two_storages(R"("dir": ")" + (dir_ / "cp" / "ro").string() + R"(", "read_only": true)"))
          .string();
  Served served = serve({}, {"--config", config});
  httplib::Client client("127.0.0.1", served.port);
  ASSERT_EQ(client.Put("/rw/a", "1", "text/plain")->status, 200);

  const struct {
    std::string method, path;
    int status;
    std::string error_prefix;
  } cases[] = {
      {"PUT", "/elsewhere/x", 404, "No storage includes key elsewhere/x"},
      {"DELETE", "/elsewhere/x", 404, "No storage includes key elsewhere/x"},
      {"GET", "/elsewhere/**", 404, "No storage covers key expression elsewhere/**"},
      {"PUT", "/ro/x", 403, "A storage that includes key ro/x is read-only"},
      {"DELETE", "/ro/x", 403, "A storage that includes key ro/x is read-only"},
      {"DELETE", "/ro/**?match", 403, "Storage \"ro\" is read-only"},
      {"PUT", "/rw//x", 400, "Invalid Key Expr `rw//x`"},
      {"GET", "/rw/**/**", 400, "Invalid Key Expr"},
      {"PUT", "/rw/a?timestamp=5", 400, "Invalid timestamp \"5\""},
      {"PUT", "/rw/a?timestamp=5/1&timestamp=6/1", 400, "Duplicated parameter `timestamp` detected."},
      {"PUT", "/rw/*", 400, "Key expression rw/* has wildcards: PUT needs a single key"},
      {"DELETE", "/rw/**", 400,
       "Key expression rw/** has wildcards: DELETE needs a single key; DELETE with ?match deletes every stored key "
       "it matches"},
      {"POST", "/rw/a", 405, "Method POST is not allowed here; allowed: GET, HEAD, PUT, DELETE"},
      {"PATCH", "/rw/a", 405, "Method PATCH is not allowed here; allowed: GET, HEAD, PUT, DELETE"},
      {"PUT", "/@status", 405, "Method PUT is not allowed here; allowed: GET, HEAD"},
      {"POST", "/@health", 405, "Method POST is not allowed here; allowed: GET, HEAD"},
      {"POST", "/@export", 405, "Method POST is not allowed here; allowed: GET, HEAD"},
      {"GET", "/@import", 405, "Method GET is not allowed here; allowed: POST"},
      {"PUT", "/@import", 405, "Method PUT is not allowed here; allowed: POST"},
      {"GET", "/@checkpoint", 405, "Method GET is not allowed here; allowed: POST"},
      {"DELETE", "/@checkpoint", 405, "Method DELETE is not allowed here; allowed: POST"},
      {"POST", "/@checkpoint", 400, "The checkpoint needs its directory: /@checkpoint?dir=DIR"},
      {"POST", "/@checkpoint?dir=copy", 400, "The checkpoint directory \"copy\" is not an absolute path"},
      {"POST", "/@checkpoint?dir=" + dir_.string(), 400,
       "The checkpoint directory \"" + dir_.string() + "\" exists and is not empty"},
      {"POST", "/@checkpoint?dir=" + (dir_ / "setup.json").string(), 400,
       "\"" + (dir_ / "setup.json").string() + "\" is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    if (c.method != "DELETE") req.body = "x";
    const auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(error_of(res).substr(0, c.error_prefix.size()), c.error_prefix) << res->body;
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), c.error_prefix.substr(c.error_prefix.rfind(": ") + 2));
    }
  }
  // Nothing the refused requests carried was stored.
  EXPECT_EQ(json::parse(client.Get("/rw/**")->body).size(), 1u);
  const auto health = client.Get("/@health");
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(json::parse(health->body), json::parse(R"({"healthy": true, "storages": 2})"));
}

TEST_F(HostE2eTest, HttpBodyLimitAndParametersFromTheUrlOnly) {
  Served served = serve({"--max-body-bytes", "1000"});
  httplib::Client client("127.0.0.1", served.port);
  EXPECT_EQ(client.Put("/b/fits", std::string(1000, 'a'), "application/octet-stream")->status, 200);
  const auto over = client.Put("/b/over", std::string(1001, 'a'), "application/octet-stream");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(error_of(over), "The request body is larger than the limit of 1000 bytes");
  httplib::Client fresh("127.0.0.1", served.port);
  // A form body is a payload like any other: its fields are no parameters,
  // and its size is limited by the body limit alone.
  ASSERT_EQ(fresh.Put("/b/form?timestamp=9/1", "timestamp=5/1", "application/x-www-form-urlencoded")->status, 200);
  const std::string long_form = "a=" + std::string(990, 'b');
  EXPECT_EQ(fresh.Put("/b/long", long_form, "application/x-www-form-urlencoded")->status, 200);
  ASSERT_EQ(fresh.Put("/b/plain", "timestamp=5/1", "application/x-www-form-urlencoded")->status, 200);
  const json replies = json::parse(fresh.Get("/b/**")->body);
  ASSERT_EQ(replies.size(), 4u);
  std::map<std::string, json> by_key;
  for (const auto& r : replies) by_key[r["key"]] = r;
  EXPECT_EQ(by_key["b/form"]["timestamp"], json::parse(R"({"time": 9, "id": "1", "utc": "1970-01-01T00:00:00.000000002Z"})"));
  EXPECT_EQ(by_key["b/form"]["value"], "timestamp=5/1");
  EXPECT_NE(by_key["b/plain"]["timestamp"]["time"], 5);
  EXPECT_EQ(by_key["b/long"]["value"], long_form);
  EXPECT_FALSE(by_key.contains("b/over"));
}

TEST_F(HostE2eTest, HttpSlowAndIdleClientsDoNotHoldUpOthers) {
  // Sixteen clients hold connections that stay silent or stop in the middle
  // of their request; a normal client is served meanwhile, and the read and
  // idle timeouts end them.
  Served served = serve({"--read-timeout-ms", "200", "--idle-timeout-ms", "1000"});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConnection>(served.port));
    ASSERT_TRUE(slow.back()->connected());
    if (i % 2 == 1) slow.back()->send_text("GET /slow/");  // an unfinished request line
  }
  // A kept-alive connection that then sits idle.
  httplib::Client idle("127.0.0.1", served.port);
  idle.set_keep_alive(true);
  ASSERT_EQ(idle.Put("/n/idle", "1", "text/plain")->status, 200);

  httplib::Client normal("127.0.0.1", served.port);
  // Not waiting behind the slow connections.
  normal.set_connection_timeout(std::chrono::seconds(3));
  normal.set_read_timeout(std::chrono::seconds(3));
  const auto put = normal.Put("/n/x", "v", "text/plain");
  ASSERT_TRUE(put) << httplib::to_string(put.error());
  EXPECT_EQ(put->status, 200);
  const auto got = normal.Get("/n/x");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->body)[0]["value"], "v");
}

TEST_F(HostE2eTest, HttpLargeRepliesAreStreamedAndParse) {
  std::string lines;
  for (int i = 0; i < 3000; ++i) {
    lines += fmt::format(R"({{"key": "big/{:04}", "value": "{}", "timestamp": {{"time": {}, "id": "1"}}}})", i,
                         std::string(100, 'v'), 1000 + i) +
             "\n";
  }
  const auto file = write_file("big.jsonl", lines);
  const Finished imported = run({"import", file.string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  ASSERT_EQ(json::parse(imported.out), json::parse(R"({"stored": 3000, "stale": 0, "failed": 0})"));

  Served served = serve();
  httplib::Client client("127.0.0.1", served.port);
  const auto big = client.Get("/big/**");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->get_header_value("Transfer-Encoding"), "chunked");
  const json replies = json::parse(big->body);
  ASSERT_EQ(replies.size(), 3000u);
  EXPECT_EQ(replies[0]["key"], "big/0000");
  EXPECT_EQ(replies[2999]["key"], "big/2999");
  // A small reply is sent whole.
  const auto small = client.Get("/big/0001");
  EXPECT_FALSE(small->has_header("Transfer-Encoding"));
  EXPECT_EQ(json::parse(small->body).size(), 1u);
  // So is the listing, as list writes it (here through the service).
  const auto listed = client.Get("/@list");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->get_header_value("Transfer-Encoding"), "chunked");
  const json entries = json::parse(listed->body);
  ASSERT_EQ(entries.size(), 3000u);
  EXPECT_EQ(entries[2999], json::parse(R"({"key": "big/2999", "deleted": false, "storage": "default",
      "timestamp": {"time": 3999, "id": "1", "utc": "1970-01-01T00:00:00.000000931Z"}})"));
  const Finished cli = run({"list"});
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  EXPECT_EQ(json::parse(cli.out), entries);

  // Deleting by expression answers the count; the keys are gone after.
  const auto deleted = client.Delete("/big/00$*?match");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(json::parse(deleted->body), json::parse(R"({"deleted": 100})"));
  EXPECT_EQ(json::parse(client.Get("/big/**")->body).size(), 2900u);
}

}  // namespace
}  // namespace kavex::tool::testing
