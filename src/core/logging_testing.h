// A spdlog sink that records every line written to the loggers it is attached
// to, so tests can assert the system's own log texts, levels and targets.
//
// Thread-safety: safe for concurrent use (lines may come from any thread).
#ifndef KAVEX_CORE_LOGGING_TESTING_H_
#define KAVEX_CORE_LOGGING_TESTING_H_

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "core/logging.h"

namespace kavex::testing {

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Whether a line with exactly this target, level and message was logged.
  bool contains(std::string_view target, spdlog::level::level_enum level, std::string_view message) {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& l) {
      return l.target == target && l.level == level && l.message == message;
    });
  }
  // The messages logged under `target` at `level`, in order.
  std::vector<std::string> messages(std::string_view target, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.target == target && l.level == level) out.push_back(l.message);
    }
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(LogLine{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                             std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Attaches a fresh capture sink to the system's three loggers, at trace level,
// for the lifetime of this object. The sink joins the distributing sink that
// logger() gives every logger, so attaching and detaching are safe while other
// threads (RocksDB's among them) log; a logger made elsewhere gets the sink in
// its own list, which is safe only while nothing else logs through it.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : sink_(std::make_shared<CaptureSink>()) {
    for (auto target : {kBackendTarget, kTimerTarget, kCodecTarget}) {
      auto l = logger(target);
      saved_levels_.push_back(l->level());
      l->set_level(spdlog::level::trace);
      auto dist = distributing_sink(*l);
      if (dist != nullptr) {
        dist->add_sink(sink_);
      } else {
        l->sinks().push_back(sink_);
      }
      loggers_.push_back(std::move(l));
    }
  }
  ~ScopedLogCapture() {
    for (size_t i = 0; i < loggers_.size(); ++i) {
      if (auto dist = distributing_sink(*loggers_[i]); dist != nullptr) {
        dist->remove_sink(sink_);
      } else {
        auto& sinks = loggers_[i]->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      }
      loggers_[i]->set_level(saved_levels_[i]);
    }
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CaptureSink& sink() { return *sink_; }

 private:
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> distributing_sink(spdlog::logger& l) {
    const auto& sinks = l.sinks();
    if (sinks.size() != 1) return nullptr;
    return std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sinks.front());
  }

  std::shared_ptr<CaptureSink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> saved_levels_;
};

}  // namespace kavex::testing

#endif  // KAVEX_CORE_LOGGING_TESTING_H_
