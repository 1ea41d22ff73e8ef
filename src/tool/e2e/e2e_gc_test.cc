#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tool/testing/e2e_fixture.h"

namespace kavex::tool::testing {
namespace {

// Deletion markers are purged by the storage's garbage collection, which
// runs only while the storage stays open: a shell session keeps it open.
TEST_F(HostE2eTest, ShellSessionPurgesDeletionMarkers) {
  Child shell(argv({"shell"}), env());
  shell.write("put gc/a 1\n");
  ASSERT_EQ(shell.read_line(), "\"Stored\"");
  shell.write("put gc/kept 2\n");
  ASSERT_EQ(shell.read_line(), "\"Stored\"");
  shell.write("delete gc/a\nlist\n");
  ASSERT_EQ(shell.read_line(), "\"Removed\"");
  EXPECT_EQ(nlohmann::json::parse(*shell.read_line()).size(), 2u);  // the marker is listed
  // A marker goes with the first pass that finds it more than 5 s old: the
  // second pass, 10 s after the storage opened, at the latest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  nlohmann::json list;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    shell.write("list\n");
    const std::optional<std::string> line = shell.read_line();
    ASSERT_TRUE(line.has_value());
    list = nlohmann::json::parse(*line);
  } while (list.size() == 2 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["key"], "gc/kept");
  EXPECT_EQ(shell.finish().exit_code, 0);
}

}  // namespace
}  // namespace kavex::tool::testing
