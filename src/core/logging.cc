#include "core/logging.h"

#include <cstdlib>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kavex {

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto created = std::make_shared<spdlog::logger>(key, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  try {
    // register_logger applies the level stored for this name (from
    // SPDLOG_LEVEL) or the global one.
    spdlog::initialize_logger(created);
    return created;
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    return spdlog::get(key);
  }
}

bool init_logging_from_env() {
  if (spdlog::get(std::string(kBackendTarget))) return false;
  if (std::getenv("SPDLOG_LEVEL") == nullptr) {
    spdlog::set_level(spdlog::level::warn);
  } else {
    spdlog::set_level(spdlog::level::warn);
    spdlog::cfg::load_env_levels();
  }
  logger(kBackendTarget);
  logger(kTimerTarget);
  logger(kCodecTarget);
  return true;
}

}  // namespace kavex
