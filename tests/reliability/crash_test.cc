// Kills the crash driver with SIGKILL at random moments while it ingests the
// deterministic stream, and after every kill checks the storage's database
// against last-writer-wins over the samples the driver acknowledged.
//
// The driver ingests one sample at a time and acknowledges it only after the
// storage answered, so at the moment of a kill at most one sample, the one
// after the last acknowledged, may have been written without being
// acknowledged. The database must therefore hold exactly the last-writer-wins
// state of the acknowledged samples, or that state with this one in-flight
// sample applied as well; nothing else. Every key must hold either a payload
// and a live record, or a deletion marker without payload.
//
// KAVEX_CRASH_KILLS sets the number of kills (default 50); KAVEX_CRASH_SEED
// the seed of both the stream and the kill moments.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datainfo/datainfo.h"
#include "host/plugin_loader.h"
#include "host/interface_testing.h"
#include "rocksdb_backend/storage_fixture.h"
#include "tests/reliability/crash_stream.h"

extern char** environ;

namespace kavex::reliability {
namespace {

using State = std::map<std::string, KeyState>;
using Clock = std::chrono::steady_clock;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string describe(const KeyState& s) {
  // The ID of a stream sample is its index + 1.
  return fmt::format("{} time {} id {} ({} bytes)", s.deleted ? "marker" : "value", s.timestamp.time.as_u64(),
                     s.timestamp.id.to_hex(), s.payload.size());
}

std::string describe_difference(const State& seen, const State& want) {
  std::ostringstream out;
  for (const auto& [key, s] : seen) {
    auto it = want.find(key);
    if (it == want.end()) out << "  " << key << ": holds " << describe(s) << ", expected absent\n";
    else if (!(it->second == s)) out << "  " << key << ": holds " << describe(s) << ", expected " << describe(it->second) << "\n";
  }
  for (const auto& [key, s] : want) {
    if (!seen.contains(key)) out << "  " << key << ": absent, expected " << describe(s) << "\n";
  }
  return out.str();
}

// A running driver and the read end of its standard output.
class DriverProcess {
 public:
  // With `full_after`, the driver's disk fills up after that many
  // acknowledgements (see crash_driver.cc).
  DriverProcess(const std::filesystem::path& root, uint64_t seed, uint64_t start,
                std::optional<uint64_t> full_after = std::nullopt) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string seed_text = std::to_string(seed), start_text = std::to_string(start);
    const std::string count_text = std::to_string(kSamplesPerRun), root_text = root.string();
    const std::string full_text = full_after ? std::to_string(*full_after) : "";
    std::vector<char*> argv = {const_cast<char*>(KAVEX_CRASH_DRIVER), const_cast<char*>(root_text.c_str()),
                               const_cast<char*>(seed_text.c_str()), const_cast<char*>(start_text.c_str()),
                               const_cast<char*>(count_text.c_str())};
    if (full_after) argv.push_back(const_cast<char*>(full_text.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KAVEX_CRASH_DRIVER, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~DriverProcess() {
    kill_and_reap();
    ::close(read_fd_);
  }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Reads whatever arrives within `timeout` into complete lines; false at
  // end of file (the driver is gone) or when nothing arrives in time after
  // the driver was reaped.
  bool read_lines(std::chrono::milliseconds timeout, std::vector<std::string>& lines) {
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return pid_ > 0;
    char chunk[4096];
    const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
      lines.push_back(pending_.substr(0, nl));
    }
    return true;
  }

  // Kills the driver, waits for it, and reads the lines it wrote before
  // dying. A line cut short by the kill is dropped. Gives the wait status.
  int kill_and_reap(std::vector<std::string>* lines = nullptr) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    // The driver is gone and this process holds no write end, so the reads
    // reach end of file once the pipe is empty.
    std::vector<std::string> rest;
    while (read_lines(std::chrono::milliseconds(1000), rest)) {
    }
    if (lines != nullptr) lines->insert(lines->end(), rest.begin(), rest.end());
    return status_;
  }

  static constexpr uint64_t kSamplesPerRun = 1'000'000;

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int status_ = 0;
  std::string pending_;
};

class CrashTest : public ::testing::Test {
 protected:
  CrashTest() : seed_(env_or("KAVEX_CRASH_SEED", 20240611)), kill_rng_(seed_ ^ 0x5eed), stream_(seed_) {}

  const StreamSample& sample(uint64_t index) {
    while (samples_.size() <= index) samples_.push_back(stream_.next());
    return samples_[index];
  }

  // Records an acknowledgement line; it must name the next sample and the
  // outcome that sample must have.
  void acknowledge(const std::string& line) {
    std::istringstream in(line);
    uint64_t index = 0;
    std::string outcome;
    in >> index >> outcome;
    ASSERT_EQ(index, acked_) << "acknowledgement out of order: " << line;
    const StreamSample& s = sample(index);
    ASSERT_EQ(outcome, to_string(s.expected_outcome())) << "sample " << index << " on " << s.key;
    apply(acked_state_, s);
    ++acked_;
  }

  // Lets a driver run until a random moment, kills it and takes in its
  // acknowledgements: every other kill comes a random time after the start
  // (opening included), the others shortly after a random number of
  // acknowledgements.
  void run_until_killed(bool by_count) {
    DriverProcess driver(root_.path(), seed_, acked_);
    const uint64_t want = acked_ + std::uniform_int_distribution<uint64_t>(1, 300)(kill_rng_);
    const auto jitter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3'000)(kill_rng_));
    const auto deadline =
        Clock::now() + std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150'000)(kill_rng_));
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines;
    bool alive = true;
    uint64_t seen = acked_;
    while (alive && Clock::now() < give_up) {
      alive = driver.read_lines(std::chrono::milliseconds(1), lines);
      for (const auto& line : lines) ASSERT_NO_FATAL_FAILURE(acknowledge(line));
      seen += lines.size();
      lines.clear();
      if (by_count ? seen >= want : Clock::now() >= deadline) break;
    }
    if (by_count) std::this_thread::sleep_for(jitter);
    const int status = driver.kill_and_reap(&lines);
    for (const auto& line : lines) ASSERT_NO_FATAL_FAILURE(acknowledge(line));
    ASSERT_TRUE(alive) << "the driver exited by itself (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }

  // The state of the database as last-writer-wins records it, read raw;
  // fails on any key whose two entries do not belong together.
  State read_database() {
    testing::RawDb db(root_.path() / "db");
    State seen;
    for (const std::string& key : db.keys("data_info")) {
      const auto record = db.get("data_info", key);
      auto info = decode_data_info(record.value_or(""));
      EXPECT_TRUE(info.ok()) << key << ": " << info.error().to_string();
      if (!info.ok()) continue;
      const auto payload = db.get("default", key);
      if (info->deleted) {
        EXPECT_FALSE(payload.has_value()) << key << ": a deletion marker beside a payload";
      } else {
        EXPECT_TRUE(payload.has_value()) << key << ": a live record without payload";
      }
      seen[key] = KeyState{info->deleted, info->timestamp, payload.value_or(""), info->encoding, 0};
    }
    for (const std::string& key : db.keys("default")) {
      EXPECT_TRUE(seen.contains(key)) << key << ": a payload without data-info record";
    }
    return seen;
  }

  // Checks the database after a kill; gives whether the in-flight sample had
  // been written.
  bool verify_after_kill() {
    const State seen = read_database();
    State with_in_flight = acked_state_;
    apply(with_in_flight, sample(acked_));
    if (seen == acked_state_) return false;
    EXPECT_TRUE(seen == with_in_flight) << "after " << acked_ << " acknowledged samples (in flight: sample "
                                    << acked_ << " on " << sample(acked_).key << ")\n"
                                    << describe_difference(seen, acked_state_);
    return !(with_in_flight == acked_state_);
  }

  // Opens the storage through the plug-in in this process and checks that
  // its entry list and a wildcard query give `want`.
  void verify_through_plugin(const State& want) {
    setenv("KBACKEND_ROCKSDB_ROOT", root_.path().c_str(), 1);
    auto plugin = load_plugin(KAVEX_PLUGIN_PATH);
    ASSERT_TRUE(plugin.ok()) << plugin.error().to_string();
    auto volume = plugin->create_volume(VolumeConfig{});
    ASSERT_TRUE(volume.ok()) << volume.error().to_string();
    testing::Runtime rt(2);
    StorageConfig config{"crash", testing::ke(std::string(kCrashPrefix) + "/**"), testing::ke(kCrashPrefix),
                         "rocksdb", nlohmann::json{{"dir", "db"}}};
    auto storage = rt.run((*volume)->create_storage(std::move(config)));
    ASSERT_TRUE(storage.ok()) << storage.error().to_string();

    auto entries = rt.run((*storage)->get_all_entries());
    ASSERT_TRUE(entries.ok()) << entries.error().to_string();
    std::map<std::string, Timestamp> listed;
    for (const auto& [key, t] : *entries) listed.emplace(std::string(key.as_str()), t);
    std::map<std::string, Timestamp> want_listed;
    for (const auto& [key, s] : want) want_listed.emplace(std::string(kCrashPrefix) + "/" + key, s.timestamp);
    EXPECT_TRUE(listed == want_listed) << "the entry list differs from the database";

    auto channel = std::make_shared<testing::CollectingChannel>();
    Query query(Selector{KeyExpr(testing::ke(std::string(kCrashPrefix) + "/**")), ""}, std::nullopt, channel);
    ASSERT_TRUE(rt.run((*storage)->on_query(std::move(query))).ok());
    size_t live = 0;
    for (const auto& [key, s] : want) live += s.deleted ? 0 : 1;
    const auto replies = channel->samples();
    EXPECT_EQ(replies.size(), live);
    for (const Sample& reply : replies) {
      const std::string key(reply.key_expr.as_str().substr(std::string_view(kCrashPrefix).size() + 1));
      auto it = want.find(key);
      ASSERT_NE(it, want.end()) << key;
      EXPECT_FALSE(it->second.deleted) << key;
      EXPECT_EQ(reply.value.payload.contiguous(), it->second.payload) << key;
      EXPECT_EQ(reply.value.encoding, it->second.encoding) << key;
      EXPECT_EQ(reply.timestamp, std::optional<Timestamp>(it->second.timestamp)) << key;
    }
  }

  testing::TempDir root_;
  const uint64_t seed_;
  std::mt19937_64 kill_rng_;
  CrashStream stream_;
  std::vector<StreamSample> samples_;
  State acked_state_;
  uint64_t acked_ = 0;
};

TEST_F(CrashTest, AcknowledgedSamplesSurviveKillsAndStateIsLastWriterWins) {
  const uint64_t kills = env_or("KAVEX_CRASH_KILLS", 50);
  uint64_t in_flight_written = 0, rounds_with_progress = 0;
  for (uint64_t round = 0; round < kills; ++round) {
    SCOPED_TRACE(fmt::format("kill {} of {} (seed {})", round + 1, kills, seed_));
    const uint64_t before = acked_;
    ASSERT_NO_FATAL_FAILURE(run_until_killed(round % 2 == 1));
    if (acked_ > before) ++rounds_with_progress;
    const bool written = verify_after_kill();
    ASSERT_FALSE(HasFailure());
    if (written) {
      // The driver's next run starts with this sample again and must store
      // it once more (an equal timestamp is not older).
      ++in_flight_written;
    }
  }
  const State final_state = read_database();
  ASSERT_NO_FATAL_FAILURE(verify_through_plugin(final_state));
  std::printf("[ crash    ] %llu kills survived, %llu acknowledged samples verified, %llu runs acknowledged "
              "something, %llu unacknowledged samples found written, %zu keys at the end\n",
              static_cast<unsigned long long>(kills), static_cast<unsigned long long>(acked_),
              static_cast<unsigned long long>(rounds_with_progress),
              static_cast<unsigned long long>(in_flight_written), final_state.size());
  // A run that never got past opening would verify nothing.
  EXPECT_GT(rounds_with_progress, kills / 4);
}

// The driver's disk fills up at a random moment; it keeps retrying its next
// sample and is killed while every write fails. What it acknowledged before
// must be there, the refused sample must not, and a later run on a disk with
// space goes on from there.
TEST_F(CrashTest, KillsWhileTheDiskIsFullLoseNothingAcknowledged) {
  const uint64_t kills = env_or("KAVEX_CRASH_FULL_KILLS", 6);
  for (uint64_t round = 0; round < kills; ++round) {
    SCOPED_TRACE(fmt::format("full-disk kill {} of {} (seed {})", round + 1, kills, seed_));
    const uint64_t full_after = std::uniform_int_distribution<uint64_t>(0, 150)(kill_rng_);
    const uint64_t start = acked_;
    DriverProcess driver(root_.path(), seed_, acked_, full_after);
    std::vector<std::string> lines;
    std::vector<std::string> refusals;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    bool alive = true;
    const auto take = [&](const std::vector<std::string>& batch) {
      for (const auto& line : batch) {
        if (line.find(" failed ") != std::string::npos) {
          EXPECT_TRUE(line.starts_with(std::to_string(acked_) + " failed Rocksdb error: ")) << line;
          EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
          refusals.push_back(line);
        } else {
          ASSERT_TRUE(refusals.empty()) << "acknowledged after a refusal: " << line;
          // Once the disk is full only stale samples, which write nothing,
          // are acknowledged.
          if (acked_ - start >= full_after) {
            EXPECT_NE(line.find(" Stale"), std::string::npos) << line;
          }
          ASSERT_NO_FATAL_FAILURE(acknowledge(line));
        }
      }
    };
    while (alive && refusals.size() < 5 && Clock::now() < give_up) {
      alive = driver.read_lines(std::chrono::milliseconds(10), lines);
      ASSERT_NO_FATAL_FAILURE(take(lines));
      lines.clear();
    }
    const int status = driver.kill_and_reap(&lines);
    ASSERT_NO_FATAL_FAILURE(take(lines));
    ASSERT_TRUE(alive) << "the driver exited by itself (status " << status << ")";
    ASSERT_GE(refusals.size(), 5u) << "the disk never filled up";
    EXPECT_GE(acked_ - start, full_after);
    EXPECT_FALSE(verify_after_kill()) << "a sample refused for a full disk was found written";
    ASSERT_FALSE(HasFailure());
  }
  // A normal run on a disk with space continues, and the plug-in reads it all.
  ASSERT_NO_FATAL_FAILURE(run_until_killed(true));
  verify_after_kill();
  ASSERT_FALSE(HasFailure());
  const State final_state = read_database();
  ASSERT_NO_FATAL_FAILURE(verify_through_plugin(final_state));
}

}  // namespace
}  // namespace kavex::reliability
