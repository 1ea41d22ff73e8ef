#include "core/logging.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging_testing.h"

namespace kavex {
namespace {

using testing::ScopedLogCapture;

// RocksDB's background threads log at any time: captures come and go while
// another thread logs, and each sees the lines written while it is attached.
TEST(LogCaptureTest, AttachesAndDetachesWhileAnotherThreadLogs) {
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  auto log = logger(kBackendTarget);
  std::thread writer([&] {
    while (!done.load()) {
      log->trace("background line");
      written.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    ScopedLogCapture logs;
    const int before = written.load();
    while (written.load() < before + 2) std::this_thread::yield();
    EXPECT_TRUE(logs.sink().contains(kBackendTarget, spdlog::level::trace, "background line")) << "capture " << i;
  }
  done = true;
  writer.join();
}

// Nested captures each see the lines written while they are attached.
TEST(LogCaptureTest, NestedCapturesBothSeeALine) {
  ScopedLogCapture outer;
  {
    ScopedLogCapture inner;
    logger(kTimerTarget)->trace("inside");
    EXPECT_EQ(inner.sink().messages(kTimerTarget, spdlog::level::trace), std::vector<std::string>{"inside"});
  }
  logger(kTimerTarget)->trace("after");
  EXPECT_EQ(outer.sink().messages(kTimerTarget, spdlog::level::trace),
            (std::vector<std::string>{"inside", "after"}));
}

}  // namespace
}  // namespace kavex
