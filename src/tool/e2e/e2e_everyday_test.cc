// kavex-host in daily use, through the built binary: the shell takes the
// README's lines as a POSIX shell quotes them, a successful command says
// nothing on standard error, a value comes from a file or a pipe, the
// listing takes a key expression, pages and a count (here and through a
// running service alike), the output is JSON for a script, a table on a
// terminal and the bare values when asked, and the environment stands for
// --config and --server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/testing/e2e_fixture.h"
#include "tool/testing/terminal_testing.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

// Each test runs the real binary as a child process and compares its exit code, standard output
// and standard error, mostly as exact text. SetUp writes two configurations over one database
// directory, so that a test can fill it through demo_ and then open it through read_only_. Several
// tests run their commands twice, first on the databases directly and then with a service started
// by serve(), and expect the same answers from both.
class EverydayUseTest : public HostE2eTest {
 protected:
  void SetUp() override {
    HostE2eTest::SetUp();
    demo_ = write_file("demo.json", R"({"storages": {"example": {"key_expr": "demo/example/**",
        "strip_prefix": "demo/example", "volume": {"id": "rocksdb", "dir": "example", "create_db": true}}}})")
                .string();
    // The same "example" directory as in demo.json, but without create_db: a command with demo_
    // has to create the database before one with this configuration can read it.
    read_only_ = write_file("ro.json", R"({"storages": {"example": {"key_expr": "demo/example/**",
        "strip_prefix": "demo/example", "volume": {"id": "rocksdb", "dir": "example", "read_only": true}}}})")
                     .string();
  }

  // Runs with `extra` variables beside the fixture's.
  Finished run_with(std::map<std::string, std::string> extra, std::vector<std::string> args,
                    const std::string& input = "") {
    // insert keeps an entry that is already there, so `extra` can add variables but cannot replace
    // one that env() sets.
    auto vars = env();
    vars.insert(extra.begin(), extra.end());
    Child child(argv(std::move(args)), vars);
    child.write(input);
    // Closed even when `input` is empty: `put KEY -` reads its value up to the end of standard
    // input and would otherwise go on waiting for more.
    child.close_stdin();
    return child.finish();
  }

  std::string demo_, read_only_;
};

// The words reach the shell unsplit, so the quoting is its own work. In the third line an escaped
// quote, an escaped space and a double-quoted part join into the one value it's a "test", and the
// # starts a comment that must not become an argument.
TEST_F(EverydayUseTest, ShellTakesTheReadmeLinesQuotedAsAPosixShellDoes) {
  const Finished f = run({"--config", demo_, "shell"},
                         "put demo/example/a/c '{\"n\": 1}' --encoding application/json --timestamp 100/1\n"
                         "get 'demo/example/a/*'\n"
                         "put \"demo/example/a/d\" it\\'s\\ \"a \\\"test\\\"\" --timestamp 100/1  # a comment\n"
                         "get demo/example/a/d\n"
                         "put demo/example/a/e 'unclosed\n");
  EXPECT_EQ(f.exit_code, 1);  // the last line failed
  // In the shell a failed line is answered on standard output, as a JSON object in its place among
  // the replies; only the exit code tells of it elsewhere.
  EXPECT_EQ(f.err, "");
  std::vector<std::string> lines;
  // Collects only lines that end in a newline; text after the last newline would not be counted.
  for (size_t start = 0, end; (end = f.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(f.out.substr(start, end - start));
  }
  // Stops the test here when the count is wrong, since the checks below index into `lines`.
  ASSERT_EQ(lines.size(), 5u) << f.out;
  EXPECT_EQ(lines[0], "\"Stored\"");
  EXPECT_EQ(json::parse(lines[1])[0]["value"], "{\"n\": 1}");
  EXPECT_EQ(json::parse(lines[1])[0]["encoding"]["mime"], "application/json");
  EXPECT_EQ(json::parse(lines[3])[0]["value"], "it's a \"test\"");
  // Columns count from 1: "put " takes 4, the key 16 and the space after it 1, which puts the open
  // quote at 22.
  EXPECT_EQ(lines[4], R"({"error":"The single quote at column 22 is not closed"})");
}

TEST_F(EverydayUseTest, SuccessfulCommandsSayNothingOnStandardError) {
  // Creates the database that the read-only cases open, so it has to come before them.
  ASSERT_EQ(ok({"--config", demo_, "put", "demo/example/a", "1", "--timestamp", "100/1"}), "Stored");
  // An empty in_stderr demands silence. Otherwise each text must occur somewhere in standard
  // error, and other output around it is accepted. The warning names the key "b", not
  // demo/example/b, because the storage strips its prefix.
  const struct {
    std::string what;
    std::map<std::string, std::string> vars;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> in_stderr;  // empty: stderr is empty
  } cases[] = {
      {"a read-only storage", {}, {"--config", read_only_, "get", "demo/**"}, 0, {}},
      {"its listing", {}, {"--config", read_only_, "list"}, 0, {}},
      {"a checkpoint", {}, {"--config", demo_, "checkpoint", (dir_ / "cp").string()}, 0, {}},
      // Asked for, the refused flush of the read-only close is there.
      {"debug level",
       {{"SPDLOG_LEVEL", "kbackend_rocksdb=debug"}},
       {"--config", read_only_, "list"},
       0,
       {"Closing Rocksdb storage, flush failed: "}},
      // A real problem still shows: the warning and the error.
      {"a write on the read-only storage",
       {},
       {"--config", read_only_, "put", "demo/example/b", "2"},
       1,
       {"[warning] Received PUT for read-only DB on \"b\" - ignored", "Received update for read-only DB\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Finished f = run_with(c.vars, c.args);
    EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
    if (c.in_stderr.empty()) {
      EXPECT_EQ(f.err, "");
    }
    for (const auto& text : c.in_stderr) EXPECT_NE(f.err.find(text), std::string::npos) << f.err;
  }
}

TEST_F(EverydayUseTest, PutTakesItsValueFromAFileOrStandardInputHereAndThroughTheService) {
  std::string big(200 << 10, 'x');  // longer than one argument may be
  // Every 997th byte is changed, beginning with a NUL at index 0; index 997 gets 244, which
  // followed by an x is not valid UTF-8. The value therefore has to come back as value_base64.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 251);
  const auto file = write_file("big.bin", big);
  // The length is given because the text holds a NUL: 4 bytes, the NUL and 6 more make 11. Without
  // it the string would end after "from".
  const std::string pipe_value("from\0a pipe", 11);
  const auto stored = [&](const std::string& key) {
    const json replies = ok({"get", key});
    if (replies.size() != 1 || !replies[0].contains("value_base64")) return std::string("(no binary value)");
    return replies[0]["value_base64"].get<std::string>();
  };
  // Stores one value from a file and one from a pipe under `where`. No --server is passed: the
  // command itself finds a service running on the fixture's root, so the same lines serve both
  // rounds.
  const auto check = [&](const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(ok({"put", where + "/file", "--file", file.string()}), "Stored");
    const Finished piped = run_with({}, {"put", where + "/pipe", "-"}, pipe_value);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, "\"Stored\"\n");
    EXPECT_EQ(piped.err, "");
  };
  check("here");
  const json here_file = ok({"get", "here/file"});
  ASSERT_EQ(here_file.size(), 1u);
  // Base64 writes 4 characters for each 3 bytes begun: 204800 bytes make 68267 groups, hence
  // 273068 characters. This shows that the whole file was stored, not a part of it.
  EXPECT_EQ(here_file[0]["value_base64"].get<std::string>().size(), (big.size() + 2) / 3 * 4);
  {
    Served served = serve();
    check("there");
  }
  // Both keys are read back the same way, after `served` has gone out of scope, so a difference
  // could only come from how the values were stored.
  EXPECT_EQ(stored("there/file"), stored("here/file"));
  EXPECT_EQ(ok({"get", "there/pipe"})[0]["value"], ok({"get", "here/pipe"})[0]["value"]);
  EXPECT_EQ(ok({"get", "here/pipe"})[0]["value_base64"], ok({"get", "there/pipe"})[0]["value_base64"]);

  // Errors: a missing file, a value over the limit, - in the shell.
  EXPECT_EQ(fails({"put", "k", "--file", (dir_ / "none").string()}),
            "Failed to open \"" + (dir_ / "none").string() + "\": No such file or directory\n");
  // 64 << 20 is 67108864, the longest value allowed; one byte more is the smallest input that must
  // be refused.
  const Finished over = run_with({}, {"put", "k", "-"}, std::string((64 << 20) + 1, 'y'));
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_EQ(over.err, "The value from standard input is longer than 67108864 bytes, the longest a put takes\n");
  // The second line shows that the shell goes on after a refused one, and that --file works where
  // - does not.
  const Finished shell = run({"shell"}, "put k -\nput k --file " + file.string() + "\n");
  EXPECT_EQ(shell.out,
            "{\"error\":\"VALUE - (standard input) does not work in the shell, whose standard input is its "
            "commands: use --file FILE\"}\n\"Stored\"\n");
}

TEST_F(EverydayUseTest, ListTakesAKeyExpressionPagesAndACountHereAndThroughTheService) {
  // The keys are put out of order, groups after users, while the cases expect them sorted.
  for (const char* key : {"app/users/ann", "app/users/bob", "app/users/cy", "app/users/dee", "app/groups/x", "z"}) {
    ASSERT_EQ(ok({"put", key, "v", "--timestamp", "100/1"}), "Stored");
  }
  const auto keys = [](const std::string& out) {
    std::vector<std::string> found;
    for (const auto& entry : json::parse(out)) found.push_back(entry["key"]);
    return found;
  };
  using Keys = std::vector<std::string>;
  // A count above 0 selects the --count check, and the cases that leave it out get 0 and compare
  // keys. --after is exclusive: after app/users/bob the page starts at app/users/cy. --limit also
  // caps a count, so six stored keys give 2.
  const struct {
    std::vector<std::string> args;
    Keys keys;  // or, with --count, the count
    size_t count = 0;
  } cases[] = {
      {{"list", "app/users/*"}, {"app/users/ann", "app/users/bob", "app/users/cy", "app/users/dee"}},
      {{"list", "app/users/*", "--limit", "2"}, {"app/users/ann", "app/users/bob"}},
      {{"list", "app/users/*", "--limit", "2", "--after", "app/users/bob"}, {"app/users/cy", "app/users/dee"}},
      {{"list", "app/users/*", "--limit", "2", "--after", "app/users/dee"}, {}},
      {{"list", "--limit", "3"}, {"app/groups/x", "app/users/ann", "app/users/bob"}},
      {{"list", "--after", "app/users/dee"}, {"z"}},
      {{"list", "app/**", "--count"}, {}, 5},
      {{"list", "--count", "--limit", "2"}, {}, 2},
  };
  // Holds the exact output of each case, at the same index as in `cases`, so that the round
  // through the service is compared as text and not just by its keys.
  std::vector<std::string> here;
  for (const auto& c : cases) {
    const Finished f = run(c.args);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.err, "");
    if (c.count > 0) {
      EXPECT_EQ(f.out, "{\"count\":" + std::to_string(c.count) + "}\n");
    } else {
      EXPECT_EQ(keys(f.out), c.keys) << f.out;
    }
    here.push_back(f.out);
  }
  // The same commands through the service print the same.
  Served served = serve();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args.back());
    const Finished f = run(cases[i].args);
    EXPECT_EQ(f.out, here[i]);
    EXPECT_EQ(f.err, "");
  }
  EXPECT_EQ(fails({"list", "--limit", "0"}), "Invalid limit \"0\": expected a whole number of at least 1\n");

  // The HTTP form, and its refusals as 400 with the error.
  httplib::Client http("127.0.0.1", served.port);
  // The slashes are percent-encoded here and plain in the count request below; both forms have to
  // be accepted.
  const auto page = http.Get("/@list?keyexpr=app%2Fusers%2F*&limit=2&after=app%2Fusers%2Fann");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(keys(page->body), (Keys{"app/users/bob", "app/users/cy"}));
  const auto counted = http.Get("/@list?keyexpr=app/**&count");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->body, R"({"count":5})");
  // An empty body means that only the status 400 is checked, not the wording of the error.
  const std::pair<std::string, std::string> refused[] = {
      {"/@list?limit=x", R"({"error":"Invalid limit \"x\": expected a whole number of at least 1"})"},
      {"/@list?limit=1&limit=2", R"({"error":"Duplicated parameter `limit` detected."})"},
      {"/@list?keyexpr=a//b", ""},
  };
  for (const auto& [target, body] : refused) {
    SCOPED_TRACE(target);
    const auto reply = http.Get(target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    if (!body.empty()) {
      EXPECT_EQ(reply->body, body);
    }
  }
}

TEST_F(EverydayUseTest, OutputIsJsonForScriptsATableOnATerminalAndBareValuesOnRequest) {
  // The length is explicit so that the value is 8 bytes, the size the table prints. Its 0xff byte
  // cannot occur in UTF-8, which makes the table show that size instead of the text.
  const std::string binary("\xff\x00bytes\n", 8);
  // Fixed timestamps let the whole output be compared exactly. The JSON time holds seconds in its
  // upper 32 bits and a fraction in the lower: 1797765220 is 11:13:40 on that day, and 2147483649
  // of 4294967296 is the half second.
  ASSERT_EQ(ok({"put", "o/a", "one", "--timestamp", "2026-12-20T11:13:40.5Z"}), "Stored");
  ASSERT_EQ(ok({"put", "o/b", "two\nlines", "--encoding", "text/plain", "--timestamp", "2026-12-20T11:13:41Z"}),
            "Stored");
  // Goes through standard input because a command-line argument cannot carry a NUL byte.
  const Finished put_binary = run_with({}, {"put", "o/c", "-", "--timestamp", "2026-12-20T11:13:42Z"}, binary);
  ASSERT_EQ(put_binary.exit_code, 0) << put_binary.err;
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // Not a terminal: JSON as before.
      {{"get", "o/a"},
       R"([{"encoding":{"mime":"application/octet-stream","prefix":1,"suffix":""},"key":"o/a",)"
       R"("timestamp":{"id":"1","time":7721342827933728769,"utc":"2026-12-20T11:13:40.500000000Z"},"value":"one"}])"
       "\n"},
      // The bare values, each with a line end after it, bytes as stored.
      {{"get", "o/*", "--output", "value"}, "one\ntwo\nlines\n" + binary + "\n"},
      {{"get", "o/c", "-o", "value"}, binary + "\n"},
      {{"list", "o/*", "--output", "value"}, "o/a\no/b\no/c\n"},
      {{"list", "o/*", "--count", "--output", "value"}, "3\n"},
      // A table when asked for, off a terminal too.
      {{"list", "o/*", "--output", "table"},
       "KEY  TIMESTAMP                       DELETED  STORAGE\n"
       "o/a  2026-12-20T11:13:40.500000000Z           default\n"
       "o/b  2026-12-20T11:13:41.000000000Z           default\n"
       "o/c  2026-12-20T11:13:42.000000000Z           default\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Finished f = run(c.args);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    // With --output value a line end is added even to a value that already ends in one, so o/c is
    // followed by two.
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, "");
  }
  {
    Served served = serve();
    for (const auto& c : cases) {
      SCOPED_TRACE("through the service: " + c.args.back());
      EXPECT_EQ(run(c.args).out, c.out);
    }
  }
  EXPECT_EQ(fails({"get", "o/a", "--output", "yaml"}, 2),
            "--output: yaml not in {json,lines,table,value}; run with --help for the usage\n");

  // On a terminal: a table, text values with their controls shown, a value
  // that is not UTF-8 as its size.
  Terminal term(argv({"get", "o/*"}), env());
  // Waits for the exit before reading the screen, so that the whole table has arrived. The
  // terminal turns each line end into \r\n, while the newline inside o/b is shown as a backslash
  // and an n, which keeps the row on one line.
  EXPECT_EQ(term.wait_exit(), 0) << term.screen();
  EXPECT_EQ(term.screen(),
            "KEY  VALUE                 ENCODING                  TIMESTAMP\r\n"
            "o/a  one                   application/octet-stream  2026-12-20T11:13:40.500000000Z\r\n"
            "o/b  two\\nlines            text/plain                2026-12-20T11:13:41.000000000Z\r\n"
            "o/c  (8 bytes, not UTF-8)  application/octet-stream  2026-12-20T11:13:42.000000000Z\r\n");
}

TEST_F(EverydayUseTest, EnvironmentStandsForConfigAndServer) {
  const Finished configured = run_with({{"KAVEX_CONFIG", demo_}}, {"status"});
  EXPECT_EQ(configured.exit_code, 0) << configured.err;
  // Only demo.json defines a storage called "example", so its presence proves that the variable
  // was read.
  EXPECT_TRUE(json::parse(configured.out)["storages"].contains("example")) << configured.out;
  // --config wins over the variable.
  const Finished given = run_with({{"KAVEX_CONFIG", "/nonexistent.json"}}, {"--config", demo_, "status"});
  EXPECT_EQ(given.exit_code, 0) << given.err;

  // Nothing is expected to listen on port 1. The connection error shows that list went to the
  // address in the variable instead of opening the databases itself.
  const Finished sent = run_with({{"KAVEX_SERVER", "http://127.0.0.1:1"}}, {"list"});
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_EQ(sent.err, "The service at http://127.0.0.1:1 does not answer: cannot connect\n");
  // Commands --server does not apply to leave the variable alone.
  const Finished local = run_with({{"KAVEX_SERVER", "http://127.0.0.1:1"}}, {"keyexpr", "canonize", "a/**/**"});
  EXPECT_EQ(local.out, "\"a/**\"\n");
  EXPECT_EQ(local.exit_code, 0) << local.err;
  const Finished help = run({"--help"});
  EXPECT_NE(help.out.find("$KAVEX_CONFIG"), std::string::npos);
  EXPECT_NE(help.out.find("$KAVEX_SERVER"), std::string::npos);
}

}  // namespace
}  // namespace kavex::tool::testing
