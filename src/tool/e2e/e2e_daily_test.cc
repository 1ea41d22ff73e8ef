// End-to-end tests of daily use: a command finds the running service that
// holds the databases rather than opening others beside it (the installed
// service of the package, found under KAVEX_SYSTEM_ROOT; the service on the
// root the environment names), says which databases it uses when the
// installed service is not running, and a second `serve` on a root names the
// one that holds it; the completion scripts of bash and zsh and the shell's
// Tab offer the grammar's words (and the shell the stored keys).
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tool/testing/e2e_fixture.h"
#include "tool/testing/raw_http_testing.h"
#include "tool/testing/terminal_testing.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

class DailyUseE2eTest : public HostE2eTest {
 protected:
  // The package's files under system/ (standing for /), the user's home in
  // home/.
  std::filesystem::path system() const { return dir_ / "system"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path installed_root() const { return system() / "var/lib/kavex-host"; }

  // kavex-host run by a user who chose no databases: no KBACKEND_ROCKSDB_ROOT
  // nor KAVEX_HOME.
  Finished run_as_user(std::vector<std::string> args) {
    Child child(argv(std::move(args)), {{"HOME", home().string()}, {"KAVEX_SYSTEM_ROOT", system().string()}},
                {"KBACKEND_ROCKSDB_ROOT", "KAVEX_HOME"});
    return child.finish();
  }

  // Writes a configuration of one storage on ** in database `dir`.
  std::filesystem::path write_config(const std::filesystem::path& path, const std::string& dir) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << R"({"storages": {"s": {"key_expr": "**", "volume": {"id": "rocksdb", "dir": ")" << dir
                        << R"(", "create_db": true}}}})";
    return path;
  }

  // `f` exited with `exit_code`, printed `out` (when not empty) and on
  // standard error nothing, or a text containing `err_contains`.
  static void expect_answer(const Finished& f, int exit_code, const std::string& out,
                            const std::string& err_contains) {
    EXPECT_EQ(f.exit_code, exit_code) << f.err;
    if (!out.empty()) {
      EXPECT_EQ(f.out, out);
    }
    if (err_contains.empty()) {
      EXPECT_EQ(f.err, "");
    } else {
      EXPECT_NE(f.err.find(err_contains), std::string::npos) << f.err;
    }
  }

  // `serve` with `config` on `root`; sets url to http://127.0.0.1:PORT.
  std::unique_ptr<Child> start_serve(const std::filesystem::path& config, const std::filesystem::path& root,
                                     std::string& url) {
    auto child = std::make_unique<Child>(argv({"--config", config.string(), "serve", "--listen", "127.0.0.1:0"}),
                                         std::map<std::string, std::string>{{"KBACKEND_ROCKSDB_ROOT", root.string()}});
    const auto listening = child->read_line();
    if (!listening) {
      ADD_FAILURE() << "serve did not start: " << child->finish().err;
      return child;
    }
    url = "http://" + json::parse(*listening)["listening"].get<std::string>();
    return child;
  }
};

// Root types `kavex-host put` with the package installed: the command goes
// to the installed service when it runs, and says which databases it uses
// when it does not.
TEST_F(DailyUseE2eTest, CommandsFindTheInstalledServiceOrNameTheDatabasesTheyUse) {
  struct Case {
    std::string name;
    bool installed;
    bool running;
    std::vector<std::string> args;
    int exit_code;
    std::string out;           // exact, when not empty
    std::string err_contains;  // "" : standard error is empty
    bool stored_in_service;    // the service answers k afterwards
  };
  const std::string private_root = (dir_ / "home/.kavex/kbackend_rocksdb").string();
  const std::vector<Case> cases = {
      {"put goes to the running service", true, true, {"put", "k", "v"}, 0, "\"Stored\"\n", "", true},
      {"inspect names the running service", true, true, {"inspect"}, 1, "",
       "inspect does not go through the service at http://127.0.0.1:", false},
      {"installed and stopped: the databases used are named", true, false, {"list"}, 0, "[]\n",
       "The installed kavex-host service (\"" + (system() / "etc/kavex-host/config.json").string() +
           "\") is not running; this command uses the databases under \"" + private_root + "\"",
       false},
      {"not installed: nothing to say", false, false, {"list"}, 0, "[]\n", "", false},
      {"a command on no storage looks for no service", true, false, {"keyexpr", "validate", "a/b"}, 0, "", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(system());
    std::filesystem::remove_all(home());
    std::filesystem::create_directories(home());
    std::unique_ptr<Child> service;
    std::string url;
    if (c.installed) {
      const auto config = write_config(system() / "etc/kavex-host/config.json", "default");
      std::filesystem::create_directories(installed_root());
      if (c.running) service = start_serve(config, installed_root(), url);
    }
    const Finished f = run_as_user(c.args);
    expect_answer(f, c.exit_code, c.out, c.err_contains);
    if (c.running && c.exit_code != 0) {
      EXPECT_NE(f.err.find(url + " (pid " + std::to_string(service->pid()) + ")"), std::string::npos) << f.err;
    }
    if (c.stored_in_service) {
      const Finished got = run({"--server", url, "get", "k"});
      EXPECT_EQ(json::parse(got.out)[0]["value"], "v") << got.err;
    }
    // Never a database of the user's own while the service runs.
    if (c.running) {
      EXPECT_FALSE(std::filesystem::exists(private_root)) << private_root;
    }
  }
}

// KBACKEND_ROCKSDB_ROOT names the root of a running service: without
// --config a command goes to it rather than creating the default storage's
// database beside it; a --config of other databases is the user's choice;
// a second serve on the root is refused, naming the holder.
TEST_F(DailyUseE2eTest, TheRootOfARunningServiceGetsNoSecondDatabaseOrService) {
  const auto root = dir_ / "root";  // env()'s root
  std::string url;
  const auto service = start_serve(write_config(dir_ / "service.json", "served"), root, url);
  const std::string holder = url + " (pid " + std::to_string(service->pid()) + ")";
  const auto own = write_config(dir_ / "own.json", "own");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_contains;
  };
  const std::vector<Case> cases = {
      {"put without --config goes to the service", {"put", "k", "v"}, 0, "\"Stored\"\n", ""},
      {"get without --config asks the service", {"get", "k", "--lines"}, 0, "", ""},
      {"a second serve names the first", {"serve", "--listen", "127.0.0.1:0"}, 1, "",
       "is served by the service at " + holder + ", which holds the database \"" + (root / "served").string() +
           "\""},
      {"a --config of other databases opens them", {"--config", own.string(), "put", "mine", "1"}, 0,
       "\"Stored\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bounded: a serve that starts instead of refusing is stopped.
    Child child(argv(c.args), env());
    if (c.args.front() == "serve" && child.read_line()) {
      ADD_FAILURE() << "a second serve started";
      child.signal(SIGTERM);
    }
    const Finished f = child.finish();
    expect_answer(f, c.exit_code, c.out, c.err_contains);
  }
  EXPECT_FALSE(std::filesystem::exists(root / "default"));
  EXPECT_TRUE(std::filesystem::exists(root / "own"));
  EXPECT_EQ(json::parse(run({"--server", url, "get", "k"}).out)[0]["value"], "v");
}

// A serve whose database a shell holds names the shell's pid, not RocksDB's
// lock error.
TEST_F(DailyUseE2eTest, ServeNamesTheProcessThatHoldsItsDatabase) {
  Child shell(argv({"shell"}), env());
  shell.write("status\n");
  ASSERT_TRUE(shell.read_line());  // the storages are open
  const std::string err = fails({"serve", "--listen", "127.0.0.1:0"});
  EXPECT_NE(err.find("is in use by another process (pid " + std::to_string(shell.pid()) + ")"), std::string::npos)
      << err;
}

// The scripts of `kavex-host completion bash|zsh` parse, and each offers
// the words the grammar allows at the cursor: run in the shell with the
// words of a command line, as the shell's completion calls them (zsh's
// completion builtins stubbed: compadd prints what matches the typed word,
// _files prints "<files>").
TEST_F(DailyUseE2eTest, CompletionScriptsOfferTheGrammarsWords) {
  struct Case {
    std::vector<std::string> words;  // after the program name; the last is the one typed
    std::string offered;             // one per line; "" with files
    bool files;                      // file names (bash: its default, nothing offered)
  };
  const std::vector<Case> cases = {
      {{"p"}, "put\n", false},
      {{"c"}, "compact\ncheckpoint\ncompletion\n", false},
      {{"--config", "f.json", "s"}, "shell\nserve\nstatus\n", false},
      {{"--config", ""}, "", true},
      {{"--ver"}, "--verbose\n--version\n", false},
      {{"keyexpr", "j"}, "join\n", false},
      {{"put", "k", "v", "--en"}, "--encoding\n", false},
      {{"delete", "k", "--"}, "--help\n--timestamp\n--match\n", false},
      {{"put", "--timestamp", ""}, "", true},
      {{"serve", "--li"}, "--listen\n", false},
      {{"get", "k", "--output", ""}, "json\nlines\ntable\nvalue\n", false},
      {{"list", "-o", "l"}, "lines\n", false},
      {{"datainfo", "encode", "--d"}, "--deleted\n", false},
      {{"import", ""}, "", true},
      {{"completion", "--"}, "--help\n", false},
  };
  struct Shell {
    std::string name, program, driver, files;
  };
  const std::vector<Shell> shells = {
      {"bash", "/bin/bash",
       R"(source "$0"; COMP_WORDS=(kavex-host "$@"); COMP_CWORD=$#; _kavex_host; )"
       R"([ ${#COMPREPLY[@]} -gt 0 ] && printf '%s\n' "${COMPREPLY[@]}")",
       ""},
      {"zsh", "/usr/bin/zsh",
       R"(compdef() { :; }; _files() { print '<files>'; }; )"
       R"(compadd() { [[ $1 == -- ]] && shift; local w; for w in "$@"; do )"
       R"([[ $w == "${words[CURRENT]}"* ]] && print -r -- "$w"; done; }; )"
       R"(source "$0"; words=(kavex-host "$@"); CURRENT=$(($# + 1)); _kavex_host)",
       "<files>\n"},
  };
  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.name);
    if (::access(shell.program.c_str(), X_OK) != 0) {
      ADD_FAILURE() << shell.program << " is missing (scripts/setup.sh installs it)";
      continue;
    }
    const Finished script = run({"completion", shell.name});
    ASSERT_EQ(script.exit_code, 0) << script.err;
    const auto file = write_file("completion." + shell.name, script.out);
    Child check({shell.program, "-n", file.string()}, {});
    const Finished parsed = check.finish();
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
    for (const Case& c : cases) {
      std::string shown;
      for (const auto& word : c.words) shown += "[" + word + "] ";
      SCOPED_TRACE(shown);
      std::vector<std::string> args = {shell.program, "-f", "-c", shell.driver, file.string()};
      if (shell.name == "bash") args.erase(args.begin() + 1);  // bash has no -f
      args.insert(args.end(), c.words.begin(), c.words.end());
      Child child(args, {});
      const Finished f = child.finish();
      EXPECT_EQ(f.err, "");
      EXPECT_EQ(f.out, c.files ? shell.files : c.offered);
    }
  }
}

// Tab in the shell on a terminal completes a command, an option and a
// stored key.
TEST_F(DailyUseE2eTest, ShellTabCompletesCommandsOptionsAndStoredKeys) {
  auto environment = env();
  environment["KAVEX_HOME"] = (dir_ / "home").string();
  Terminal term(argv({"shell"}), environment);
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  term.type("put t/alpha one\r");
  ASSERT_TRUE(term.wait_for("\"Stored\"")) << term.screen();
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  // "ge" + Tab is "get ", "t/al" + Tab the stored key, "--outp" + Tab the
  // option.
  term.type("ge\tt/al\t--outp\tlines\r");
  ASSERT_TRUE(term.wait_for("\"value\":\"one\"")) << term.screen();
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  term.type("delete --ma\tt/alp\t\r");
  ASSERT_TRUE(term.wait_for("\"deleted\": 1")) << term.screen();
  ASSERT_TRUE(term.wait_for("kavex> ")) << term.screen();
  term.type("exit\r");
  EXPECT_EQ(term.wait_exit(), 0) << term.screen();
}

// watch prints each sample routed to a covered key once it is stored (a put
// and a delete of another process, which go through it), not a stale one nor
// one outside its expression, and ends on SIGINT; while it runs, the root's
// other commands that a service cannot carry name it.
TEST_F(DailyUseE2eTest, WatchPrintsTheSamplesRoutedToItsKeysAsTheyAreStored) {
  Child watch(argv({"watch", "demo/**"}), env());
  const auto first = watch.read_line();
  ASSERT_TRUE(first) << watch.finish().err;
  EXPECT_EQ(json::parse(*first)["watching"], "demo/**") << *first;
  const std::string pid = "(pid " + std::to_string(watch.pid()) + ")";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_contains;
  };
  const std::vector<Case> cases = {
      {{"put", "demo/a", "one", "--timestamp", "100/1"}, 0, "\"Stored\"\n", ""},
      {{"put", "other/x", "two"}, 0, "\"Stored\"\n", ""},                             // not covered
      {{"put", "demo/a", "older", "--timestamp", "99/1"}, 0, "\"Stale\"\n", ""},      // not stored
      {{"delete", "demo/a", "--timestamp", "101/1"}, 0, "\"Removed\"\n", ""},
      {{"compact"}, 1, "", "compact does not go through the service at http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    Child child(argv(c.args), env());
    const Finished f = child.finish();
    expect_answer(f, c.exit_code, c.out, c.err_contains);
    if (c.exit_code != 0) {
      EXPECT_NE(f.err.find(pid), std::string::npos) << f.err;
    }
  }
  const auto put = watch.read_line();
  ASSERT_TRUE(put);
  const json stored = json::parse(*put);
  EXPECT_EQ(stored["key"], "demo/a");
  EXPECT_EQ(stored["value"], "one");
  EXPECT_EQ(stored["deleted"], false);
  EXPECT_EQ(stored["timestamp"]["time"], 100);
  const auto removed = watch.read_line();
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::parse(*removed)["key"], "demo/a");
  EXPECT_EQ(json::parse(*removed)["deleted"], true);
  EXPECT_EQ(json::parse(*removed)["timestamp"]["time"], 101);
  watch.signal(SIGINT);
  const Finished ended = watch.finish();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.out, "");  // nothing for other/x nor the stale put
  EXPECT_EQ(ended.err, "");
}


// A request of `method` for `target` with `body`, on a connection it closes.
std::string http_request(int port, std::string_view method, std::string_view target, std::string_view body = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     method, target, port, body.size(), body);
}

// The JSON of each "data:" event in the SSE text `stream`.
std::vector<json> data_events(const std::string& stream) {
  std::vector<json> out;
  for (size_t at = stream.find("\ndata: "); at != std::string::npos; at = stream.find("\ndata: ", at + 1)) {
    const size_t begin = at + 7;
    out.push_back(json::parse(stream.substr(begin, stream.find('\n', begin) - begin)));
  }
  return out;
}

// The watches a service runs, from its status.
int watchers(int port) {
  const RawReply reply = raw_exchange(port, http_request(port, "GET", "/@status"));
  return reply.status == 200 ? json::parse(reply.body)["watchers"].get<int>() : -1;
}

// GET /KEYEXPR?watch streams, as Server-Sent Events, each sample routed to a
// covered key (a PUT and a DELETE, not a key outside the expression); when
// the watcher leaves, the service drops its watch and keeps serving.
TEST_F(DailyUseE2eTest, WatchOverHttpStreamsTheSamplesOfCoveredKeysUntilTheClientLeaves) {
  const Served served = serve();
  ASSERT_NE(served.port, 0);
  const int port = served.port;
  auto watcher = std::make_unique<RawConnection>(port);
  ASSERT_TRUE(watcher->send_text(fmt::format("GET /demo/**?watch HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port)));
  const std::string head = watcher->read_until(": watching\n\n");
  EXPECT_NE(head.find("HTTP/1.1 200 "), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_EQ(watchers(port), 1);
  struct Case {
    std::string method, target, body, reply;
  };
  const std::vector<Case> cases = {
      {"PUT", "/demo/a", "one", "\"Stored\""},
      {"PUT", "/other/x", "two", "\"Stored\""},  // not covered
      {"DELETE", "/demo/a", "", "\"Removed\""},
  };
  for (const Case& c : cases) {
    const RawReply reply = raw_exchange(port, http_request(port, c.method, c.target, c.body));
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.target;
  }
  const std::string stream = watcher->read_until("\"deleted\":true");
  const std::vector<json> events = data_events(stream);
  ASSERT_EQ(events.size(), 2u) << stream;
  EXPECT_EQ(events[0]["key"], "demo/a");
  EXPECT_EQ(events[0]["value"], "one");
  EXPECT_EQ(events[0]["deleted"], false);
  EXPECT_EQ(events[1]["key"], "demo/a");
  EXPECT_EQ(events[1]["deleted"], true);

  // The service finds the watcher gone when it next writes to it.
  watcher.reset();
  int left = -1;
  for (int i = 0; i < 100 && left != 0; ++i) {
    raw_exchange(port, http_request(port, "PUT", "/demo/b", "more"));
    left = watchers(port);
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(raw_exchange(port, http_request(port, "GET", "/demo/b")).status, 200);
}

// A watcher that stops reading while samples keep coming falls behind; the
// service ends its stream with an overflow event (holding no more than its
// bound) and goes on serving the writers.
TEST_F(DailyUseE2eTest, WatchOverHttpEndsTheStreamOfAWatcherThatFallsBehind) {
  const Served served = serve({"--write-timeout-ms", "60000"});
  ASSERT_NE(served.port, 0);
  const int port = served.port;
  RawConnection watcher(port);
  const int small = 16 << 10;
  setsockopt(watcher.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(watcher.send_text(fmt::format("GET /big/**?watch HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port)));
  ASSERT_NE(watcher.read_until(": watching\n\n").find("200"), std::string::npos);
  // More than the watcher's bound (4 MiB) beyond what the sockets hold.
  const std::string value(1 << 20, 'v');
  for (int i = 0; i < 24; ++i) {
    const RawReply reply = raw_exchange(port, http_request(port, "PUT", "/big/k" + std::to_string(i), value));
    ASSERT_EQ(reply.body, "\"Stored\"") << i;
  }
  const std::string stream = watcher.read_until("\r\n0\r\n\r\n");
  const size_t overflow = stream.find("event: overflow\ndata: ");
  ASSERT_NE(overflow, std::string::npos) << stream.substr(0, 200);
  const size_t data = overflow + std::string_view("event: overflow\ndata: ").size();
  const json error = json::parse(stream.substr(data, stream.find('\n', data) - data));
  EXPECT_NE(error["error"].get<std::string>().find("fell more than"), std::string::npos) << error;
  EXPECT_LT(data_events(stream.substr(0, overflow)).size(), 24u);
  EXPECT_EQ(watchers(port), 0);
  EXPECT_EQ(raw_exchange(port, http_request(port, "GET", "/big/k23")).status, 200);
}

// While a service holds the storages, watch goes through it: it prints the
// service's stream of the samples on covered keys (a put and a delete that
// go through the service, not a key outside the expression) and ends on
// SIGINT.
TEST_F(DailyUseE2eTest, WatchGoesThroughTheRunningService) {
  const Served served = serve();
  ASSERT_NE(served.port, 0);
  Child watch(argv({"watch", "demo/**"}), env());
  const auto first = watch.read_line();
  ASSERT_TRUE(first) << watch.finish().err;
  EXPECT_EQ(json::parse(*first)["watching"], "demo/**") << *first;
  EXPECT_EQ(json::parse(*first)["service"], "http://127.0.0.1:" + std::to_string(served.port)) << *first;
  // The stream is open once the service counts the watch.
  for (int i = 0; i < 200 && watchers(served.port) != 1; ++i) usleep(10'000);
  ASSERT_EQ(watchers(served.port), 1);
  EXPECT_EQ(run({"put", "demo/a", "one"}).out, "\"Stored\"\n");
  EXPECT_EQ(run({"put", "other/x", "two"}).out, "\"Stored\"\n");
  EXPECT_EQ(run({"delete", "demo/a"}).out, "\"Removed\"\n");
  const auto put = watch.read_line();
  ASSERT_TRUE(put);
  EXPECT_EQ(json::parse(*put)["key"], "demo/a");
  EXPECT_EQ(json::parse(*put)["value"], "one");
  EXPECT_EQ(json::parse(*put)["deleted"], false);
  const auto removed = watch.read_line();
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::parse(*removed)["key"], "demo/a");
  EXPECT_EQ(json::parse(*removed)["deleted"], true);
  watch.signal(SIGINT);
  const Finished ended = watch.finish();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.out, "");  // nothing for other/x
  EXPECT_EQ(ended.err, "");
}

}  // namespace
}  // namespace kavex::tool::testing
