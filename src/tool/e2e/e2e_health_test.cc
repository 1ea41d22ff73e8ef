// End-to-end tests of what an operator sees of a running `serve`: the
// health and status of a storage that could only open read-only because its
// disk was full.
#include <gmock/gmock.h>
#include <httplib.h>

#include <fmt/format.h>

#include "tool/testing/e2e_fixture.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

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
