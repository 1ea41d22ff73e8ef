// End-to-end tests of the one-shot commands and the shell going through a
// running `kavex-host serve`: the same output as in-process commands, the
// service file, the commands the service does not carry, a --config that
// differs from the service's storages, and the messages when the databases'
// holder cannot be reached or goes away.
#include <signal.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <httplib.h>

#include "host/interface_testing.h"
#include "tool/testing/e2e_fixture.h"
#include "tool/testing/terminal_testing.h"
#include "tool/wire/http.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

// An error's text without source locations (" at FILE:LINE.") and the final
// newline, for messages that come from different processes.
std::string message_of(const std::string& err) {
  static const std::regex kLocation(R"( at [A-Za-z0-9_./-]+\.(cc|h):[0-9]+\.)");
  std::string text = std::regex_replace(err, kLocation, "");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class ServiceClientE2eTest : public HostE2eTest {
 protected:
  std::map<std::string, std::string> env_of(const std::string& root) const {
    return {{"KBACKEND_ROCKSDB_ROOT", (dir_ / root).string()}};
  }
  Finished run_in(const std::string& root, std::vector<std::string> args, const std::string& input = "") {
    Child child(argv(std::move(args)), env_of(root));
    child.write(input);
    return child.finish();
  }
  // Starts a service on a free port in `root`, with `prefix` before the
  // command and `options` after it; returns its "HOST:PORT".
  std::string start_service(const std::string& root, std::vector<std::string> prefix = {},
                            const std::vector<std::string>& options = {}) {
    prefix.insert(prefix.end(), {"serve", "--listen", "127.0.0.1:0"});
    prefix.insert(prefix.end(), options.begin(), options.end());
    service_ = std::make_unique<Child>(argv(prefix), env_of(root));
    const auto line = service_->read_line();
    if (!line) return "";
    return json::parse(*line)["listening"];
  }
  json service_file(const std::string& root) {
    return json::parse(kavex::testing::read_file(dir_ / root / "kavex-host-serve.json"), nullptr, false);
  }

  std::unique_ptr<Child> service_;
};

// Each command, run in a process of its own, prints the same bytes and
// exits the same way whether it opens the storages itself (root "local")
// or goes through the service that holds them (root "served").
TEST_F(ServiceClientE2eTest, CommandsThroughTheServiceGiveTheSameOutput) {
  const std::string address = start_service("served");
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;

  // Deletion markers in the near future: the running service's garbage
  // collection (markers older than 5 s) leaves them alone however slow the
  // run, so both sides keep the same ones.
  const std::time_t later = std::time(nullptr) + 300;
  std::tm utc{};
  gmtime_r(&later, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ/1", &utc);
  const std::string marker_time = text;

  const std::vector<std::vector<std::string>> commands = {
      {"put", "web/a", "hello", "--timestamp", "100/2a"},
      {"put", "web/a", "older", "--timestamp", "99/2a"},
      {"put", "web/b", "{\"n\": 1}", "--encoding", "application/json", "--timestamp", "101/1"},
      {"put", "web/c", "x", "--encoding", "text/plain", "--suffix", "charset=latin1", "--timestamp", "102/1"},
      {"put", "web/d", "\xff\xfe", "--encoding", "0", "--timestamp", "103/1"},
      {"put", "web/e", "no encoding given", "--timestamp", "104/1"},
      {"put", "web/f", "suffix only", "--suffix", ";v=2", "--timestamp", "105/1"},
      {"put", "web/sp ace/%41+é", "odd characters", "--timestamp", "106/1"},
      {"get", "web/a"},
      {"get", "web/**"},
      {"get", "web/**", "--lines"},
      {"get", "web/sp ace/*"},
      {"get", "**?_anyke"},
      {"get", "nothing/here"},
      {"delete", "web/b", "--timestamp", "50/1"},
      {"delete", "web/b", "--timestamp", marker_time},
      {"get", "web/*"},
      {"list"},
      {"list", "--lines"},
      {"delete", "web/sp ace/**", "--match", "--timestamp", marker_time},
      {"delete", "nothing/**", "--match"},
      {"get", "web/**"},
      {"put", "web//x", "1"},
      {"put", "web/*", "1"},
      {"delete", "web/**"},
      {"put", "web/x", "1", "--timestamp", "12"},
      {"put", "web/x", "1", "--encoding", "99"},
      {"delete", "web/x", "--timestamp", "1/0"},
      {"get", "web/**/**"},
      // Suffixes travel byte for byte: one that is not UTF-8 is refused on
      // both sides, and the characters of a URL query keep their meaning.
      {"put", "web/g", "v", "--suffix", "\xff", "--timestamp", "107/1"},
      {"put", "web/h", "v", "--suffix", "a&b=c %41+\xc3\xa9#?", "--timestamp", "108/1"},
      {"put", "web/i", "v", "--encoding", "text/plain", "--suffix", "", "--timestamp", "109/1"},
      {"get", "web/g"},
      {"get", "web/h"},
      // Encodings: by MIME type, by code, unknown, and an empty text.
      {"put", "web/j", "v", "--encoding", "application/xml", "--timestamp", "110/1"},
      {"put", "web/k", "v", "--encoding", "20", "--suffix", ";q", "--timestamp", "111/1"},
      {"put", "web/l", "v", "--encoding", "text/nothing-known", "--timestamp", "112/1"},
      {"put", "web/l", "v", "--encoding", "", "--timestamp", "112/1"},
      // Timestamps: RFC 3339 with an offset and an ID, ill-formed ones, and
      // one that is not UTF-8 (no deletion marker in the past here: the
      // service's garbage collection could purge it before inspect).
      {"put", "web/m", "v", "--timestamp", "2026-12-20T12:13:40.5+01:00/3"},
      {"put", "web/n", "v", "--timestamp", "1970-01-01T00:00:00Z"},
      {"put", "web/o", "v", "--timestamp", "2026-13-01T00:00:00Z"},
      {"put", "web/o", "v", "--timestamp", "5/\xff"},
      {"delete", "web/m", "--timestamp", "5/xyz"},
      {"get", "web/*"},
  };
  for (const auto& command : commands) {
    std::string shown;
    for (const auto& word : command) shown += word + " ";
    SCOPED_TRACE(shown);
    const Finished local = run_in("local", command);
    const Finished served = run_in("served", command);
    EXPECT_EQ(served.exit_code, local.exit_code) << served.err;
    EXPECT_EQ(served.out, local.out);
    EXPECT_EQ(message_of(served.err), message_of(local.err));
    if (local.exit_code != 0) {
      EXPECT_NE(local.err, "");
    }
  }

  // status differs only in the root directory.
  const Finished local = run_in("local", {"status"});
  const Finished served = run_in("served", {"status"});
  ASSERT_EQ(served.exit_code, 0) << served.err;
  json served_status = json::parse(served.out);
  EXPECT_EQ(served_status["volume"]["root"], (dir_ / "served").string());
  served_status["volume"]["root"] = (dir_ / "local").string();
  EXPECT_EQ(served_status, json::parse(local.out));

  // The service holds the databases: what it was sent is in them.
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->finish().exit_code, 0);
  EXPECT_EQ(run_in("served", {"inspect"}).out, run_in("local", {"inspect"}).out);
}

TEST_F(ServiceClientE2eTest, ServiceFileNamesTheServiceUntilItEnds) {
  const std::string address = start_service("root");
  const json record = service_file("root");
  EXPECT_EQ(record, json({{"url", "http://" + address}, {"pid", service_->pid()}}));

  // --server reaches it from anywhere, whatever the local root.
  EXPECT_EQ(run_in("elsewhere", {"--server", "http://" + address, "put", "k", "v", "--timestamp", "7/1"}).out,
            "\"Stored\"\n");
  EXPECT_EQ(json::parse(ok({"get", "k"}).dump())[0]["value"], "v");

  service_->signal(SIGTERM);
  const Finished end = service_->finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "root" / "kavex-host-serve.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere" / "kavex-host-serve.json"));
  // Without the service the command opens the database itself.
  EXPECT_EQ(ok({"get", "k"})[0]["timestamp"]["time"], 7);
}

TEST_F(ServiceClientE2eTest, ServiceFileOfAKilledServiceIsIgnored) {
  start_service("root");
  const json record = service_file("root");
  service_->signal(SIGKILL);
  service_->finish();
  ASSERT_TRUE(std::filesystem::exists(dir_ / "root" / "kavex-host-serve.json"));
  EXPECT_EQ(ok({"put", "k", "v"}), "Stored");
  EXPECT_EQ(ok({"list"})[0]["key"], "k");
}

// A process that holds the databases but is no service this command can
// reach: the message names it. The holder is a service whose file is gone
// or names something else.
TEST_F(ServiceClientE2eTest, HolderThatCannotBeReachedIsNamed) {
  start_service("root");
  const auto file = dir_ / "root" / "kavex-host-serve.json";
  ASSERT_TRUE(std::filesystem::remove(file));
  const std::string db = "\"" + (dir_ / "root" / "default").string() + "\"";
  const std::string pid = std::to_string(service_->pid());

  // No service file: the lock's holder.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"put", "k", "w"}, {"get", "k"},
                                                 {"delete", "k"}, {"list"}, {"status"}}) {
    SCOPED_TRACE(command.front());
    EXPECT_EQ(message_of(fails(command)),
              "Database " + db + " is in use by another process (pid " + pid + "); stop the service that holds it first");
  }
  // A service file that names the holder, at an address where nothing
  // answers.
  std::ofstream(file) << json({{"url", "http://127.0.0.1:1"}, {"pid", service_->pid()}}).dump();
  EXPECT_EQ(message_of(fails({"list"})),
            "The service at http://127.0.0.1:1 (pid " + pid + ") does not answer: cannot connect");
  // One that names another process is not taken for the holder's.
  const json foreign = {{"url", "http://127.0.0.1:1"}, {"pid", service_->pid() + 100000}};
  std::ofstream(file) << foreign.dump();
  EXPECT_EQ(message_of(fails({"list"})).substr(0, 9 + db.size()), "Database " + db);

  // The service leaves a file that is not its own when it ends.
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->finish().exit_code, 0);
  EXPECT_EQ(service_file("root"), foreign);
}

TEST_F(ServiceClientE2eTest, ServerOptionErrors) {
  const auto records = write_file("records.jsonl", R"({"key": "a", "value": "1", "timestamp": {"time": 1, "id": "1"}})");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--server", "127.0.0.1:8000", "list"},
       "Invalid service URL \"127.0.0.1:8000\": expected http://HOST:PORT or https://HOST:PORT"},
      {{"--server", "http://127.0.0.1:1/path", "list"},
       "Invalid service URL \"http://127.0.0.1:1/path\": expected http://HOST:PORT or https://HOST:PORT"},
      {{"--server", "http://127.0.0.1:1", "get", "a"}, "The service at http://127.0.0.1:1 does not answer: cannot connect"},
      {{"--server", "http://127.0.0.1:1", "import", records.string()},
       "The service at http://127.0.0.1:1 does not answer: cannot connect"},
      {{"--server", "http://127.0.0.1:1", "export"}, "The service at http://127.0.0.1:1 does not answer: cannot connect"},
      {{"--server", "http://127.0.0.1:1", "checkpoint", (dir_ / "copy").string()},
       "The service at http://127.0.0.1:1 does not answer: cannot connect"},
      {{"--server", "http://127.0.0.1:1", "inspect"},
       "--server applies to put, delete, get, list, status, checkpoint, export, import, shell and watch only; run with --help "
       "for the usage"},
      {{"--server", "http://127.0.0.1:1", "serve"},
       "--server applies to put, delete, get, list, status, checkpoint, export, import, shell and watch only; run with --help "
       "for the usage"},
      // A bad key is refused before any request.
      {{"--server", "http://127.0.0.1:1", "put", "a//b", "x"}, "Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading and trailing slashes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Finished f = run(c.args);
    EXPECT_NE(f.exit_code, 0);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(message_of(f.err), c.message);
  }
}


// A time in the near future as TIME/ID, for deletion markers that the
// garbage collection of a running service or shell (markers older than 5 s)
// leaves alone however slow the run.
std::string marker_time() {
  const std::time_t later = std::time(nullptr) + 300;
  std::tm utc{};
  gmtime_r(&later, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ/1", &utc);
  return text;
}

// The same shell script, piped into a shell of its own (root "local") and
// into a shell that goes through the service holding its storages (root
// "served"), prints the same bytes and ends with the same exit code.
TEST_F(ServiceClientE2eTest, ShellThroughTheServiceGivesTheSameOutput) {
  start_service("served");
  const std::string marker = marker_time();
  const std::vector<std::string> lines = {
      "put web/a hello --timestamp 100/2a",
      "put web/a older --timestamp 99/2a",
      R"(put web/b "{\"n\": 1}" --encoding application/json --timestamp 101/1)",
      "put web/c x --encoding text/plain --suffix charset=latin1 --timestamp 102/1",
      R"(put web/d "\xff\xfe" --encoding 0 --timestamp 103/1)",
      R"(put "web/sp ace/%41+é" "odd characters" --timestamp 106/1)",
      "get web/a",
      "get web/**",
      "get web/** --lines",
      "get \"web/sp ace/*\"",
      "get **?_anyke",
      "get nothing/here",
      "delete web/b --timestamp 50/1",
      "delete web/b --timestamp " + marker,
      "list",
      "list --lines",
      "delete \"web/sp ace/**\" --match --timestamp " + marker,
      "delete nothing/** --match",
      "get web/**",
      "put web//x 1",
      "put web/* 1",
      "delete web/**",
      "put web/x 1 --timestamp 12",
      "put web/x 1 --encoding 99",
      "delete web/x --timestamp 1/0",
      "get web/**/**",
      "keyexpr canonize a/**/**",
      "keyexpr intersects a/* a/b",
      "datainfo encode --timestamp 5/1",
      "bogus",
      "put",
      "",
      "# a comment",
      "help",
      "exit",
      "put web/after-exit 1",
  };
  std::string script;
  for (const auto& line : lines) script += line + "\n";
  const Finished local = run_in("local", {"shell"}, script);
  const Finished served = run_in("served", {"shell"}, script);
  EXPECT_EQ(local.exit_code, 1);  // some lines fail
  EXPECT_EQ(served.exit_code, local.exit_code) << served.err;
  // Line by line, for a readable failure.
  std::istringstream local_out(local.out), served_out(served.out);
  std::string local_line, served_line;
  size_t count = 0;
  while (std::getline(local_out, local_line)) {
    ++count;
    ASSERT_TRUE(std::getline(served_out, served_line)) << "output line " << count << " missing: " << local_line;
    EXPECT_EQ(served_line, local_line) << "output line " << count;
  }
  EXPECT_FALSE(std::getline(served_out, served_line)) << "extra output: " << served_line;
  EXPECT_GT(count, 30u);
  EXPECT_EQ(served.err, "");

  // status differs only in the root directory.
  const Finished local_status = run_in("local", {"shell"}, "status\n");
  const Finished served_status = run_in("served", {"shell"}, "status\n");
  ASSERT_EQ(served_status.exit_code, 0) << served_status.out;
  json status = json::parse(served_status.out);
  EXPECT_EQ(status["volume"]["root"], (dir_ / "served").string());
  status["volume"]["root"] = (dir_ / "local").string();
  EXPECT_EQ(status, json::parse(local_status.out));

  // What the shell sent is in the service's databases.
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->finish().exit_code, 0);
  const Finished served_records = run_in("served", {"inspect"});
  EXPECT_EQ(served_records.exit_code, 0) << served_records.err;
  EXPECT_EQ(served_records.out, run_in("local", {"inspect"}).out);
}

// The commands on the storages that the service does not carry answer an
// error naming it, in the shell (which goes on) and as one-shot commands.
TEST_F(ServiceClientE2eTest, CommandsTheServiceDoesNotCarryNameIt) {
  const std::string address = start_service("root");
  const std::string url = "http://" + address;
  const std::string pid = std::to_string(service_->pid());
  const std::string db = "\"" + (dir_ / "root" / "default").string() + "\"";
  auto held = [&](const std::string& command) {
    return command + " does not go through the service at " + url + " (pid " + pid +
           "), which holds the database " + db + ": stop that service to run " + command;
  };
  const struct {
    std::string line, command;
  } cases[] = {
      {"inspect", "inspect"},
      {"compact", "compact"},
  };
  std::string script = "put k v --timestamp 7/1\n";
  for (const auto& c : cases) script += c.line + "\n";
  script += "get k\n";
  const Finished shell = run_in("root", {"shell"}, script);
  EXPECT_EQ(shell.exit_code, 1);
  std::istringstream answers(shell.out);
  std::string answer;
  std::getline(answers, answer);
  EXPECT_EQ(answer, "\"Stored\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(std::getline(answers, answer));
    EXPECT_EQ(json::parse(answer), json({{"error", held(c.command)}}));
  }
  ASSERT_TRUE(std::getline(answers, answer));  // the session went on
  EXPECT_EQ(json::parse(answer)[0]["value"], "v");
  EXPECT_FALSE(std::getline(answers, answer)) << answer;

  // The same commands, one-shot.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream words(c.line);
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    const Finished f = run_in("root", args);
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(message_of(f.err), held(c.command));
  }

  // A shell sent to a service by --server refuses them too.
  const Finished elsewhere = run_in("elsewhere", {"--server", url, "shell"}, "compact\nget k\n");
  EXPECT_EQ(elsewhere.exit_code, 1);
  std::istringstream out(elsewhere.out);
  std::string first, second;
  std::getline(out, first);
  std::getline(out, second);
  EXPECT_EQ(json::parse(first)["error"],
            "compact does not go through a service: run it without --server once the service at " + url +
                " is stopped");
  EXPECT_EQ(json::parse(second)[0]["value"], "v");
}

// import through the service stores what a local import stores, counts the
// same and warns about the same lines; records span several batches.
TEST_F(ServiceClientE2eTest, ImportThroughTheServiceCountsAsLocally) {
  std::string records;
  constexpr int kRecords = 1200;
  for (int i = 0; i < kRecords; ++i) {
    json record = {{"key", "i/" + std::to_string(i)},
                   {"value_base64", i % 7 == 0 ? "/w==" : "dmFsdWU="},
                   {"timestamp", {{"time", 1000 + i}, {"id", i % 3 == 0 ? "2a" : "1"}}}};
    if (i % 5 == 0) record["encoding"] = {{"prefix", 5}, {"suffix", ";v=" + std::to_string(i)}};
    records += record.dump() + "\n";
  }
  // A stale record, blank and broken lines, a key with an empty chunk, a
  // record the storages refuse (a time in 2100, too far ahead), and a last
  // line without its newline.
  records += R"({"key": "i/1", "value": "older", "timestamp": {"time": 5, "id": "1"}})" "\n\n";
  records += "not json\n";
  records += R"({"key": "i//x", "value": "x", "timestamp": {"time": 5, "id": "1"}})" "\n";
  records += R"({"key": "i/y", "value": "x"})" "\n";
  records += R"({"key": "i/z", "value": "x", "timestamp": {"time": 17620000000000000000, "id": "1"}})" "\n";
  records += R"({"key": "i/last", "value": "x", "timestamp": {"time": 6, "id": "1"}})";
  const auto file = write_file("records.jsonl", records);
  // The warnings without the logger's time.
  auto warnings = [](const std::string& err) {
    static const std::regex kTime(R"(^\[[^\]]*\] )", std::regex::multiline);
    static const std::regex kClock(R"(is [0-9]+ s ahead of the host clock \([^)]*\))");
    return std::regex_replace(std::regex_replace(err, kTime, ""), kClock, "is ahead of the host clock");
  };

  start_service("served");
  const Finished local = run_in("local", {"import", file.string()});
  const Finished served = run_in("served", {"import", file.string()});
  EXPECT_EQ(local.out, "{\"failed\":4,\"stale\":1,\"stored\":1201}\n");
  EXPECT_EQ(local.exit_code, 1);
  EXPECT_EQ(served.out, local.out);
  EXPECT_EQ(served.exit_code, local.exit_code);
  EXPECT_EQ(warnings(served.err), warnings(local.err));
  EXPECT_NE(warnings(local.err).find(":1203: Invalid JSON"), std::string::npos) << local.err;
  EXPECT_NE(warnings(local.err).find(":1206: "), std::string::npos) << local.err;

  // The export through the service, to standard output and to a file, has
  // the bytes of the local one.
  const Finished local_export = run_in("local", {"export"});
  const Finished served_export = run_in("served", {"export"});
  EXPECT_EQ(served_export.exit_code, 0) << served_export.err;
  EXPECT_EQ(std::count(local_export.out.begin(), local_export.out.end(), '\n'), 1201);
  EXPECT_EQ(served_export.out, local_export.out);
  const Finished to_file = run_in("served", {"export", (dir_ / "served.jsonl").string()});
  EXPECT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(json::parse(to_file.out), json({{"exported", 1201}, {"file", (dir_ / "served.jsonl").string()}}));
  EXPECT_EQ(kavex::testing::read_file(dir_ / "served.jsonl"), local_export.out);

  // Again, in a shell through the service and in one of its own (a record
  // with the stored timestamp is stored again).
  const Finished local_again = run_in("local", {"shell"}, "import " + file.string() + "\n");
  const Finished again = run_in("served", {"shell"}, "import " + file.string() + "\n");
  EXPECT_EQ(local_again.out, local.out);
  EXPECT_EQ(again.out, local_again.out);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(warnings(again.err), warnings(local_again.err));

  service_->signal(SIGTERM);
  EXPECT_EQ(service_->finish().exit_code, 0);
  const Finished served_records = run_in("served", {"inspect"});
  EXPECT_EQ(served_records.exit_code, 0) << served_records.err;
  EXPECT_EQ(served_records.out, run_in("local", {"inspect"}).out);
  EXPECT_EQ(run_in("served", {"export"}).out, run_in("local", {"export"}).out);
}

// A service that keeps an idle connection for ten minutes: the import's
// connections, batch after batch, are served at once instead of waiting for
// the ones before to time out (a hang would end the test at its time limit).
TEST_F(ServiceClientE2eTest, ImportThroughAServiceThatKeepsIdleConnections) {
  std::string records;
  for (int i = 0; i < 1100; ++i) {
    records += json({{"key", "n/" + std::to_string(i)}, {"value", "v"}, {"timestamp", {{"time", 5}, {"id", "1"}}}})
                   .dump() +
               "\n";
  }
  const auto file = write_file("records.jsonl", records);
  ASSERT_NE(start_service("root", {}, {"--idle-timeout-ms", "600000"}), "");
  const Finished imported = run_in("root", {"import", file.string()});
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out, "{\"failed\":0,\"stale\":0,\"stored\":1100}\n");
}

// A service with a small body limit takes an import piece by piece, each
// small enough; a single line longer than the limit fails alone, with the
// service's error, and the lines after it are stored.
TEST_F(ServiceClientE2eTest, ImportThroughAServiceWithASmallBodyLimit) {
  std::string records;
  for (int i = 0; i < 300; ++i) {
    records += json({{"key", "n/" + std::to_string(i)}, {"value", "v"}, {"timestamp", {{"time", 5}, {"id", "1"}}}})
                   .dump() +
               "\n";
    if (i == 100) {
      records += json({{"key", "long"}, {"value", std::string(5000, 'x')}, {"timestamp", {{"time", 5}, {"id", "1"}}}})
                     .dump() +
                 "\n";
    }
  }
  const auto file = write_file("records.jsonl", records);
  start_service("root", {}, {"--max-body-bytes", "4096"});
  const Finished imported = run_in("root", {"import", file.string()});
  EXPECT_EQ(imported.exit_code, 1);
  EXPECT_EQ(imported.out, "{\"failed\":1,\"stale\":0,\"stored\":300}\n");
  EXPECT_NE(imported.err.find("records.jsonl:102: "), std::string::npos) << imported.err;
  EXPECT_EQ(std::count(imported.err.begin(), imported.err.end(), '\n'), 1) << imported.err;
  const Finished exported = run_in("root", {"export"});
  EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), 300);
}

// The longest key the tool takes, of two-byte characters (each sent as two
// %XX), is stored and found alike in this process and through the service,
// either way round; one byte more is refused alike.
TEST_F(ServiceClientE2eTest, TheLongestKeyIsReachableBothWays) {
  std::string longest;
  while (longest.size() < (2 << 10)) longest += "\xC3\xA9";  // é
  const std::string stored_here = "a/" + longest.substr(2);
  const std::string stored_there = "b/" + longest.substr(2);
  ASSERT_EQ(stored_here.size(), size_t{2} << 10);
  const std::string too_long_key = "c/" + longest;  // two bytes over
  const std::string refused =
      "Invalid Key Expr of 2050 bytes: key expressions are at most 2048 bytes long";

  ASSERT_EQ(run_in("root", {"put", stored_here, "here"}).exit_code, 0);
  start_service("root");
  EXPECT_EQ(run_in("root", {"put", stored_there, "there"}).out, "\"Stored\"\n");
  for (const auto& [key, value] : {std::pair{stored_here, "here"}, std::pair{stored_there, "there"}}) {
    const Finished got = run_in("root", {"get", key});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    const json replies = json::parse(got.out);
    ASSERT_EQ(replies.size(), 1u) << got.out;
    EXPECT_EQ(replies[0]["key"], key);
    EXPECT_EQ(replies[0]["value"], value);
  }
  const Finished served_refusal = run_in("root", {"put", too_long_key, "x"});
  EXPECT_EQ(served_refusal.exit_code, 1);
  EXPECT_EQ(message_of(served_refusal.err), refused);
  // The service itself answers a request for either, the longest key's
  // target three times its length, and refuses the longer key with 400, not
  // 414 (a client that does not check first).
  const int port = std::stoi(service_file("root")["url"].get<std::string>().substr(std::string("http://127.0.0.1:").size()));
  httplib::Client client("127.0.0.1", port);
  client.set_url_encode(false);
  const auto found = client.Get(http::key_path(stored_here));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(json::parse(found->body)[0]["value"], "here");
  const auto put = client.Put(http::key_path(too_long_key), "x", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 400);
  EXPECT_EQ(json::parse(put->body)["error"], refused);

  service_->signal(SIGTERM);
  ASSERT_EQ(service_->finish().exit_code, 0);
  EXPECT_EQ(json::parse(run_in("root", {"get", stored_there}).out)[0]["value"], "there");
  const Finished local_refusal = run_in("root", {"put", too_long_key, "x"});
  EXPECT_EQ(local_refusal.exit_code, 1);
  EXPECT_EQ(message_of(local_refusal.err), refused);
  EXPECT_EQ(run_in("root", {"list"}).out.find("\"c/"), std::string::npos);
}

// checkpoint through the service copies each storage while it runs: the
// copy holds what was stored before it and opens read-only, the service
// goes on taking writes, and a directory refused gets the exit code and
// message of a local checkpoint.
TEST_F(ServiceClientE2eTest, CheckpointThroughTheServiceAsLocally) {
  ASSERT_EQ(run_in("local", {"put", "c/1", "kept", "--timestamp", "5/1"}).exit_code, 0);
  start_service("served");
  ASSERT_EQ(run_in("served", {"put", "c/1", "kept", "--timestamp", "5/1"}).exit_code, 0);
  std::filesystem::create_directories(dir_ / "full");
  write_file("full/note", "x");
  std::filesystem::create_directories(dir_ / "empty");
  struct Case {
    std::string name;
    std::filesystem::path target;
    int exit_code;
    std::string err;  // the message, without the local one's source location; empty: a success
  };
  const Case cases[] = {
      {"a new directory, parents made", dir_ / "new/deep", 0, ""},
      {"an empty directory", dir_ / "empty", 0, ""},
      {"a directory with a file in it", dir_ / "full",
       1, "The checkpoint directory \"" + (dir_ / "full").string() +
              "\" exists and is not empty; give a new or empty directory"},
      {"a file", dir_ / "full/note", 1, "\"" + (dir_ / "full/note").string() + "\" is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string root : {"local", "served"}) {
      SCOPED_TRACE(root);
      const auto target = c.exit_code == 0 ? c.target / root : c.target;
      if (c.exit_code == 0 && c.target == dir_ / "empty") std::filesystem::create_directories(target);
      const Finished f = run_in(root, {"checkpoint", target.string()});
      EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
      EXPECT_EQ(message_of(f.err), c.err);
      if (c.exit_code != 0) {
        EXPECT_EQ(f.out, "");
        continue;
      }
      EXPECT_EQ(json::parse(f.out),
                json({{"checkpoint", target.string()}, {"storages", {{"default", (target / "default").string()}}}}));
      // The copy opens read-only (no log to replay) and holds the value.
      const auto config = write_file("ro.json", R"({"storages": {"ro": {"key_expr": "**",
          "volume": {"id": "rocksdb", "dir": ")" + (target / "default").string() + R"(", "read_only": true}}}})");
      const Finished read = run_in("elsewhere", {"--config", config.string(), "get", "c/1"});
      EXPECT_EQ(read.exit_code, 0) << read.err;
      EXPECT_EQ(json::parse(read.out)[0]["value"], "kept");
    }
  }
  // The service runs on: a write after the checkpoint is taken and is not in
  // the copy.
  EXPECT_EQ(run_in("served", {"put", "c/2", "later"}).out, "\"Stored\"\n");
  const auto config = write_file(
      "ro.json", R"({"storages": {"ro": {"key_expr": "**", "volume": {"id": "rocksdb", "dir": ")" +
                     (dir_ / "new/deep/served/default").string() + R"(", "read_only": true}}}})");
  EXPECT_EQ(run_in("elsewhere", {"--config", config.string(), "list"}).out.find("c/2"), std::string::npos);
  // In a shell through the service too, which goes on after a refusal.
  const Finished shell = run_in("served", {"shell"},
                                "checkpoint " + (dir_ / "full").string() + "\ncheckpoint " +
                                    (dir_ / "shell").string() + "\n");
  EXPECT_EQ(shell.exit_code, 1);
  std::istringstream answers(shell.out);
  std::string refused, made;
  std::getline(answers, refused);
  std::getline(answers, made);
  EXPECT_EQ(json::parse(refused)["error"], cases[2].err);
  EXPECT_EQ(json::parse(made)["storages"]["default"], (dir_ / "shell/default").string());
}

// A --config whose storages differ from the running service's: the
// commands go to the service, and a warning on standard error names both.
TEST_F(ServiceClientE2eTest, ConfigThatDiffersFromTheServiceIsReported) {
  const auto served_config = write_file("served.json", R"({"storages": {
      "web": {"key_expr": "web/**", "volume": {"id": "rocksdb", "dir": "web", "create_db": true}},
      "app": {"key_expr": "app/**", "strip_prefix": "app", "volume": {"id": "rocksdb", "dir": "app", "create_db": true}}}})");
  const auto other_config = write_file("other.json", R"({"storages": {
      "web": {"key_expr": "web/**", "volume": {"id": "rocksdb", "dir": "web", "create_db": true}},
      "app": {"key_expr": "app/x/**", "strip_prefix": "app", "volume": {"id": "rocksdb", "dir": "app", "create_db": true}},
      "logs": {"key_expr": "logs/**", "volume": {"id": "rocksdb", "dir": "logs", "create_db": true}}}})");
  const auto fewer_config = write_file("fewer.json", R"({"storages": {
      "web": {"key_expr": "web/**", "volume": {"id": "rocksdb", "dir": "web", "create_db": true}}}})");
  const std::string address = start_service("root", {"--config", served_config.string()});
  const std::string who = "the service at http://" + address + " (pid " + std::to_string(service_->pid()) + ")";
  auto warning = [&](const std::filesystem::path& config, const std::string& differences) {
    return "--config \"" + config.string() + "\" does not match the storages of " + who +
           ", which runs the commands: " + differences;
  };
  // The tool's warning line, without the logger's time and level.
  auto warning_of = [](const std::string& err) {
    const std::string level = "[kavex_host] [warning] ";
    const auto at = err.find(level);
    if (at == std::string::npos) return std::string();
    return err.substr(at + level.size(), err.find('\n', at) - at - level.size());
  };
  const std::string other_differences =
      "storage \"app\": key_expr \"app/x/**\" in --config, \"app/**\" in the service; storage \"logs\" only in "
      "--config";

  ASSERT_EQ(run_in("root", {"--config", served_config.string(), "put", "web/a", "1", "--timestamp", "9/1"}).out,
            "\"Stored\"\n");
  const struct {
    std::vector<std::string> args;
    std::string input, warning;
  } cases[] = {
      {{"--config", served_config.string(), "get", "web/a"}, "", ""},
      {{"--config", other_config.string(), "get", "web/a"}, "", warning(other_config, other_differences)},
      {{"--config", fewer_config.string(), "get", "web/a"}, "",
       warning(fewer_config, "storage \"app\" only in the service")},
      {{"--config", other_config.string(), "shell"}, "get web/a\nget web/a\n", warning(other_config, other_differences)},
      // Without --config nothing is compared.
      {{"--server", "http://" + address, "get", "web/a"}, "", ""},
  };
  const std::string reply = run_in("root", {"--config", served_config.string(), "get", "web/a"}).out;
  ASSERT_NE(reply.find("\"value\":\"1\""), std::string::npos) << reply;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const Finished f = run_in("root", c.args, c.input);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    // The output is the service's, the warning comes once.
    EXPECT_EQ(f.out, c.input.empty() ? reply : reply + reply);
    EXPECT_EQ(warning_of(f.err), c.warning) << f.err;
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), c.warning.empty() ? 0 : 1) << f.err;
  }
}

// A service that ends while a shell talks to it: each line that needs it
// answers a clear error at once, the others still run, and the shell exits 1.
TEST_F(ServiceClientE2eTest, ServiceThatGoesAwayMidSessionIsAClearError) {
  const std::string address = start_service("root");
  const std::string pid = std::to_string(service_->pid());
  Child shell(argv({"shell"}), env_of("root"));
  shell.write("put k v\n");
  EXPECT_EQ(shell.read_line(), "\"Stored\"");
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->finish().exit_code, 0);

  const std::string gone = "The service at http://" + address + " (pid " + pid + ") does not answer: cannot connect";
  for (const char* line : {"get k\n", "list\n", "put k w\n", "status\n"}) {
    SCOPED_TRACE(line);
    shell.write(line);
    const auto answer = shell.read_line();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json::parse(*answer), json({{"error", gone}}));
  }
  shell.write("keyexpr canonize a/**/**\n");
  EXPECT_EQ(shell.read_line(), "\"a/**\"");
  const Finished end = shell.finish();
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_EQ(end.out, "");
  // The databases are free again, and hold what the service stored.
  EXPECT_EQ(ok({"get", "k"})[0]["value"], "v");
}

// On a terminal the shell says which service it talks to before its first
// prompt, and edits and answers lines as a shell of its own does.
TEST_F(ServiceClientE2eTest, ShellOnATerminalNamesTheService) {
  const std::string address = start_service("root");
  auto environment = env_of("root");
  environment["KAVEX_HOME"] = (dir_ / "home").string();
  Terminal term(argv({"shell"}), environment);
  ASSERT_TRUE(term.wait_for("kavex-host shell through the service at http://" + address + " (pid " +
                            std::to_string(service_->pid()) + "): `help` lists the commands, `exit` or Ctrl-D ends"))
      << term.screen();
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  term.type("put t/a one\r");
  ASSERT_TRUE(term.wait_for("\"Stored\"")) << term.screen();
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  term.type("get t/x\x7f" "a\r");
  ASSERT_TRUE(term.wait_for("KEY  VALUE  ENCODING")) << term.screen();  // a table, for a person
  ASSERT_TRUE(term.wait_for("t/a  one    application/octet-stream")) << term.screen();
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  term.type("get t/a --output json\r");
  ASSERT_TRUE(term.wait_for("[\r\n  {")) << term.screen();  // an element per line
  ASSERT_TRUE(term.wait_for("\"value\":\"one\"}\r\n]")) << term.screen();
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  term.type("compact\r");
  ASSERT_TRUE(term.wait_for("compact does not go through the service at http://" + address)) << term.screen();
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  term.type("exit\r");
  EXPECT_EQ(term.wait_exit(), 1) << term.screen();  // a line failed
}

// --server sends the shell's commands to a service from anywhere; one that
// does not answer fails each such line.
TEST_F(ServiceClientE2eTest, ShellWithServerOption) {
  const std::string address = start_service("root");
  const Finished sent = run_in("elsewhere", {"--server", "http://" + address, "shell"},
                               "put k v --timestamp 7/1\nget k --lines\n");
  EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  const Finished got = run_in("root", {"shell"}, "get k --lines\n");
  EXPECT_EQ(got.exit_code, 0) << got.out;
  EXPECT_EQ(sent.out, "\"Stored\"\n" + got.out);
  EXPECT_EQ(json::parse(got.out)["value"], "v");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere" / "default"));

  const Finished nobody =
      run_in("elsewhere", {"--server", "http://127.0.0.1:1", "shell"}, "list\nkeyexpr canonize a\n");
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_EQ(nobody.out,
            "{\"error\":\"The service at http://127.0.0.1:1 does not answer: cannot connect\"}\n\"a\"\n");
}

}  // namespace
}  // namespace kavex::tool::testing
