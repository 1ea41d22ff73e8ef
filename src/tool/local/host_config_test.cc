/*
 * Runs the host configuration code from JSON text to resolved database paths and checks what comes
 * back. Valid input is compared field by field. Refused input is compared by its error message,
 * nearly always the whole text, so rewording a message in the parser means changing it here too.
 * Most tests work on strings alone, while the directory test builds a small tree with symbolic
 * links under /tmp, because the check it covers follows real links. Throughout, ok() is asserted
 * before a value or an error is read, and a failed ASSERT_ ends that test.
 */
#include "tool/local/host_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace kavex::tool {
namespace {

// "zeta" stands before "alpha" on purpose: nlohmann::json keeps the members of an object sorted by
// name, so a parser that walked such an object would return alpha first. The order matters beyond
// this test, since StorageManager addresses storages by their index.
TEST(HostConfig, ReadsStoragesInOrderWithCommentsAllowed) {
  // The second argument is the directory that a relative `plugin` is resolved against:
  // "lib/plugin.so" under "/etc/kavex" becomes "/etc/kavex/lib/plugin.so".
  auto config = parse_host_config(R"({
    // the plug-in, relative to the configuration's directory
    "plugin": "lib/plugin.so",
    "storages": {
      "zeta": {"key_expr": "demo/example/**", "strip_prefix": "demo/example",
               "volume": {"id": "rocksdb", "dir": "example", "create_db": true}},
      /* a volume given by name only */
      "alpha": {"key_expr": "**", "volume": "rocksdb"}
    }
  })", "/etc/kavex");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->plugin, std::filesystem::path("/etc/kavex/lib/plugin.so"));
  ASSERT_EQ(config->storages.size(), 2u);
  const StorageConfig& zeta = config->storages[0];
  EXPECT_EQ(zeta.name, "zeta");
  EXPECT_EQ(zeta.key_expr.as_str(), "demo/example/**");
  ASSERT_TRUE(zeta.strip_prefix.has_value());
  EXPECT_EQ(zeta.strip_prefix->as_str(), "demo/example");
  EXPECT_EQ(zeta.volume_id, "rocksdb");
  // `id` is taken out of the volume object into volume_id; volume_cfg keeps just the remaining
  // members.
  EXPECT_EQ(zeta.volume_cfg, nlohmann::json::parse(R"({"dir": "example", "create_db": true})"));
  const StorageConfig& alpha = config->storages[1];
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_FALSE(alpha.strip_prefix.has_value());
  EXPECT_EQ(alpha.volume_id, "rocksdb");
  // A volume given by name leaves volume_cfg null, which nlohmann::json treats as different from
  // an empty object.
  EXPECT_TRUE(alpha.volume_cfg.is_null());
}

TEST(HostConfig, DefaultIsOneStorageOnEverything) {
  const HostConfig config = default_host_config();
  // Without a plug-in path here, HostSession::plugin_path() goes on to default_plugin_path().
  EXPECT_FALSE(config.plugin.has_value());
  ASSERT_EQ(config.storages.size(), 1u);
  EXPECT_EQ(config.storages[0].name, "default");
  EXPECT_EQ(config.storages[0].key_expr.as_str(), "**");
  EXPECT_FALSE(config.storages[0].strip_prefix.has_value());
  EXPECT_EQ(config.storages[0].volume_id, "rocksdb");
  EXPECT_EQ(config.storages[0].volume_cfg, nlohmann::json::parse(R"({"dir": "default", "create_db": true})"));
}

// Each case has a single fault, so the expected message does not depend on the order in which the
// parser makes its checks. An empty `storages` object is itself accepted, which lets the cases
// about other members use it as filler.
TEST(HostConfig, RejectsWrongShapesWithExactMessages) {
  // The time limits are probed just outside the range: -1 below 0, and 2147483649 one above
  // 2147483648 (2 to the power 31). A fraction and a number in quotes get the same message as a
  // value out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "The configuration must be a JSON object"},
      {R"({"storages": {}, "extra": 1})", "Unknown member `extra` in the configuration"},
      {R"({"plugin": 3, "storages": {}})", "`plugin` must be a string"},
      {R"({})", "`storages` must be an object of storage configurations"},
      {R"({"storages": []})", "`storages` must be an object of storage configurations"},
      {R"({"storages": {"s": 1}})", "Storage \"s\" must be an object"},
      {R"({"storages": {"s": {"volume": "v"}}})", "Storage \"s\": `key_expr` is missing"},
      {R"({"storages": {"s": {"key_expr": "a"}}})", "Storage \"s\": `volume` is missing"},
      {R"({"storages": {"s": {"key_expr": 1, "volume": "v"}}})", "Storage \"s\": `key_expr` must be a string"},
      {R"({"storages": {"s": {"key_expr": "a", "volume": 1}}})",
       "Storage \"s\": `volume` must be a string or an object"},
      {R"({"storages": {"s": {"key_expr": "a", "volume": {"dir": "x"}}}})",
       "Storage \"s\": `volume` needs a string member `id`"},
      {R"({"storages": {"s": {"key_expr": "a", "volume": "v", "strip_prefx": "a"}}})",
       "Storage \"s\": unknown member `strip_prefx`"},
      {R"({"storages": {}, "max_time_ahead_secs": -1})",
       "`max_time_ahead_secs` must be a whole number of seconds from 0 to 2147483648"},
      {R"({"storages": {}, "max_time_ahead_secs": 1.5})",
       "`max_time_ahead_secs` must be a whole number of seconds from 0 to 2147483648"},
      {R"({"storages": {}, "max_time_ahead_secs": "600"})",
       "`max_time_ahead_secs` must be a whole number of seconds from 0 to 2147483648"},
      {R"({"storages": {}, "max_time_ahead_secs": 2147483649})",
       "`max_time_ahead_secs` must be a whole number of seconds from 0 to 2147483648"},
  };
  for (const auto& [text, message] : cases) {
    // All cases fail at the same source lines, so the trace adds the JSON text that tells which
    // one it was.
    SCOPED_TRACE(text);
    auto config = parse_host_config(text);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), message);
  }
}

// A prefix is accepted when every key the storage can hold begins with it and the key expression
// goes on after it. The two ways to fail have different messages, and `why` selects the one
// expected.
TEST(HostConfig, StripPrefixMustBeginEveryKeyOfTheStorage) {
  // Rows that leave out `why` get the default text; accepted rows do not use it.
  struct Case {
    std::string key_expr, strip_prefix;
    bool accepted;
    std::string why = "does not begin every key of";
  };
  const std::string kLeavesNothing = "leaves nothing of the keys of";
  const std::vector<Case> cases = {
      {"demo/example/**", "demo/example", true},
      {"demo/example/a/*", "demo/example", true},
      {"demo/example/**", "demo/*", true},
      {"demo/example/a", "demo", true},
      {"**", "demo", false},
      {"demo/**", "demo/example", false},
      {"demo/*/x", "demo/example", false},
      {"other/**", "demo", false},
      {"demo/example/**", "demo/example/a", false},
      {"demo/example", "demo/example", false, kLeavesNothing},
      {"demo/x", "demo/*", false, kLeavesNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_expr + " less " + c.strip_prefix);
    const nlohmann::json storage = {{"key_expr", c.key_expr}, {"strip_prefix", c.strip_prefix}, {"volume", "v"}};
    // The doubled braces make an object with one member. A single pair, {"s", storage}, would
    // become a two-element array instead.
    auto config = parse_host_config(nlohmann::json{{"storages", {{"s", storage}}}}.dump());
    if (c.accepted) {
      EXPECT_TRUE(config.ok()) << config.error().to_string();
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().message(), "Storage \"s\": `strip_prefix` " + c.strip_prefix + " " + c.why +
                                              " `key_expr` " + c.key_expr);
    }
  }
}

// These inputs are written as text because a nlohmann::json object holds one value per name, so a
// duplicate would be lost before dump() could write it.
TEST(HostConfig, RefusesDuplicateMembersAndNamesThatAreNoPlainNames) {
  // The message names the object that holds the duplicate by its path, down to
  // `storages`.`a`.`volume` for a nested one. The names refused are those that would not work as a
  // single path component.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"storages": {}, "storages": {}})", "Duplicate member `storages` in the configuration"},
      {R"({"storages": {"a": {"key_expr": "a/**", "volume": "v"}, "a": {"key_expr": "b/**", "volume": "v"}}})",
       "Duplicate member `a` in `storages`"},
      {R"({"storages": {"a": {"key_expr": "a/**", "volume": {"id": "v", "dir": "x", "dir": "y"}}}})",
       "Duplicate member `dir` in `storages`.`a`.`volume`"},
      {R"({"storages": {"../x": {"key_expr": "a/**", "volume": "v"}}})",
       "Storage name \"../x\" must be a plain name: not empty, \".\" or \"..\", without \"/\""},
      {R"({"storages": {"": {"key_expr": "a/**", "volume": "v"}}})",
       "Storage name \"\" must be a plain name: not empty, \".\" or \"..\", without \"/\""},
      {R"({"storages": {"..": {"key_expr": "a/**", "volume": "v"}}})",
       "Storage name \"..\" must be a plain name: not empty, \".\" or \"..\", without \"/\""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto config = parse_host_config(text);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), message);
    EXPECT_EQ(config.error().code(), ErrorCode::InvalidArgument);
  }
  // The same member in different objects is no duplicate.
  auto config = parse_host_config(R"({"storages": {"a": {"key_expr": "a/**", "volume": {"id": "v", "dir": "a"}},
                                                   "b": {"key_expr": "b/**", "volume": {"id": "v", "dir": "b"}}}})");
  EXPECT_TRUE(config.ok()) << config.error().to_string();
}

// A relative "dir" must lead below the root once ".." and symbolic links are
// followed; an absolute one names its place outright.
TEST(HostConfig, DatabaseDirectoriesStayInsideTheRootAndApart) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array,
  // and `base` can be taken from it only after the call.
  char pattern[] = "/tmp/kavex-config-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path base = pattern;
  // The root lies one level down so that "outside" can be its sibling: reachable by ".." or a
  // link, yet still within the tree removed at the end.
  const std::filesystem::path root = base / "root";
  std::filesystem::create_directories(root / "inside");
  std::filesystem::create_directories(base / "outside");
  // out-link lies in the root but leads out of it; in-link gives root/inside a second name, which
  // the shared-directory case needs.
  std::filesystem::create_directory_symlink(base / "outside", root / "out-link");
  std::filesystem::create_directory_symlink(root / "inside", root / "in-link");
  // Stands in for DatabaseFiles::database_path, which HostSession::check_dirs passes. Joining with
  // an absolute right-hand path yields that path alone, so an absolute `dir` is not moved below
  // the root.
  const auto database_path = [&](std::string_view dir) { return root / std::filesystem::path(dir); };
  const std::string r = root.string();
  struct Case {
    std::vector<std::string> dirs;
    std::string error;  // empty: accepted
  };
  // Traced from base/root: "../../escape" climbs to base and then to base's parent, while
  // "a/../../outside" returns to the root, climbs to base and ends in base/outside. "." is refused
  // because the root itself does not count as inside. The first row also shows that nesting is
  // allowed: in-link/x resolves to root/inside/x, below the "inside" of another storage, and only
  // an identical directory is a conflict.
  const std::vector<Case> cases = {
      {{"a", "b/c", "inside", "in-link/x", (base / "outside").string()}, ""},
      {{"../../escape"},
       "Storage \"s0\": `dir` \"../../escape\" leads to \"" + (base.parent_path() / "escape").string() +
           "\", which is not inside the root \"" + r + "\""},
      {{"a/../../outside"},
       "Storage \"s0\": `dir` \"a/../../outside\" leads to \"" + (base / "outside").string() +
           "\", which is not inside the root \"" + r + "\""},
      {{"out-link/db"},
       "Storage \"s0\": `dir` \"out-link/db\" leads to \"" + (base / "outside" / "db").string() +
           "\", which is not inside the root \"" + r + "\""},
      {{"."}, "Storage \"s0\": `dir` \".\" leads to \"" + r + "\", which is not inside the root \"" + r + "\""},
      {{""}, "Storage \"s0\": `dir` is empty; give the storage a directory of its own in the root"},
      {{"a", "./a/"},
       "Storages \"s0\" and \"s1\" share the database directory \"" + r +
           "/a\"; give each storage a `dir` of its own"},
      {{"inside/x", "in-link/x"},
       "Storages \"s0\" and \"s1\" share the database directory \"" + r +
           "/inside/x\"; give each storage a `dir` of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirs.front());
    nlohmann::json storages = nlohmann::json::object();
    for (size_t i = 0; i < c.dirs.size(); ++i) {
      // dirs[i] goes to storage "s<i>", the name that the expected messages quote, and each
      // storage gets a key expression of its own.
      storages["s" + std::to_string(i)] = {{"key_expr", "k" + std::to_string(i) + "/**"},
                                           {"volume", {{"id", "rocksdb"}, {"dir", c.dirs[i]}}}};
    }
    auto config = parse_host_config(nlohmann::json{{"storages", storages}}.dump());
    // Parsing succeeds even for the bad rows, because the root is not known at that point;
    // directories are judged only by check_database_dirs.
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    const auto checked = check_database_dirs(*config, root, database_path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
  // remove_all deletes symbolic links themselves and does not follow them.
  std::filesystem::remove_all(base);
}

TEST(HostConfig, MaxTimeAheadDefaultsToTenMinutes) {
  // StorageManager::check_sample uses this value as the furthest a sample's timestamp may lie
  // ahead of the host clock.
  EXPECT_EQ(default_host_config().max_time_ahead, std::chrono::seconds(600));
  auto config = parse_host_config(R"({"max_time_ahead_secs": 5, "storages": {}})");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->max_time_ahead, std::chrono::seconds(5));
}

TEST(HostConfig, InvalidKeyExpressionsCarryTheKeyExpressionError) {
  for (const std::string member : {"key_expr", "strip_prefix"}) {
    SCOPED_TRACE(member);
    // Starts from a valid storage and then spoils one member, so that "a//b" is the only fault.
    // For `strip_prefix` the assignment adds the member.
    nlohmann::json storage = {{"key_expr", "a/**"}, {"volume", "v"}};
    storage[member] = "a//b";
    auto config = parse_host_config(nlohmann::json{{"storages", {{"s", storage}}}}.dump());
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "Invalid `" + member + "` of storage \"s\"");
    ASSERT_NE(config.error().source(), nullptr);
    // The expected cause is taken from OwnedKeyExpr itself, so this test stays valid when that
    // class words its error differently.
    EXPECT_EQ(config.error().source()->message(), OwnedKeyExpr::try_from(std::string_view("a//b")).error().message());
  }
}

TEST(HostConfig, ReportsJsonSyntaxAndUnreadableFiles) {
  // The text ends where a value must follow, which makes it a syntax error and not a wrong shape.
  auto bad = parse_host_config("{\"storages\": ");
  ASSERT_FALSE(bad.ok());
  // Only the beginning is compared, which leaves the detail after it free to change.
  EXPECT_TRUE(bad.error().message().starts_with("Failed to parse the configuration: ")) << bad.error().message();
  auto missing = load_host_config("/nonexistent/kavex.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Failed to read the configuration file \"/nonexistent/kavex.json\": No such file or directory");
}

}  // namespace
}  // namespace kavex::tool
