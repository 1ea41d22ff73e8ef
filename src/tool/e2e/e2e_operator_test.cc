// End-to-end tests of what an operator meets at kavex-host's edge: readable
// timestamps and deletion markers, timestamps given as now or RFC 3339 and
// refused when too far ahead, suffixes that are not UTF-8, one reception time
// for overlapping storages, configuration checked before anything opens,
// --version, the shell's exit codes, its terminal mode, and listen failures.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "protocol/types.h"
#include "tool/testing/e2e_fixture.h"
#include "tool/testing/terminal_testing.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

// An NTP64 time keeps whole seconds in its upper 32 bits and the fraction in its lower 32, so one
// second is 2^32 units. Adding 3600 * kSecond to a time therefore moves it one hour ahead.
constexpr uint64_t kSecond = uint64_t{1} << 32;

uint64_t now_ntp() { return NTP64::now()->as_u64(); }

// 2026-12-20T11:13:40.5Z as the tool stores it (a duration since the epoch
// maps one unit past the exact fraction).
constexpr uint64_t kRfcTime = (uint64_t{1797765220} << 32) | ((uint64_t{1} << 31) + 1);

// Both keys end up at the same instant by different routes, so the expected entries differ only in
// key, deletion state and source identifier. The extra unit in kRfcTime is about 0.23 ns, too
// little to show in the nine digits of `utc`, which still reads .500000000.
TEST_F(HostE2eTest, ListMarksDeletionMarkersAndEveryTimestampCarriesItsUtcForm) {
  ASSERT_EQ(ok({"put", "d/kept", "v", "--timestamp", "2026-12-20T11:13:40.5Z"}), "Stored");
  // A raw time of 100 lies a tiny fraction of a second after the epoch, so the delete that follows
  // is certain to be the newer write.
  ASSERT_EQ(ok({"put", "d/gone", "v", "--timestamp", "100/1"}), "Stored");
  // 12:13:40.5 at +01:00 is 11:13:40.5Z, the time given to d/kept. The trailing /2a sets the
  // identifier, where the put without one is expected to carry 1.
  ASSERT_EQ(ok({"delete", "d/gone", "--timestamp", "2026-12-20T12:13:40.5+01:00/2a"}), "Removed");
  const json list = ok({"list"});
  EXPECT_EQ(list, json::parse(R"([
      {"key": "d/gone", "deleted": true, "storage": "default",
       "timestamp": {"time": )" + std::to_string(kRfcTime) + R"(, "id": "2a", "utc": "2026-12-20T11:13:40.500000000Z"}},
      {"key": "d/kept", "deleted": false, "storage": "default",
       "timestamp": {"time": )" + std::to_string(kRfcTime) + R"(, "id": "1", "utc": "2026-12-20T11:13:40.500000000Z"}}
  ])"));
  // The marker is refused by get and shown by inspect, in agreement.
  EXPECT_EQ(ok({"get", "d/**"}).size(), 1u);
  EXPECT_EQ(ok({"get", "d/kept"})[0]["timestamp"]["utc"], "2026-12-20T11:13:40.500000000Z");
  EXPECT_EQ(ok({"inspect"})[0]["timestamp"]["utc"], "2026-12-20T11:13:40.500000000Z");
  // A put after the delete makes the key live again.
  ASSERT_EQ(ok({"put", "d/gone", "back", "--timestamp", "now"}), "Stored");
  // Entries come in key order, d/gone before d/kept, so index 0 is the key that was deleted. The
  // put has to carry a newer time than the marker to replace it.
  EXPECT_EQ(ok({"list"})[0]["deleted"], false);
}

// Both configurations name the same directory `s`, so the narrow one reopens the database the wide
// one filled. Only demo/in/c matches the narrow key expression; the other two keys check that a
// live value and a marker outside it are still told apart.
TEST_F(HostE2eTest, ListShowsAValueOutsideTheStoragesKeyExprAsLive) {
  // Written while the storage took more keys than it takes when listed.
  const auto storage = [&](const std::string& file, const std::string& key_expr) {
    return write_file(file, R"({"storages": {"s": {"key_expr": ")" + key_expr + R"(", "strip_prefix": "demo",
        "volume": {"id": "rocksdb", "dir": "s", "create_db": true}}}})")
        .string();
  };
  const auto wide = storage("wide.json", "demo/**");
  ASSERT_EQ(ok({"--config", wide, "put", "demo/in/a", "1"}), "Stored");
  ASSERT_EQ(ok({"--config", wide, "put", "demo/in/b", "1"}), "Stored");
  ASSERT_EQ(ok({"--config", wide, "delete", "demo/in/b"}), "Removed");
  ASSERT_EQ(ok({"--config", wide, "put", "demo/in/c", "1"}), "Stored");
  const json list = ok({"--config", storage("narrow.json", "demo/in/c"), "list"});
  // The size is asserted, not just expected, because the loop below indexes the list without
  // checking.
  ASSERT_EQ(list.size(), 3u) << list;
  const std::vector<std::pair<std::string, bool>> expected = {
      {"demo/in/a", false}, {"demo/in/b", true}, {"demo/in/c", false}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list[i]["key"], expected[i].first);
    EXPECT_EQ(list[i]["deleted"], expected[i].second) << expected[i].first;
  }
}

TEST_F(HostE2eTest, TimestampsAsNowOrRfc3339AndRefusedWhenTooFarAhead) {
  // Reading the clock before the put and again after the get brackets the stamp: `now` has to
  // resolve to a time between the two readings.
  const uint64_t before = now_ntp();
  ASSERT_EQ(ok({"put", "t/now", "v", "--timestamp", "now"}), "Stored");
  const uint64_t stamped = ok({"get", "t/now"})[0]["timestamp"]["time"];
  EXPECT_LE(before, stamped);
  EXPECT_LE(stamped, now_ntp());

  // The text has whole seconds only, so the result can fall up to a second short of the requested
  // distance. The cases stay well clear of their bounds, for instance 300 s against a bound of 30
  // s, so this does not change an outcome.
  const auto ahead = [](int seconds) {
    // An RFC 3339 text `seconds` from now.
    const auto at = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    // The text ends in Z, so the fields must be broken down as UTC and not in the local time zone.
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text);
  };
  struct Case {
    std::vector<std::string> config;  // extra arguments
    int seconds_ahead;
    bool accepted;
  };
  const auto tight = write_file("tight.json", R"({"max_time_ahead_secs": 30, "storages": {"default":
      {"key_expr": "**", "volume": {"id": "rocksdb", "dir": "default", "create_db": true}}}})");
  const std::vector<Case> cases = {
      {{}, 300, true},                                // within the default ten minutes
      {{}, 1200, false},                              // beyond it
      {{"--config", tight.string()}, 300, false},     // beyond a configured bound
      {{"--config", tight.string()}, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds_ahead) + (c.config.empty() ? " default" : " tight"));
    std::vector<std::string> args = c.config;
    // The case's index in the vector gives each case a key of its own, t/ahead/0 to t/ahead/3. On
    // a shared key, the put 5 s ahead in the last case would meet the value stored 300 s ahead by
    // the first, and be the older of the two.
    args.insert(args.end(), {"put", "t/ahead/" + std::to_string(&c - cases.data()), "v", "--timestamp"});
    const std::string when = ahead(c.seconds_ahead);
    args.push_back(when);
    if (c.accepted) {
      EXPECT_EQ(ok(args), "Stored");
      continue;
    }
    const std::string err = fails(args);
    // The first 19 characters are the date and time without the Z. The message prints a nine-digit
    // fraction, of which seven zeros are matched and the last two digits left open.
    EXPECT_TRUE(err.starts_with("Timestamp " + when.substr(0, 19) + ".0000000")) << err;
    // The number of seconds is not compared, since the clock moves on between building the text
    // and the host's check.
    EXPECT_NE(err.find(" s ahead of the host clock ("), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(" s are allowed (`max_time_ahead_secs`)\n")) << err;
  }
  // A typo that would freeze a key for good: the largest time.
  EXPECT_TRUE(fails({"delete", "t/now", "--timestamp", "18446744073709551615/1"})
                  .starts_with("Timestamp 2106-02-07T06:28:15.999999999Z is "));
  EXPECT_EQ(fails({"put", "t/x", "v", "--timestamp", "2026-12-20"}),
            "Invalid timestamp \"2026-12-20\": expected TIME/ID (TIME a decimal 64-bit time, ID a non-zero "
            "hexadecimal source identifier of at most 32 digits), `now` or an RFC 3339 time such as "
            "2026-12-20T11:13:40.5Z, the last two optionally followed by /ID\n");
}

TEST_F(HostE2eTest, SuffixThatIsNotUtf8IsRefusedAndNothingIsStored) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so the sequence is already invalid at index 0.
  const std::string err = fails({"put", "u/c", "hi", "--suffix", "\xff"});
  EXPECT_EQ(err, "Invalid encoding suffix \"\\xFF\": it must be valid UTF-8 (invalid utf-8 sequence of 1 bytes "
                 "from index 0)\n");
  EXPECT_EQ(ok({"put", "u/d", "hi", "--suffix", ";charset=utf-8"}), "Stored");
  // One entry means that only u/d was stored: the refused put left neither a value nor a marker
  // for u/c.
  EXPECT_EQ(ok({"list"}).size(), 1u);
}

TEST_F(HostE2eTest, HttpRefusesTimestampsTooFarAheadAndSuffixesThatAreNotUtf8With400) {
  // Port 0 lets the system choose a free port, so the test cannot clash with another service. The
  // port actually bound is known only from the JSON line the server prints, which is why that line
  // is read before the client is made.
  Child server(argv({"serve", "--listen", "127.0.0.1:0"}), env());
  const auto listening = server.read_line();
  ASSERT_TRUE(listening.has_value());
  const std::string address = json::parse(*listening)["listening"];
  httplib::Client client("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
  // One hour ahead is well past the default bound of ten minutes, however long the requests before
  // it take.
  const std::string far = std::to_string(now_ntp() + 3600 * kSecond) + "/1";
  struct Case {
    std::string target, content_type;
    int status;
    std::string error_start;
  };
  // The last two cases show where the suffix begins. After the known text/plain, only the rest,
  // from the semicolon on, is reported as the suffix; for application/x- the whole content type
  // is. The byte 0xC3 opens a two-byte sequence, and "(" cannot continue it.
  const std::vector<Case> cases = {
      {"/h/a?timestamp=now", "text/plain", 200, ""},
      {"/h/a?timestamp=2026-12-20T11:13:40Z", "text/plain", 200, ""},
      {"/h/a?timestamp=" + far, "text/plain", 400, "Timestamp "},
      {"/h/a", "text/plain;charset=\xff", 400, "Invalid encoding suffix \";charset=\\xFF\": it must be valid UTF-8"},
      {"/h/a", "application/x-\xc3(", 400, "Invalid encoding suffix \"application/x-\\xC3(\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.Put(c.target, "x", c.content_type);
    // This checks that a response arrived at all; without one, reading its status below would be
    // invalid.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status != 200) {
      // Only the start of the message is compared, because the rest of the timestamp error depends
      // on the current time.
      EXPECT_EQ(json::parse(res->body)["error"].get<std::string>().substr(0, c.error_start.size()), c.error_start);
    }
  }
  // The server has to exit before the get below, as RocksDB lets one process at a time hold a
  // database open for writing.
  server.signal(SIGTERM);
  EXPECT_EQ(server.finish().exit_code, 0);
  // Only the two accepted puts reached the storage; the newer is kept.
  const json replies = ok({"get", "h/a"});
  ASSERT_EQ(replies.size(), 1u);
  // The bound is the fixed time of the second put. It holds whichever of the two puts is newer: if
  // `now` is later it was kept, and otherwise the fixed time itself was.
  EXPECT_GE(replies[0]["timestamp"]["time"].get<uint64_t>(), (uint64_t{1797765220} << 32));
}

TEST_F(HostE2eTest, OverlappingStoragesHoldOnePutWithOneTimestamp) {
  const auto config = write_file("overlap.json", R"({"storages": {
      "wide": {"key_expr": "x/**", "volume": {"id": "rocksdb", "dir": "wide", "create_db": true}},
      "narrow": {"key_expr": "x/y/**", "volume": {"id": "rocksdb", "dir": "narrow", "create_db": true}}}})")
                          .string();
  // No timestamp is given, so the host assigns one. Repeating the put gives a difference between
  // the two storages' times several chances to show, and each round must be newer than the last in
  // both to be stored.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ok({"--config", config, "put", "x/y/z", std::to_string(i)}), "Stored");
  const json replies = ok({"--config", config, "get", "x/y/z"});
  ASSERT_EQ(replies.size(), 2u);
  // Whole replies are compared, so the value and the timestamp must agree, not just the key.
  EXPECT_EQ(replies[0], replies[1]);
  const json list = ok({"--config", config, "list"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["timestamp"], list[1]["timestamp"]);
  // For the same key the storages are expected in the order the configuration names them, which
  // here is the reverse of alphabetical order.
  EXPECT_EQ(list[0]["storage"], "wide");
  EXPECT_EQ(list[1]["storage"], "narrow");
}

TEST_F(HostE2eTest, ConfigurationIsCheckedBeforeAnyDatabaseOpens) {
  // Builds one member of the `storages` object as text. `volume` is inserted as raw JSON, so it
  // can be an object or a bare string, and `extra` must begin with a comma, as it follows the key
  // expression directly.
  const auto storage = [](const std::string& name, const std::string& key_expr, const std::string& volume,
                          const std::string& extra = "") {
    return "\"" + name + "\": {\"key_expr\": \"" + key_expr + "\"" + extra + ", \"volume\": " + volume + "}";
  };
  const std::string good_volume = R"({"id": "rocksdb", "dir": "a", "create_db": true})";
  struct Case {
    std::string storages;
    std::string error;
  };
  // Directories are compared after being resolved: "./a/" and the absolute path both come to
  // root/a and so collide with "a", while "../a" leads out of the root. The repeated storage name
  // is written as text because a parsed JSON object could not hold both members.
  const std::vector<Case> cases = {
      {storage("s", "**", R"({"id": "memory", "dir": "a", "create_db": true})"),
       "Storage \"s\": volume `id` \"memory\" is not the loaded plug-in's \"rocksdb\" (from libkbackend_rocksdb.so)"},
      {storage("s", "**", "\"memory\""),
       "Storage \"s\": volume `id` \"memory\" is not the loaded plug-in's \"rocksdb\" (from libkbackend_rocksdb.so)"},
      {storage("one", "a/**", good_volume) + ", " +
           storage("two", "b/**", R"({"id": "rocksdb", "dir": "./a/", "create_db": true})"),
       "Storages \"one\" and \"two\" share the database directory \"" + (dir_ / "root" / "a").string() +
           "\"; give each storage a `dir` of its own"},
      {storage("one", "a/**", good_volume) + ", " +
           storage("two", "b/**",
                   R"({"id": "rocksdb", "dir": ")" + (dir_ / "root" / "a").string() + R"(", "create_db": true})"),
       "Storages \"one\" and \"two\" share the database directory \"" + (dir_ / "root" / "a").string() +
           "\"; give each storage a `dir` of its own"},
      {storage("s", "**", good_volume, R"(, "strip_prefix": "demo")"),
       "Storage \"s\": `strip_prefix` demo does not begin every key of `key_expr` **"},
      {storage("s", "**", R"({"id": "rocksdb", "dir": "../a", "create_db": true})"),
       "Storage \"s\": `dir` \"../a\" leads to \"" + (dir_ / "a").string() + "\", which is not inside the root \"" +
           (dir_ / "root").string() + "\""},
      {storage("s", "**", R"({"id": "rocksdb", "dir": "", "create_db": true})"),
       "Storage \"s\": `dir` is empty; give the storage a directory of its own in the root"},
      {storage("../a", "**", good_volume),
       "Storage name \"../a\" must be a plain name: not empty, \".\" or \"..\", without \"/\""},
      {storage("s", "a/**", good_volume) + ", " + storage("s", "b/**", good_volume),
       "Duplicate member `s` in `storages`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto config = write_file("c.json", "{\"storages\": {" + c.storages + "}}");
    // The commands that open the storages, and those on their database
    // files alike.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"put", "a/k", "v"}, {"inspect"},
                                                   {"compact"}, {"checkpoint", (dir_ / "copy").string()}}) {
      SCOPED_TRACE(command.front());
      std::vector<std::string> args = {"--config", config.string()};
      args.insert(args.end(), command.begin(), command.end());
      // The whole error output must be this one line, so a second message, such as one from
      // opening a database, would fail the comparison.
      EXPECT_EQ(fails(args), c.error + "\n");
    }
    // Nothing was opened, so nothing was created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "root" / "a"));
    // This is where "../a" leads, beside the root. Nothing is cleaned up between cases, so a
    // directory created by one would also fail the checks of those after it.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "copy"));
  }
  // Distinct directories open.
  const auto config = write_file("c.json", "{\"storages\": {" + storage("one", "a/**", good_volume) + ", " +
                                               storage("two", "b/**", R"({"id": "rocksdb", "dir": "a/b",
                                                   "create_db": true})") + "}}");
  // The second directory, a/b, lies inside the first one, a. Nesting is accepted; only the same
  // directory given twice counts as shared.
  EXPECT_EQ(ok({"--config", config.string(), "put", "a/k", "v"}), "Stored");
}

TEST_F(HostE2eTest, VersionNamesTheToolAndThePlugIn) {
  const json version = ok({"--version"});
  EXPECT_EQ(version["kavex-host"], "0.7.0");
  // Only the start is fixed, since what follows "built with" depends on the build.
  EXPECT_TRUE(version["plugin"].get<std::string>().starts_with("v0.7.0-rc built with ")) << version;
  EXPECT_TRUE(version["plugin_path"].get<std::string>().ends_with("/libkbackend_rocksdb.so")) << version;
  // Without its plug-in the tool still says what it is, and fails.
  const Finished missing = run({"--plugin", "/nonexistent/lib.so", "--version"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(json::parse(missing.out), json::parse(R"({"kavex-host": "0.7.0"})"));
}

TEST_F(HostE2eTest, ShellExitCodesHelpExitAndStopOnError) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::vector<std::string> stored;  // keys stored afterwards
  };
  // A failed line makes the final exit code 1 but does not end the session: after `bogus`, s/2 is
  // still stored. With --stop-on-error the session ends there, so s/3 is not. `exit` and `quit`
  // leave later lines unread and keep an earlier failure, as the fourth case shows: s//1 has an
  // empty chunk and is refused, and quitting still gives 1.
  const std::vector<Case> cases = {
      {{"shell"}, "put s/1 a\nget s/1\n", 0, {"s/1"}},
      {{"shell"}, "put s/1 a\nbogus\nput s/2 b\n", 1, {"s/1", "s/2"}},
      {{"shell"}, "put s/1 a\nexit\nput s/2 b\n", 0, {"s/1"}},
      {{"shell"}, "put s//1 a\nquit\nput s/2 b\n", 1, {}},
      {{"shell", "--stop-on-error"}, "put s/1 a\nput s//2 b\nput s/3 c\n", 1, {"s/1"}},
      {{"shell", "--stop-on-error"}, "put s/1 a\nput s/3 c\n", 0, {"s/1", "s/3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Each case starts from an empty root; otherwise s/1 from an earlier case would appear among
    // the keys of the fourth, which expects none.
    std::filesystem::remove_all(dir_ / "root");
    const Finished f = run(c.args, c.input);
    EXPECT_EQ(f.exit_code, c.exit_code) << f.out << f.err;
    std::vector<std::string> keys;
    // The listing also includes deletion markers, but no case deletes anything, so these are
    // exactly the keys that hold values.
    for (const auto& entry : ok({"list"})) keys.push_back(entry["key"]);
    EXPECT_EQ(keys, c.stored);
  }
  const Finished help = run({"shell"}, "help\n");
  EXPECT_EQ(help.exit_code, 0);
  const std::string text = json::parse(help.out)["help"];
  for (const char* command : {"put ", "delete ", "get ", "list ", "import ", "keyexpr ", "help ", "exit, quit "}) {
    // The newline and two spaces in front tie each name to the start of its own help line, and the
    // space after it ends the word, so a mention inside another command's description does not
    // count.
    EXPECT_NE(text.find(std::string("\n  ") + command), std::string::npos) << command << " in " << text;
  }
}

TEST_F(HostE2eTest, ShellOnATerminalHasAPromptHistoryAndLineEditing) {
  // A home directory inside the test's own keeps the history file away from the user's and lets
  // both sessions below share it.
  auto environment = env();
  environment["KAVEX_HOME"] = (dir_ / "home").string();
  {
    Terminal term(argv({"shell"}), environment);
    ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
    term.type("put t/a one\r");
    ASSERT_TRUE(term.wait_for("\"Stored\"")) << term.screen();
    ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
    // Line editing: a word typed, rubbed out and retyped.
    term.type("get t/x\x7f" "a\r");
    ASSERT_TRUE(term.wait_for("KEY  VALUE  ENCODING")) << term.screen();  // a table, for a person
    // Two spaces after the key match the table's column gap. The echo of the earlier `put t/a one`
    // has a single space, so it cannot satisfy this wait.
    ASSERT_TRUE(term.wait_for("t/a  one    application/octet-stream")) << term.screen();
    ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
    term.type("help\r");
    ASSERT_TRUE(term.wait_for("Usage:")) << term.screen();  // the help as text, not JSON
    ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
    term.type("exit\r");
    EXPECT_EQ(term.wait_exit(), 0) << term.screen();
  }
  // The history outlives the session: the arrow up brings back the last line.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "home" / "kavex-host_history"));
  // Readable by its owner only: typed lines may hold values.
  EXPECT_EQ(std::filesystem::status(dir_ / "home" / "kavex-host_history").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Terminal term(argv({"shell"}), environment);
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  // The recalled line is the one submitted, `get t/a`, without the rubbed-out x. A fourth arrow
  // would reach the put.
  term.type("\x1b[A\x1b[A\x1b[A\r");  // back past "exit" and "help" to "get t/a"
  ASSERT_TRUE(term.wait_for("t/a  one ")) << term.screen();
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  // Ctrl-D at an empty prompt ends the session.
  term.type("\x04");
  EXPECT_EQ(term.wait_exit(), 0) << term.screen();
}

TEST_F(HostE2eTest, ListenFailureNamesTheOsError) {
  // A port held by another socket of this test.
  httplib::Server holder;
  // The port is bound here and stays taken until `holder` is destroyed at the end of the test,
  // after all the cases have run.
  const int port = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string held = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string listen, error;
  };
  // The second address is from a block reserved for documentation, so no interface is expected to
  // have it and binding fails whatever the port.
  const std::vector<Case> cases = {
      {held, "Failed to listen on \"" + held + "\": Address already in use\n"},
      {"192.0.2.1:8000", "Failed to listen on \"192.0.2.1:8000\": Cannot assign requested address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // (A non-loopback address is warned about first.)
    const std::string err = fails({"serve", "--insecure", "--listen", c.listen});
    EXPECT_TRUE(err.ends_with(c.error)) << err;
  }
}

TEST_F(HostE2eTest, CompactSkipsAStorageWhoseDatabaseDoesNotExistYet) {
  const auto db = dir_ / "root" / "default";
  const json compacted = ok({"compact"});
  EXPECT_EQ(compacted, json::parse(R"({"compacted": {"default": {"path": ")" + db.string() +
                                   R"(", "skipped": "no database"}}})"));
  // The skipped compaction must not create the database as a side effect of looking for it.
  EXPECT_FALSE(std::filesystem::exists(db));
  // Once the storage has written, its database is compacted.
  ASSERT_EQ(ok({"put", "c/1", "1"}), "Stored");
  EXPECT_TRUE(ok({"compact"})["compacted"]["default"].contains("files_after"));
}

// Counts the RocksDB table files directly inside `dir`; each comparison adds 0 or 1. The directory
// must exist, as the iterator throws otherwise, so call this only once the storage has been
// written.
size_t tables_in(const std::filesystem::path& dir) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) count += entry.path().extension() == ".sst";
  return count;
}

TEST_F(HostE2eTest, CompactMergesTheTablesOfShortRunsAndKeepsTheData) {
  constexpr int kPuts = 12;
  // Each call runs the tool anew, so the database is opened and closed twelve times, which is what
  // leaves many small tables.
  for (int i = 0; i < kPuts; ++i) ASSERT_EQ(ok({"put", "c/" + std::to_string(i), std::to_string(i)}), "Stored");
  ASSERT_EQ(ok({"delete", "c/0"}), "Removed");
  const auto db = dir_ / "root" / "default";
  // Each short run leaves a table per column family behind (RocksDB moves
  // tables of distinct keys down a level without merging them).
  const size_t tables_before = tables_in(db);
  const json compacted = ok({"compact"});
  const json& entry = compacted["compacted"]["default"];
  EXPECT_EQ(entry["path"], db.string());
  // RocksDB may have merged tables on its own before this point. With two or fewer left there is
  // nothing to reduce, so a strict decrease is required only above that.
  if (tables_before > 2) {
    EXPECT_GT(entry["files_before"].get<size_t>(), entry["files_after"].get<size_t>());
  }
  EXPECT_EQ(tables_in(db), 2u);  // one per column family
  const json list = ok({"list"});
  // The count is still twelve because the deleted c/0 stays listed as a marker, so compaction must
  // keep markers too. In key order c/0 comes first, which makes it index 0 below.
  ASSERT_EQ(list.size(), static_cast<size_t>(kPuts));
  EXPECT_EQ(list[0]["deleted"], true);
  EXPECT_EQ(ok({"get", "c/7"})[0]["value"], "7");

  // A storage held open is not compacted under it.
  const Finished shell = run({"shell"}, "compact\n");
  EXPECT_EQ(shell.exit_code, 1);
  EXPECT_NE(json::parse(shell.out)["error"].get<std::string>().find("is in use by this session's storage \"default\""),
            std::string::npos)
      << shell.out;
  // A read-only storage is left as it is.
  const auto config = write_file("ro.json", R"({"storages": {"ro": {"key_expr": "**",
      "volume": {"id": "rocksdb", "dir": "default", "read_only": true}}}})");
  // The storage `ro` points at the directory the earlier runs filled, so a database is there and
  // the reason for skipping has to be `read-only`, not `no database`.
  EXPECT_EQ(ok({"--config", config.string(), "compact"})["compacted"]["ro"]["skipped"], "read-only");
}

}  // namespace
}  // namespace kavex::tool::testing
