// Tests of the plug-in's front door, through the real exported entry point.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/plugin_loader.h"

namespace kavex {
namespace {

// Runs a shell command and returns what it printed on standard output, with its exit code in
// `status` when asked for. Standard error is not captured.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  // The pipe is released from its owner first, so pclose runs once and its result can be kept. The
  // owner's own pclose matters only if reading throws.
  const int rc = pclose(pipe.release());
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

// Runs the probe under `env -i` with only the given variables, returning one
// parsed status record per printed line.
std::vector<nlohmann::json> probe(const std::map<std::string, std::string>& env, const std::string& args = "") {
  // Starting from an empty environment keeps the HOME and other variables of whoever runs the
  // tests out of the result.
  std::string command = "env -i";
  // Single quotes keep spaces and special characters in a value from the shell, so a value must
  // not contain a single quote itself. `args` goes in unquoted, so that it can hold several words.
  for (const auto& [k, v] : env) command += " " + k + "='" + v + "'";
  command += std::string(" ") + KAVEX_VOLUME_PROBE + " " + args;
  int status = -1;
  const std::string out = run(command, &status);
  // An EXPECT, since the function returns a value. A failed probe marks the test as failed, and
  // whatever it printed is still parsed.
  EXPECT_EQ(status, 0) << command;
  std::vector<nlohmann::json> records;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    records.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    start = end + 1;
  }
  return records;
}

// The version text contains build details that a test cannot spell out, so it is read from the
// plug-in loaded in this process and compared with what the probe prints.
std::string long_version() {
  auto plugin = load_plugin(KAVEX_PLUGIN_PATH);
  auto volume = plugin->create_volume(VolumeConfig{});
  return (*volume)->get_admin_status()["version"];
}

// nm lists the dynamic symbols the library defines, and awk keeps the third column, the name. The
// exact comparison fails on one extra symbol, and also if create_volume had a mangled C++ name.
TEST(EntryTest, OnlyCreateVolumeIsExported) {
  const std::string symbols = run(std::string("nm -D --defined-only ") + KAVEX_PLUGIN_PATH + " | awk '{print $3}'");
  EXPECT_EQ(symbols, "create_volume\n");
}

TEST(EntryTest, LoaderReportsMissingLibraryAndSymbol) {
  auto missing = load_plugin("/nonexistent/libnothing.so");
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, because the rest is the system loader's own wording.
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("Failed to load storage plug-in /nonexistent/libnothing.so: "));
  // The C maths library loads without trouble but has no create_volume, so this reaches the symbol
  // lookup that the missing file above never got to.
  auto no_symbol = load_plugin("libm.so.6");
  ASSERT_FALSE(no_symbol.ok());
  EXPECT_EQ(no_symbol.error().message(), "Storage plug-in libm.so.6 has no entry point `create_volume`");
}

TEST(EntryTest, VolumeStatusAndInterceptors) {
  auto plugin = load_plugin(KAVEX_PLUGIN_PATH);
  ASSERT_TRUE(plugin.ok()) << plugin.error().to_string();
  auto volume = plugin->create_volume(VolumeConfig{"ignored", "x", std::vector<std::string>{"p"}, {{"k", 1}}});
  ASSERT_TRUE(volume.ok());
  const nlohmann::json status = (*volume)->get_admin_status();
  ASSERT_TRUE(status.is_object());
  // The two fields are the version and the root. The values in the config must not add others.
  EXPECT_EQ(status.size(), 2u);
  EXPECT_THAT(status["version"].get<std::string>(), ::testing::StartsWith("v0.7.0-rc built with "));
  // Some text has to follow "built with "; the prefix alone would pass the check above.
  EXPECT_GT(status["version"].get<std::string>().size(), std::string("v0.7.0-rc built with ").size());
  EXPECT_FALSE((*volume)->incoming_data_interceptor().has_value());
  EXPECT_FALSE((*volume)->outgoing_data_interceptor().has_value());
}

// The cases give the order of precedence. KBACKEND_ROCKSDB_ROOT is used as it stands, even when
// empty. Next comes KAVEX_HOME with "/kbackend_rocksdb" added, so "/k" gives
// "/k/kbackend_rocksdb". Last is HOME, with "/.kavex" in between.
TEST(EntryTest, RootDirectoryFromTheEnvironment) {
  const std::string version = long_version();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string root;
  } cases[] = {
      {"explicit root", {{"KBACKEND_ROCKSDB_ROOT", "/data/db"}, {"KAVEX_HOME", "/k"}, {"HOME", "/h"}}, "/data/db"},
      {"empty root", {{"KBACKEND_ROCKSDB_ROOT", ""}, {"HOME", "/h"}}, ""},
      {"kavex home", {{"KAVEX_HOME", "/k"}, {"HOME", "/h"}}, "/k/kbackend_rocksdb"},
      {"user home", {{"HOME", "/h"}}, "/h/.kavex/kbackend_rocksdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = probe(c.env);
    ASSERT_EQ(records.size(), 1u);
    // Compares the whole record, so an additional field would fail too.
    EXPECT_EQ(records[0], (nlohmann::json{{"root", c.root}, {"version", version}}));
  }
}

TEST(EntryTest, HomeFallsBackToTheUserDatabase) {
  // Without HOME the user's entry in the password database gives the home.
  const auto records = probe({});
  ASSERT_EQ(records.size(), 1u);
  const std::string root = records[0]["root"];
  // The start of the path depends on the user who runs the test, so only the end is checked.
  EXPECT_THAT(root, ::testing::EndsWith("/.kavex/kbackend_rocksdb"));
}

// The probe prints one record before and one after the variable changes within the same process.
// The home keeps its first value, while the root variable takes effect again for the next volume.
TEST(EntryTest, HomeIsWorkedOutOncePerProcessButRootIsReadEachTime) {
  auto records = probe({{"KAVEX_HOME", "/first"}}, "--then-set KAVEX_HOME=/second");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["root"], "/first/kbackend_rocksdb");
  EXPECT_EQ(records[1]["root"], "/first/kbackend_rocksdb");

  records = probe({{"KBACKEND_ROCKSDB_ROOT", "/one"}}, "--then-set KBACKEND_ROCKSDB_ROOT=/two");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["root"], "/one");
  EXPECT_EQ(records[1]["root"], "/two");
}

// A bare level in SPDLOG_LEVEL applies to the system's own loggers, and a name=level pair
// overrides it for one of them. With "kbackend_rocksdb=debug,error" that logger gets debug and the
// others error. The host's logger stays at info even when it is named, and an unknown level such
// as "bogus" leaves the bare level in force.
TEST(EntryTest, OnlyTheSystemsOwnLoggersGetLevels) {
  struct Case {
    // No value means the variable is not set, which is different from setting it to an empty
    // string.
    std::optional<std::string> spdlog_level;
    nlohmann::json levels;  // after create_volume
  } cases[] = {
      {std::nullopt,
       {{"host", "info"}, {"kbackend_rocksdb", "warning"}, {"kavex_collections::timer", "warning"},
        {"kavex_protocol::io::codec", "warning"}}},
      {"kbackend_rocksdb=debug,error",
       {{"host", "info"}, {"kbackend_rocksdb", "debug"}, {"kavex_collections::timer", "error"},
        {"kavex_protocol::io::codec", "error"}}},
      {"trace,host=critical,kavex_protocol::io::codec=bogus",
       {{"host", "info"}, {"kbackend_rocksdb", "trace"}, {"kavex_collections::timer", "trace"},
        {"kavex_protocol::io::codec", "trace"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spdlog_level.value_or("(unset)"));
    std::map<std::string, std::string> env = {{"KBACKEND_ROCKSDB_ROOT", "/tmp"}};
    if (c.spdlog_level) env["SPDLOG_LEVEL"] = *c.spdlog_level;
    const auto records = probe(env, "--host-logger host=info");
    ASSERT_EQ(records.size(), 2u);
    // The first record is the volume's status; the second maps each logger's name to its level.
    EXPECT_EQ(records[1], c.levels);
  }
}

// The byte E9 would begin a longer UTF-8 sequence, but nothing follows it. JSON text must be valid
// UTF-8, so the status shows U+FFFD in its place, the bytes EF BF BD.
TEST(EntryTest, NonUtf8RootIsShownWithReplacementCharacters) {
  const auto records = probe({{"KBACKEND_ROCKSDB_ROOT", "/tmp/caf\xE9"}});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["root"], "/tmp/caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kavex
