#include <chrono>
#include <thread>

#include "tool/e2e_fixture.h"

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
  std::this_thread::sleep_for(std::chrono::seconds(11));
  shell.write("list\n");
  const auto list = nlohmann::json::parse(*shell.read_line());
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["key"], "gc/kept");
  EXPECT_EQ(shell.finish().exit_code, 0);
}

}  // namespace
}  // namespace kavex::tool::testing
