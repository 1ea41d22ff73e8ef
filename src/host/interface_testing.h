// Test support for code that drives storages the way a host does: a runtime
// that runs awaitables to completion on a pool, a reply channel that collects
// replies, and temporary directories.
//
// Thread-safety: a Runtime is safe for concurrent use; a CollectingChannel is
// safe for concurrent use; a TempDir is thread-compatible.
#ifndef KAVEX_HOST_INTERFACE_TESTING_H_
#define KAVEX_HOST_INTERFACE_TESTING_H_

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "host/interface.h"

namespace kavex::testing {

// An io_context run by `threads` threads until destroyed.
class Runtime {
 public:
  explicit Runtime(int threads = 1) : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs `op` on the runtime and waits for its result on the calling thread.
  // REQUIRES: the calling thread is not one of the runtime's.
  template <typename T>
  T run(asio::awaitable<T> op) {
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(ctx_, fulfil(std::move(op), &promise), asio::detached);
    return result.get();
  }

 private:
  template <typename T>
  static asio::awaitable<void> fulfil(asio::awaitable<T> op, std::promise<T>* promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(op));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Collects the replies of a query; closed() makes further sends fail.
class CollectingChannel final : public ReplyChannel {
 public:
  asio::awaitable<bool> send(Sample sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) co_return false;
    samples_.push_back(std::move(sample));
    co_return true;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  std::vector<Sample> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& s : samples()) out.emplace_back(s.key_expr.as_str());
    return out;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Sample> samples_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when destroyed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavex-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavex::testing

#endif  // KAVEX_HOST_INTERFACE_TESTING_H_
