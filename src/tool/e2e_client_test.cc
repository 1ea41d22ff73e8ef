// End-to-end tests of the one-shot commands going through a running
// `kavex-host serve`: the same output as in-process commands, the service
// file, and the messages when the databases' holder cannot be reached.
#include <signal.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "host/interface_testing.h"
#include "tool/e2e_fixture.h"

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
  Finished run_in(const std::string& root, std::vector<std::string> args) {
    Child child(argv(std::move(args)), env_of(root));
    return child.finish();
  }
  // Starts a service on a free port in `root`; returns its "HOST:PORT".
  std::string start_service(const std::string& root, std::vector<std::string> prefix = {}) {
    prefix.insert(prefix.end(), {"serve", "--listen", "127.0.0.1:0"});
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
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--server", "127.0.0.1:8000", "list"}, "Invalid service URL \"127.0.0.1:8000\": expected http://HOST:PORT"},
      {{"--server", "http://127.0.0.1:1/path", "list"},
       "Invalid service URL \"http://127.0.0.1:1/path\": expected http://HOST:PORT"},
      {{"--server", "http://127.0.0.1:1", "get", "a"}, "The service at http://127.0.0.1:1 does not answer: cannot connect"},
      {{"--server", "http://127.0.0.1:1", "inspect"},
       "--server applies to put, delete, get, list and status only; run with --help for the usage"},
      {{"--server", "http://127.0.0.1:1", "serve"},
       "--server applies to put, delete, get, list and status only; run with --help for the usage"},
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

}  // namespace
}  // namespace kavex::tool::testing
