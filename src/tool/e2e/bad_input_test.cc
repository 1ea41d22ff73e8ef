// Bad input on every outside surface of kavex-host — the command line, the
// shell and the HTTP service: each is refused with a clear error, and nothing
// stored is lost or changed.

#include <httplib.h>

#include "tool/testing/e2e_fixture.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;

// A valid key expression of about `bytes` bytes ("k/k/.../k").
std::string huge_key(size_t bytes) {
  std::string key = "k";
  while (key.size() < bytes) key += "/k";
  return key;
}

class BadInputTest : public HostE2eTest {
 protected:
  // The stored state, as `list` and `get **` show it.
  std::pair<json, json> state() { return {ok({"list"}), ok({"get", "**"})}; }
};

TEST_F(BadInputTest, CommandLineRefusesBadKeysAndKeepsTheData) {
  ASSERT_EQ(ok({"put", "keep/a", "v", "--timestamp", "100/1"}), "Stored");
  const auto before = state();
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"put", "a/", "x"}, "Invalid Key Expr `a/`: empty chunks"},
      {{"put", "a#b", "x"}, "Invalid Key Expr `a#b`: `#` and `?` are forbidden characters"},
      {{"delete", "$*"}, "Invalid Key Expr `$*`: lone `$*`s must be replaced by `*`"},
      {{"delete", "keep/a", "--timestamp", "1/0"}, "Invalid timestamp"},
      {{"get", "a#b/**"}, "Invalid Key Expr"},
      {{"get", "**/**"}, "Invalid Key Expr `**/**`: `**/**` must be replaced by `**`"},
      {{"get", "k\xFF"}, "Invalid Key Expr `k\xEF\xBF\xBD`: key expressions must be valid UTF-8"},
      {{"put", "caf\xE9", "x"}, "Invalid Key Expr `caf\xEF\xBF\xBD`: key expressions must be valid UTF-8"},
      {{"put", huge_key(100'000) + "//", "x"}, "Invalid Key Expr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 20));
    const std::string err = fails(c.args);
    EXPECT_FALSE(err.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
    }
  }
  EXPECT_EQ(state(), before);
}

TEST_F(BadInputTest, ShellRefusesBadLinesAndStoresNulAndLongKeys) {
  Child shell(argv({"shell"}), env());
  shell.write("put keep/a v --timestamp 100/1\n");
  ASSERT_EQ(shell.read_line(), "\"Stored\"");
  const std::string huge = huge_key((2 << 10) - 1);  // 2 KiB - 1, valid
  const std::string lines[] = {
      "put " + huge + "/ x",   // 2 KiB, invalid
      "put " + huge_key(1 << 20) + " x",   // 1 MiB: longer than a key may be
      "put $'caf\\xE9' x",   // not UTF-8
      "get $'caf\\xE9/**'",
      "delete $'a/\\x00/'",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 30));
    shell.write(line + "\n");
    const auto answer = shell.read_line();
    ASSERT_TRUE(answer.has_value());
    const json reply = json::parse(*answer);
    ASSERT_TRUE(reply.is_object()) << *answer;
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
  }
  // A valid key of nearly the longest length is stored and found like any
  // other.
  shell.write("put " + huge + " big\nget keep/**\n");
  EXPECT_EQ(shell.read_line(), "\"Stored\"");
  const json kept = json::parse(*shell.read_line());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["value"], "v");
  // A NUL byte is an ordinary byte of a key: stored and found under exactly
  // that key.
  shell.write("put $'nul/a\\x00b' z\nget nul/*\n");
  EXPECT_EQ(shell.read_line(), "\"Stored\"");
  const json nul = json::parse(*shell.read_line());
  ASSERT_EQ(nul.size(), 1u);
  EXPECT_EQ(nul[0]["key"], std::string("nul/a\0b", 7));
  EXPECT_EQ(shell.finish().exit_code, 1);  // some lines failed
  EXPECT_EQ(ok({"list"}).size(), 3u);
}

// A numeric option of serve outside its range is a usage error that names
// the range: nothing starts, no service file is written.
TEST_F(BadInputTest, ServeRefusesOptionsOutOfRange) {
  const struct {
    std::vector<std::string> option;
    std::string error;
  } cases[] = {
      {{"--max-connections", "2000000"}, "--max-connections: Value 2000000 not in range 1 to 1000000"},
      {{"--max-connections", "0"}, "--max-connections: Value 0 not in range 1 to 1000000"},
      {{"--max-body-bytes", "-5"}, "--max-body-bytes: Value -5 not in range 1 to 4294967296"},
      {{"--max-body-bytes", "0"}, "--max-body-bytes: Value 0 not in range 1 to 4294967296"},
      {{"--idle-timeout-ms", "-1"}, "--idle-timeout-ms: Value -1 not in range 1000 to 3600000"},
      {{"--idle-timeout-ms", "999"}, "--idle-timeout-ms: Value 999 not in range 1000 to 3600000"},
      {{"--read-timeout-ms", "1.5"}, "--read-timeout-ms: Value 1.5 not in range 1 to 3600000"},
      {{"--write-timeout-ms", "3600001"}, "--write-timeout-ms: Value 3600001 not in range 1 to 3600000"},
      {{"--max-bodies-in-flight-bytes", "0"},
       "--max-bodies-in-flight-bytes: Value 0 not in range 1 to 4398046511104"},
      {{"--max-connections", "18446744073709551617"},
       "--max-connections: Value 18446744073709551617 not in range 1 to 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option[0] + " " + c.option[1]);
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    EXPECT_EQ(fails(args, 2), c.error + "; run with --help for the usage\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "root" / "kavex-host-serve.json"));
  }
}

TEST_F(BadInputTest, HttpRefusesBadKeysWithStatus400AndKeepsServing) {
  Child server(argv({"serve", "--listen", "127.0.0.1:0"}), env());
  const auto listening = server.read_line();
  ASSERT_TRUE(listening.has_value());
  const std::string address = json::parse(*listening)["listening"];
  httplib::Client client("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
  ASSERT_EQ(client.Put("/keep/a?timestamp=100/1", "v", "text/plain")->body, "\"Stored\"");

  for (const std::string path : {"/a//b", "/caf%E9", "/%24%2A", "/a/"}) {
    SCOPED_TRACE(path);
    auto put = client.Put(path, "x", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 400);
    EXPECT_TRUE(json::parse(put->body).contains("error"));
    auto del = client.Delete(path);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 400);
  }
  auto huge = client.Get("/" + huge_key(1 << 20));
  if (huge) {
    EXPECT_GE(huge->status, 400);  // refused (or the connection dropped), never served
  }
  auto get = client.Get("/keep/**");
  ASSERT_TRUE(get);  // still serving
  const json replies = json::parse(get->body);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["value"], "v");
  server.signal(SIGTERM);
  EXPECT_EQ(server.finish().exit_code, 0);
}

TEST_F(BadInputTest, DatabaseHeldByAnotherProcessIsAClearErrorNotAHang) {
  ASSERT_EQ(ok({"put", "keep/a", "v"}), "Stored");
  Child holder(argv({"shell"}), env());
  holder.write("list\n");
  ASSERT_TRUE(holder.read_line().has_value());  // the shell has the storages open
  for (std::vector<std::string> args : {std::vector<std::string>{"put", "keep/b", "x"},
                                        std::vector<std::string>{"list"}, std::vector<std::string>{"inspect"}}) {
    SCOPED_TRACE(args[0]);
    const std::string err = fails(args);
    EXPECT_TRUE(err.find("in use by another process") != std::string::npos || err.find("/LOCK") != std::string::npos)
        << err;
  }
  EXPECT_EQ(holder.finish().exit_code, 0);
  EXPECT_EQ(ok({"list"}).size(), 1u);
}

}  // namespace
}  // namespace kavex::tool::testing
