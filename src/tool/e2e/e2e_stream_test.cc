// End-to-end tests of the commands that walk many entries (streamed get,
// list and export, import) and of writes with wildcards, through the built
// kavex-host.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "host/interface_testing.h"
#include "tool/testing/e2e_fixture.h"

namespace kavex::tool::testing {
namespace {

using nlohmann::json;
using kavex::testing::read_file;

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

class HostStreamE2eTest : public HostE2eTest {
 protected:
  // Imports `n` keys s/00000... with values of `value_bytes` bytes.
  void import_keys(int n, size_t value_bytes = 8) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
      lines += json{{"key", fmt::format("s/{:05}", i)},
                    {"value", std::string(value_bytes, 'a' + i % 26)},
                    {"timestamp", {{"time", 1000 + i}, {"id", "1"}}}}
                   .dump() +
               "\n";
    }
    const Finished imported = run({"import", write_file("in.jsonl", lines).string()});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    ASSERT_EQ(json::parse(imported.out)["stored"], n);
  }

  // Flips bytes in the middle of every table file of the storage, so that
  // its walks fail on a checksum part of the way; gives how many it damaged.
  size_t damage_tables() {
    size_t damaged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "root" / "default")) {
      if (entry.path().extension() != ".sst") continue;
      std::fstream table(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      const auto middle = static_cast<std::streamoff>(entry.file_size() / 2);
      char bytes[16];
      table.seekg(middle);
      table.read(bytes, sizeof bytes);
      for (char& b : bytes) b = static_cast<char>(~b);
      table.seekp(middle);
      table.write(bytes, sizeof bytes);
      ++damaged;
    }
    return damaged;
  }
};

TEST_F(HostStreamE2eTest, GetAndListWriteArraysOrJsonLines) {
  import_keys(2500);
  const json array = ok({"get", "s/**"});
  ASSERT_EQ(array.size(), 2500u);
  EXPECT_EQ(array[2499]["key"], "s/02499");

  const Finished lines = run({"get", "s/**", "--lines"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  const auto replies = json_lines(lines.out);
  ASSERT_EQ(replies.size(), 2500u);
  EXPECT_EQ(replies[7], array[7]);

  EXPECT_EQ(ok({"list"}).size(), 2500u);
  const Finished listed = run({"list", "--lines"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto entries = json_lines(listed.out);
  ASSERT_EQ(entries.size(), 2500u);
  EXPECT_EQ(entries[3]["key"], "s/00003");
  EXPECT_EQ(entries[3]["timestamp"]["time"], 1003);
  EXPECT_EQ(entries[3]["deleted"], false);
  EXPECT_EQ(ok({"get", "nothing/**"}), json::array());
}

TEST_F(HostStreamE2eTest, ExportThatCannotBeWrittenLeavesTheEarlierFile) {
  import_keys(40, 4000);  // about 210 kB of export
  const auto file = dir_ / "backup.jsonl";
  EXPECT_EQ(ok({"export", file.string()})["exported"], 40);
  const std::string good = read_file(file);
  ASSERT_EQ(json_lines(good).size(), 40u);
  // A new export file holds every record: its owner's only, whatever the umask.
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The same export with files limited to 100 kB: it fails part of the way,
  // and the earlier export stays as it was, with no temporary file beside it.
  const std::string command = fmt::format("trap '' XFSZ; ulimit -f 100; exec {} export {}", KAVEX_HOST_EXE,
                                          file.string());
  Child limited({"/bin/sh", "-c", command}, env());
  const Finished failed = limited.finish();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("File too large"), std::string::npos) << failed.err;
  EXPECT_EQ(read_file(file), good);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// What `export FILE` does with each kind of FILE: a FIFO and a device are
// written through and stay what they were; a symbolic link is followed and
// stays a link, its file keeping its permission bits; a link to nothing and
// a directory are refused; the full device's write error fails the export.
TEST_F(HostStreamE2eTest, ExportWritesThroughWhatIsNoRegularFileAndFollowsLinks) {
  import_keys(3);
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The test holds a write end of its own, closed once the export is done,
  // so that the reader ends whatever the export did with the FIFO.
  const int read_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(read_fd, 0);
  const int write_fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_fd, 0);
  ASSERT_EQ(::fcntl(read_fd, F_SETFL, 0), 0);
  std::string from_fifo;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(read_fd, chunk, sizeof chunk)) > 0;) from_fifo.append(chunk, static_cast<size_t>(n));
  });
  const json to_fifo = ok({"export", fifo.string()});
  ::close(write_fd);
  reader.join();
  ::close(read_fd);
  EXPECT_EQ(to_fifo["exported"], 3);
  EXPECT_EQ(json_lines(from_fifo).size(), 3u);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  const auto real = write_file("real.jsonl", "old\n");
  std::filesystem::permissions(real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  std::filesystem::create_symlink("real.jsonl", dir_ / "link");
  EXPECT_EQ(ok({"export", (dir_ / "link").string()})["exported"], 3);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link"));
  EXPECT_EQ(json_lines(read_file(real)).size(), 3u);
  EXPECT_EQ(std::filesystem::status(real).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);

  std::filesystem::create_symlink("missing.jsonl", dir_ / "dangling");
  const struct {
    std::string file, error;
  } refused[] = {
      {"/dev/full", "Failed to write \"/dev/full\": No space left on device"},
      {(dir_ / "dangling").string(),
       fmt::format("Failed to follow the symbolic link \"{}\": No such file or directory", (dir_ / "dangling").string())},
      {dir_.string(), fmt::format("\"{}\" is a directory", dir_.string())},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(fails({"export", c.file}), c.error + "\n");
  }
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "dangling"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.jsonl"));
}

// An export killed part of the way leaves its temporary file; the next export
// to the same file removes it, and only it: not a temporary another running
// export holds, nor files that merely look alike.
TEST_F(HostStreamE2eTest, AnExportRemovesTheTemporariesOfKilledExportsOfItsFile) {
  import_keys(40, 4000);  // about 210 kB of export
  const auto file = dir_ / "backup.jsonl";
  // Killed by SIGXFSZ once the temporary reaches 100 kB.
  Child killed({"/bin/sh", "-c", fmt::format("ulimit -f 100; exec {} export {}", KAVEX_HOST_EXE, file.string())},
               env());
  EXPECT_NE(killed.finish().exit_code, 0);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with(".backup.jsonl.tmp-")) left.push_back(entry.path().filename());
  }
  ASSERT_EQ(left.size(), 1u);

  const auto held = write_file(".backup.jsonl.tmp-Held01", "another export\n");
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);
  const std::string kept[] = {".backup.jsonl.tmp-Held01", ".backup.jsonl.tmp-toolong", ".other.jsonl.tmp-abc123",
                              "backup.jsonl.tmp-abc123"};
  for (const auto& name : kept) {
    if (name != kept[0]) write_file(name, "not ours\n");
  }
  EXPECT_EQ(ok({"export", file.string()})["exported"], 40);
  ::close(held_fd);
  EXPECT_EQ(json_lines(read_file(file)).size(), 40u);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.insert(entry.path().filename());
  EXPECT_FALSE(names.contains(left[0]));
  for (const auto& name : kept) EXPECT_TRUE(names.contains(name)) << name;
}

// An import reads each line with a bound, the longest request body a
// service takes (64 MiB): a longer line is read past without being kept,
// reported with its line number and counted as failed, and the lines after
// it are imported, here and through a service.
TEST_F(HostStreamE2eTest, AnImportLineLongerThanTheBodyLimitIsReportedWithItsNumber) {
  const auto record = [](const std::string& key, const std::string& value) {
    return json{{"key", key}, {"value", value}, {"timestamp", {{"time", 1000}, {"id", "1"}}}}.dump() + "\n";
  };
  const std::string longer = record("s/longer", std::string(size_t{64} << 20, 'a'));
  const auto file = write_file("in.jsonl", record("s/first", "1") + longer + "not json\n" + record("s/last", "2"));
  const Finished imported = run({"import", file.string()});
  EXPECT_EQ(imported.exit_code, 1);
  EXPECT_EQ(json::parse(imported.out), json::parse(R"({"stored": 2, "stale": 0, "failed": 2})"));
  EXPECT_NE(imported.err.find(file.string() + ":2: Line longer than 67108864 bytes"), std::string::npos)
      << imported.err.substr(0, 2000);
  EXPECT_NE(imported.err.find(file.string() + ":3: Invalid JSON"), std::string::npos) << imported.err.substr(0, 2000);
  const json keys = ok({"get", "s/**"});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["key"], "s/first");
  EXPECT_EQ(keys[1]["key"], "s/last");

  // Through a service alike: the client reads past the line too.
  Served served = serve();
  const Finished routed = run({"import", file.string()});
  EXPECT_EQ(routed.exit_code, 1);
  EXPECT_EQ(json::parse(routed.out), json::parse(R"({"stored": 2, "stale": 0, "failed": 2})"));
  EXPECT_NE(routed.err.find(file.string() + ":2: Line longer than 67108864 bytes"), std::string::npos)
      << routed.err.substr(0, 2000);
  EXPECT_NE(routed.err.find(file.string() + ":3: Invalid JSON"), std::string::npos) << routed.err.substr(0, 2000);
}

TEST_F(HostStreamE2eTest, OutputThatCannotBeWrittenFailsTheCommand) {
  import_keys(40);
  // Standard output on a full device: streamed and one-line results alike
  // fail, never exit 0 with the output lost.
  const struct {
    std::string command, error;
  } cases[] = {
      {"export", "Failed to write the export"},
      {"get 's/**'", "Failed to write the standard output"},
      {"list", "Failed to write the standard output"},
      {"status", "Failed to write the standard output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Child full({"/bin/sh", "-c", fmt::format("exec {} {} > /dev/full", KAVEX_HOST_EXE, c.command)}, env());
    const Finished failed = full.finish();
    EXPECT_EQ(failed.exit_code, 1);
    // The command's error is the last line. Before it the plug-in may log
    // that a reply found the query's channel closed: the command stopped
    // reading once its output failed, which can happen while the query runs.
    ASSERT_FALSE(failed.err.empty());
    const size_t last = failed.err.rfind('\n', failed.err.size() - 2);
    EXPECT_EQ(failed.err.substr(last == std::string::npos ? 0 : last + 1), c.error + "\n") << failed.err;
  }
}

TEST_F(HostStreamE2eTest, AScanThatFailsFailsGetExportAndHttpGet) {
  import_keys(20000, 100);
  const auto file = dir_ / "backup.jsonl";
  ASSERT_EQ(ok({"export", file.string()})["exported"], 20000);
  const std::string good = read_file(file);
  ASSERT_GT(damage_tables(), 0u);

  const Finished got = run({"get", "s/**"});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_NE(got.err.find("Corruption: block checksum mismatch"), std::string::npos) << got.err;
  EXPECT_FALSE(json::accept(got.out));

  const Finished exported = run({"export", file.string()});
  EXPECT_EQ(exported.exit_code, 1);
  EXPECT_NE(exported.err.find("Failed to read storage \"default\" for the export: "), std::string::npos)
      << exported.err;
  EXPECT_EQ(read_file(file), good);
  const Finished streamed = run({"export"});
  EXPECT_EQ(streamed.exit_code, 1);
  EXPECT_GT(std::count(streamed.out.begin(), streamed.out.end(), '\n'), 0);

  // Over HTTP the replies read before the failure are streamed with a 200;
  // the body then ends with the error line and the transfer is cut before
  // its last chunk, so the client sees a failed read, never a complete array.
  Served served = serve();
  httplib::Client client("127.0.0.1", served.port);
  std::string body;
  const auto res = client.Get("/s/**", [&](const char* data, size_t size) {
    body.append(data, size);
    return true;
  });
  EXPECT_FALSE(res);
  EXPECT_EQ(res.error(), httplib::Error::Read);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.front(), '[');
  const auto last_line = body.rfind("\n", body.size() - 2);
  ASSERT_NE(last_line, std::string::npos);
  const json error = json::parse(body.substr(last_line + 1));
  EXPECT_NE(error["error"].get<std::string>().find("Corruption: block checksum mismatch"), std::string::npos);
  EXPECT_FALSE(json::accept(body));

  // A get the service answers fails with the reason from that error line,
  // after the same replies as the get made here.
  const Finished routed = run({"get", "s/**"});
  EXPECT_EQ(routed.exit_code, 1);
  EXPECT_NE(routed.err.find("Corruption: block checksum mismatch"), std::string::npos) << routed.err;
  EXPECT_FALSE(json::accept(routed.out));
  EXPECT_EQ(routed.out, got.out);

  // An export through the service fails alike: the records before the
  // failure written, the reason, exit 1, and an earlier FILE left as it was.
  const Finished routed_export = run({"export"});
  EXPECT_EQ(routed_export.exit_code, 1);
  EXPECT_NE(routed_export.err.find("Failed to read storage \"default\" for the export: "), std::string::npos)
      << routed_export.err;
  EXPECT_EQ(routed_export.out, streamed.out);
  const Finished routed_file = run({"export", file.string()});
  EXPECT_EQ(routed_file.exit_code, 1);
  EXPECT_NE(routed_file.err.find("Corruption: block checksum mismatch"), std::string::npos) << routed_file.err;
  EXPECT_EQ(read_file(file), good);
}

// A listing that meets a damaged table part of the way writes the entries it
// walked before, then fails (exit 1, the array left open), here and through
// the service alike.
TEST_F(HostStreamE2eTest, AListingThatFailsPartWayWritesWhatCameBeforeAndFails) {
  import_keys(20000, 100);
  ASSERT_GT(damage_tables(), 0u);
  const Finished listed = run({"list", "--lines"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_NE(listed.err.find("Corruption: block checksum mismatch"), std::string::npos) << listed.err;
  const std::vector<json> lines = json_lines(listed.out);
  EXPECT_GT(lines.size(), 1000u);
  EXPECT_LT(lines.size(), 20000u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["key"], fmt::format("s/{:05}", i));
    ASSERT_EQ(lines[i]["deleted"], false);
  }
  const Finished array = run({"list"});
  EXPECT_EQ(array.exit_code, 1);
  ASSERT_FALSE(array.out.empty());
  EXPECT_EQ(array.out.front(), '[');
  EXPECT_FALSE(json::accept(array.out));

  Served served = serve();
  const Finished routed = run({"list", "--lines"});
  EXPECT_EQ(routed.exit_code, 1);
  EXPECT_NE(routed.err.find("Corruption: block checksum mismatch"), std::string::npos) << routed.err;
  EXPECT_EQ(routed.out, listed.out);
}

TEST_F(HostStreamE2eTest, WritesWithWildcardsAreRefusedAndDeleteMatchRemovesWhatMatches) {
  import_keys(30);
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"put", "s/*", "v"}, "Key expression s/* has wildcards: put needs a single key"},
      {{"delete", "s/**"},
       "Key expression s/** has wildcards: delete needs a single key; delete --match deletes every stored key it "
       "matches"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(fails(c.args), c.error + "\n");
  }
  Child shell(argv({"shell"}), env());
  shell.write("put s/0$* v\n");
  const auto line = shell.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json::parse(*line)["error"], "Key expression s/0$* has wildcards: put needs a single key");
  shell.write("delete --match s/0001$*\n");
  EXPECT_EQ(shell.read_line(), R"({"deleted":10})");
  EXPECT_EQ(shell.finish().exit_code, 1);  // one of its lines failed

  EXPECT_EQ(ok({"delete", "--match", "s/**"}), json::parse(R"({"deleted": 20})"));
  EXPECT_EQ(ok({"get", "s/**"}), json::array());
  // The deletion markers are listed.
  EXPECT_EQ(ok({"list"}).size(), 30u);
}

}  // namespace
}  // namespace kavex::tool::testing
