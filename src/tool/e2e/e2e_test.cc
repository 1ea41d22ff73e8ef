/*
 * Runs the host's command line end to end and compares its JSON output, error text and exit codes
 * with exact expected values. As used here, `ok` yields the parsed output of a command that
 * succeeds, `fails` the error text of one that does not, and `run` or `Child` gives the raw
 * streams where a test needs another environment, a long-running process or output that is not one
 * JSON document. Commands in a test build on the data stored by earlier ones, so their order
 * matters. The timestamps given by hand decide which write wins. The last two tests keep one
 * process alive and talk to it, through its standard input or over HTTP.
 */
#include <httplib.h>

#include "tool/testing/e2e_fixture.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

// The JSON text holds a // line, so the configuration reader has to accept comments.
constexpr const char* kPrefixConfig = R"({
  // one storage below demo/example, keys stored without the prefix
  "storages": {
    "example": {"key_expr": "demo/example/**", "strip_prefix": "demo/example",
                "volume": {"id": "rocksdb", "dir": "example", "create_db": true}}
  }
})";

// Keeps the order of the array, so comparisons against it also check the order of the replies.
// Each item must have a string under "key"; there is no fallback for a missing one.
std::vector<std::string> keys_of(const json& array) {
  std::vector<std::string> keys;
  for (const auto& item : array) keys.push_back(item["key"]);
  return keys;
}

TEST_F(HostE2eTest, PutGetListDeleteStatusOnTheDefaultStorage) {
  EXPECT_EQ(ok({"put", "demo/a", "hello", "--encoding", "text/plain", "--suffix", ";x", "--timestamp", "100/2a"}),
            "Stored");
  // Time 99 is below the stored 100, so the put is refused as stale, yet the command itself still
  // succeeds.
  EXPECT_EQ(ok({"put", "demo/a", "older", "--timestamp", "99/2a"}), "Stale");
  // The explicit length makes a one-byte value that is not valid UTF-8.
  EXPECT_EQ(ok({"put", "demo/b", std::string("\xff", 1)}), "Stored");

  const json replies = ok({"get", "demo/*"});
  ASSERT_EQ(replies.size(), 2u);
  // The upper 32 bits of a time are seconds and the lower 32 a fraction of a second: 100 / 2^32 s
  // is 23.28 ns, printed as 23 because the rest is cut off.
  EXPECT_EQ(replies[0], json::parse(R"({"key": "demo/a", "value": "hello",
      "encoding": {"prefix": 3, "mime": "text/plain", "suffix": ";x"},
      "timestamp": {"time": 100, "id": "2a", "utc": "1970-01-01T00:00:00.000000023Z"}})"));
  // JSON text cannot carry the byte ff, so "value" shows the replacement character U+FFFD and
  // "value_base64" keeps the exact byte.
  EXPECT_EQ(replies[1]["value"], "\xEF\xBF\xBD");
  EXPECT_EQ(replies[1]["value_base64"], "/w==");
  EXPECT_EQ(replies[1]["encoding"]["prefix"], 1);

  EXPECT_EQ(ok({"delete", "demo/a", "--timestamp", "50/1"}), "Stale");
  // 101 is newer than the stored 100, so this delete takes effect where the one at 50 did not.
  EXPECT_EQ(ok({"delete", "demo/a", "--timestamp", "101/1"}), "Removed");
  EXPECT_EQ(keys_of(ok({"get", "demo/**"})), std::vector<std::string>{"demo/b"});
  const json list = ok({"list"});
  // A delete leaves a marker: `get` skips demo/a, but `list` still shows it, with the time of the
  // delete. The extra parentheses keep the macro from splitting its arguments at the comma inside
  // the braces.
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"demo/a", "demo/b"}));
  EXPECT_EQ(list[0]["timestamp"], json::parse(R"({"time": 101, "id": "1", "utc": "1970-01-01T00:00:00.000000023Z"})"));

  const json status = ok({"status"});
  EXPECT_EQ(status["volume"]["root"], (dir_ / "root").string());
  EXPECT_EQ(status["storages"]["default"],
            json::parse(R"({"key_expr": "**", "volume": {"id": "rocksdb", "dir": "default", "create_db": true}})"));

  const json records = ok({"inspect"});
  ASSERT_EQ(records.size(), 2u);
  // The marker has lost the text/plain encoding and the suffix of the put, and its payload size is
  // null rather than 0.
  EXPECT_EQ(records[0], json::parse(R"({"storage": "default", "key": "demo/a", "deleted": true,
      "timestamp": {"time": 101, "id": "1", "utc": "1970-01-01T00:00:00.000000023Z"},
      "encoding": {"prefix": 0, "mime": "", "suffix": ""},
      "payload_bytes": null})"));
  // Counts the stored byte, not the three bytes of the replacement character that `get` shows.
  EXPECT_EQ(records[1]["payload_bytes"], 1);
}

TEST_F(HostE2eTest, StripPrefixConfigurationRoutesAndRefusesOutsideKeys) {
  const auto config = write_file("kavex.json", kPrefixConfig).string();
  EXPECT_EQ(ok({"--config", config, "put", "demo/example/x/y", "1"}), "Stored");
  EXPECT_EQ(keys_of(ok({"--config", config, "get", "demo/**"})), std::vector<std::string>{"demo/example/x/y"});
  // The stored key lacks demo/example, while `get` above puts the prefix back.
  EXPECT_EQ(ok({"--config", config, "inspect"})[0]["key"], "x/y");
  EXPECT_EQ(fails({"--config", config, "put", "other/x", "1"}), "No storage includes key other/x\n");
  // A read that no storage covers is an empty result, whereas a write there is an error.
  EXPECT_EQ(ok({"--config", config, "get", "other/**"}), json::array());
}

TEST_F(HostE2eTest, CommandErrorsGoToStandardErrorWithoutSourceLocations) {
  const std::string usage = "; run with --help for the usage";
  const std::string commands =
      "shell, serve, put, delete, get, list, status, inspect, compact, checkpoint, export, import, keyexpr, datainfo, completion, watch";
  const struct {
    std::vector<std::string> args;
    int exit_code;  // 1 a failure, 2 a usage error
    // Only the start of the error text is compared. A row that ends in a newline fixes the whole
    // first line; the others leave the rest open, such as the loader's own message.
    std::string stderr_prefix;
  } cases[] = {
      {{"put", "a//b", "x"}, 1,
       "Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading and trailing slashes\n"},
      {{"put", "a", "x", "--timestamp", "12"}, 1, "Invalid timestamp \"12\": expected TIME/ID"},
      {{"put", "a", "x", "--encoding", "99"}, 1, "Unknown encoding \"99\""},
      {{"get", "a/**/**"}, 1, "Invalid Key Expr"},
      {{"keyexpr", "validate", "a/"}, 1, "Invalid Key Expr"},
      {{"keyexpr", "join", "a", "/b"}, 1, "Invalid Key Expr"},
      {{"datainfo", "decode", "80"}, 1, "Failed to decode data-info (timestamp)\n"},
      {{"datainfo", "decode", "zz"}, 1, "Invalid hexadecimal text \"zz\"\n"},
      {{"--plugin", "/nonexistent/lib.so", "list"}, 1, "Failed to load storage plug-in /nonexistent/lib.so: "},
      {{"--config", "/nonexistent.json", "list"}, 1,
       "Failed to read the configuration file \"/nonexistent.json\": No such file or directory\n"},
      // Usage errors.
      {{"datainfo", "encode"}, 2, "--timestamp is required" + usage + "\n"},
      {{"frobnicate"}, 2, "Unknown command \"frobnicate\"; the commands are: " + commands + usage + "\n"},
      {{"--config", "c.json", "lst"}, 2, "Unknown command \"lst\"; the commands are: " + commands + usage + "\n"},
      {{"keyexpr", "frob"}, 2,
       "Unknown command \"frob\" keyexpr; the commands are: validate, canonize, intersects, includes, strip-prefix, "
       "join" + usage + "\n"},
      {{}, 2, "A command is required; the commands are: " + commands + usage + "\n"},
      {{"put", "a"}, 2, "VALUE or --file is required" + usage + "\n"},
      {{"put", "a", "v", "--file", "v.txt"}, 2, "Only one of VALUE and --file may be given" + usage + "\n"},
      {{"list", "--bogus"}, 2, "The following argument was not expected: --bogus" + usage + "\n"},
  };
  for (const auto& c : cases) {
    // One row has no arguments, and calling front() on an empty vector is undefined.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    const std::string err = fails(c.args, c.exit_code);
    // If the text is shorter than the prefix, substr returns what there is and the comparison
    // fails without throwing.
    EXPECT_EQ(err.substr(0, c.stderr_prefix.size()), c.stderr_prefix) << err;
    EXPECT_EQ(err.find(".cc:"), std::string::npos) << err;
  }
  // Asked for, errors show where they were made.
  const std::string err = fails({"--verbose", "datainfo", "decode", "80"});
  EXPECT_TRUE(err.starts_with("Failed to decode data-info (timestamp) at ")) << err;
  EXPECT_NE(err.find("datainfo.cc:"), std::string::npos) << err;
  // Started directly to set a variable for this child alone: the debug log level brings out the
  // location without --verbose.
  Child debug(argv({"datainfo", "decode", "80"}), {{"SPDLOG_LEVEL", "debug"}});
  const Finished logged = debug.finish();
  EXPECT_EQ(logged.exit_code, 1);
  // Searches the whole text, since log lines may come before the message.
  EXPECT_NE(logged.err.find("Failed to decode data-info (timestamp) at "), std::string::npos) << logged.err;
}

TEST_F(HostE2eTest, ConfigurationErrorsComeBeforeThePlugInIsLoaded) {
  const auto config = write_file("bad.json", R"({"storages": {"s": {"key_expr": "a/**/**", "volume": "rocksdb"}}})");
  // Both the key expression and the plug-in path are bad. Getting the configuration error alone
  // shows that it is checked first.
  const std::string err = fails({"--config", config.string(), "--plugin", "/nonexistent/lib.so", "list"});
  EXPECT_EQ(err, "Invalid `key_expr` of storage \"s\": Invalid Key Expr `a/**/**`: `**/**` must be replaced by `**` "
                 "to reach canon-form\n");

  // A volume given by name has no volume-specific configuration: the
  // plug-in refuses it with its own message.
  const auto named = write_file("named.json", R"({"storages": {"s": {"key_expr": "**", "volume": "rocksdb"}}})");
  EXPECT_NE(fails({"--config", named.string(), "list"}).find("rocksdb backed storages need volume-specific"),
            std::string::npos);
}

TEST_F(HostE2eTest, KeyexprCommands) {
  EXPECT_EQ(ok({"keyexpr", "validate", "a/*/b"}), json::parse(R"({"ok": true})"));
  EXPECT_EQ(ok({"keyexpr", "canonize", "a/**/**/b"}), "a/**/b");
  // Both expressions match a/b. In the next pair the first chunks, a and b, can never be equal.
  EXPECT_EQ(ok({"keyexpr", "intersects", "a/*", "*/b"}), true);
  EXPECT_EQ(ok({"keyexpr", "intersects", "a/*", "b/*"}), false);
  EXPECT_EQ(ok({"keyexpr", "includes", "a/**", "a/b/c"}), true);
  // The * takes up "example", which leaves "a". The result is an array even for a single
  // remainder.
  EXPECT_EQ(ok({"keyexpr", "strip-prefix", "demo/example/a", "demo/*"}), json::array({"a"}));
  EXPECT_EQ(ok({"keyexpr", "join", "demo/**", "a"}), "demo/**/a");
}

TEST_F(HostE2eTest, DatainfoEncodeDecodeRoundTrip) {
  const json hex = ok({"datainfo", "encode", "--timestamp", "6442450944/2a", "--encoding", "application/json",
                       "--suffix", "abc"});
  // 8080808018 is the time in groups of seven bits, lowest first: 6442450944 has bits 31 and 32
  // set, which land in the fifth group as 18. Then come the id's length 01 and byte 2a, 00 for not
  // deleted, the encoding prefix 05, and the suffix's length 03 with the bytes of "abc". The lone
  // 80 in the error cases fails because its high bit promises another byte.
  EXPECT_EQ(hex, "8080808018012a000503616263");
  EXPECT_EQ(ok({"datainfo", "decode", hex}), json::parse(R"({
      "timestamp": {"time": 6442450944, "id": "2a", "utc": "1970-01-01T00:00:01.500000000Z"},
      "deleted": false, "encoding": {"prefix": 5, "mime": "application/json", "suffix": "abc"}})"));
  EXPECT_EQ(ok({"datainfo", "decode", ok({"datainfo", "encode", "--timestamp", "1/1", "--deleted"})})["deleted"], true);
}

TEST_F(HostE2eTest, ExportImportIsIdempotent) {
  ASSERT_EQ(ok({"put", "k/1", "one", "--timestamp", "10/1"}), "Stored");
  ASSERT_EQ(ok({"put", "k/2", "\xff\xfe", "--encoding", "7", "--timestamp", "11/1"}), "Stored");
  // The export is one JSON document per line, so the output as a whole cannot be parsed and its
  // lines are counted instead.
  const Finished exported = run({"export"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), 2) << exported.out;
  const auto file = (dir_ / "dump.jsonl").string();
  EXPECT_EQ(ok({"export", file}), json::parse(R"({"exported": 2, "file": ")" + file + R"("})"));

  // Into another root; again after a newer put of k/1: that line is stale,
  // the other stores the same value again.
  const auto other_root = (dir_ / "other").string();
  // Needs the dump file written above. The environment variable points the child at the second
  // root, leaving the first one untouched.
  auto import_into_other = [&] {
    Child child(argv({"import", file}), {{"KBACKEND_ROCKSDB_ROOT", other_root}});
    return child.finish();
  };
  Finished first = import_into_other();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(json::parse(first.out), json::parse(R"({"stored": 2, "stale": 0, "failed": 0})"));
  {
    Child newer(argv({"put", "k/1", "newer", "--timestamp", "20/1"}), {{"KBACKEND_ROCKSDB_ROOT", other_root}});
    ASSERT_EQ(newer.finish().exit_code, 0);
  }
  Finished second = import_into_other();
  // The line for k/1 has time 10 against the stored 20. The one for k/2 has 11 against 11, and an
  // equal timestamp counts as stored, not stale.
  EXPECT_EQ(json::parse(second.out), json::parse(R"({"stored": 1, "stale": 1, "failed": 0})"));

  Child get(argv({"get", "k/2"}), {{"KBACKEND_ROCKSDB_ROOT", other_root}});
  const Finished got = get.finish();
  const json reply = json::parse(got.out)[0];
  // Base64 of the bytes ff fe: a value that is not UTF-8 survives export and import unchanged.
  EXPECT_EQ(reply["value_base64"], "//4=");
  EXPECT_EQ(reply["encoding"]["prefix"], 7);
  EXPECT_EQ(reply["timestamp"]["time"], 11);

  // The first line is valid JSON but has nothing besides a key, the second is no JSON at all; both
  // count as failed.
  const auto broken = write_file("broken.jsonl", "{\"key\": \"a\"}\nnot json\n");
  // Failed lines make import fail; the counts are printed all the same.
  const Finished bad = run({"import", broken.string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(json::parse(bad.out), json::parse(R"({"stored": 0, "stale": 0, "failed": 2})"));
  EXPECT_NE(bad.err.find("broken.jsonl:2: Invalid JSON"), std::string::npos) << bad.err;
}

TEST_F(HostE2eTest, CheckpointOpensReadOnly) {
  ASSERT_EQ(ok({"put", "c/1", "kept", "--timestamp", "5/1"}), "Stored");
  const auto target = dir_ / "copy";
  const json made = ok({"checkpoint", target.string()});
  EXPECT_EQ(made["storages"]["default"], (target / "default").string());
  // RocksDB keeps its write-ahead log in .log files. With none in the copy, the put has to be in
  // the table files already.
  for (const auto& entry : std::filesystem::directory_iterator(target / "default")) {
    EXPECT_NE(entry.path().extension(), ".log") << entry.path();
  }
  // Here "dir" is the full path of the copy instead of a name below the root.
  const auto config = write_file("ro.json", R"({"storages": {"ro": {"key_expr": "**",
      "volume": {"id": "rocksdb", "dir": ")" + (target / "default").string() + R"(", "read_only": true}}}})");
  EXPECT_EQ(ok({"--config", config.string(), "get", "c/1"})[0]["value"], "kept");
  // The target holds the copy now: a second checkpoint into it is refused.
  EXPECT_NE(fails({"checkpoint", target.string()}).find("exists and is not empty"), std::string::npos);
}

TEST_F(HostE2eTest, ShellAnswersEachLineAndGoesOnAfterErrors) {
  Child shell(argv({"shell"}), env());
  shell.write("put s/a \"two words\"\n");
  EXPECT_EQ(shell.read_line(), "\"Stored\"");  // answered before the next line is sent
  shell.write("get s/a\n");
  const auto reply = shell.read_line();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::parse(*reply)[0]["value"], "two words");
  // Five lines but three answers: the blank line and the comment print nothing. The quote is the
  // ninth character of the last line, so columns count from 1.
  shell.write("put a//b x\n\n# a comment\nbogus\nput s/b \"unterminated\n");
  for (const std::string expected : {"Invalid Key Expr `a//b`", "Unknown command \"bogus\"; the commands are: put,",
                                     "The double quote at column 9 is not closed"}) {
    const auto line = shell.read_line();
    ASSERT_TRUE(line.has_value());
    // In the shell an error is a JSON object on standard output, so each failed line still gives
    // one line to read.
    EXPECT_EQ(json::parse(*line)["error"].get<std::string>().substr(0, expected.size()), expected);
  }
  shell.write("checkpoint " + (dir_ / "cp").string() + "\nlist\n");
  EXPECT_NE(json::parse(*shell.read_line())["error"].get<std::string>().find("is in use by this session"),
            std::string::npos);
  EXPECT_EQ(keys_of(json::parse(*shell.read_line())), std::vector<std::string>{"s/a"});
  // Lines failed: the shell says so in its exit code.
  const Finished end = shell.finish();
  EXPECT_EQ(end.exit_code, 1) << end.err;
  // Every answer has been read above, so leftover output would mean a line was answered twice.
  EXPECT_EQ(end.out, "");
}

TEST_F(HostE2eTest, ServeAnswersHttpAndKeepsDataAfterSigterm) {
  // Port 0 lets the system choose a free port; the first output line tells which.
  Child server(argv({"serve", "--listen", "127.0.0.1:0"}), env());
  const auto listening = server.read_line();
  ASSERT_TRUE(listening.has_value());
  const std::string address = json::parse(*listening)["listening"];
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  httplib::Client client("127.0.0.1", std::stoi(address.substr(10)));

  auto put = client.Put("/web/a?timestamp=77/3", "<p>hi</p>", "text/html");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->body, "\"Stored\"");
  // The content type is split at the semicolon: text/plain selects the encoding and
  // ";charset=utf-8" becomes its suffix.
  ASSERT_EQ(client.Put("/web/b", "x", "text/plain;charset=utf-8")->body, "\"Stored\"");

  auto get = client.Get("/web/*?_anyke");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  const json replies = json::parse(get->body);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["encoding"], json::parse(R"({"prefix": 13, "mime": "text/html", "suffix": ""})"));
  EXPECT_EQ(replies[0]["timestamp"],
            json::parse(R"({"time": 77, "id": "3", "utc": "1970-01-01T00:00:00.000000017Z"})"));
  EXPECT_EQ(replies[1]["encoding"]["suffix"], ";charset=utf-8");

  auto bad = client.Put("/web//x", "x", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body)["error"].get<std::string>().substr(0, 16), "Invalid Key Expr");
  // On GET the query string is the selector's parameters, not a timestamp.
  EXPECT_EQ(client.Get("/web/a?timestamp=nonsense")->status, 200);
  auto stale = client.Delete("/web/b?timestamp=1/1");  // older than the reception time of the put
  // A stale delete is a normal answer with status 200; a malformed timestamp gives 400.
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body, "\"Stale\"");
  EXPECT_EQ(client.Delete("/web/b?timestamp=x")->status, 400);
  EXPECT_EQ(json::parse(client.Get("/@status")->body)["storages"]["default"]["key_expr"], "**");

  // Another process cannot open the database while the service holds it:
  // a command the service does not carry is refused with its name.
  const std::string busy = fails({"inspect"});
  EXPECT_NE(busy.find("inspect does not go through the service at http://127.0.0.1:"), std::string::npos) << busy;

  server.signal(SIGTERM);
  const Finished end = server.finish();
  // An exit code of 0 shows that the service handled the signal and ended in its own time.
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // The service must have ended before this, as the command now opens the database itself.
  EXPECT_EQ(keys_of(ok({"list"})), (std::vector<std::string>{"web/a", "web/b"}));
}

}  // namespace
}  // namespace kavex::tool::testing
