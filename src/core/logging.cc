#include "core/logging.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kavex {
namespace {

// RocksDB's background threads log through the plug-in's logger at any time,
// so the sinks sit behind a distributing sink whose list is safe to change.
std::shared_ptr<spdlog::logger> make_logger(const std::string& key) {
  auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  sinks->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return std::make_shared<spdlog::logger>(key, std::move(sinks));
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto created = make_logger(key);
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

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  const std::string text(name);
  const auto level = spdlog::level::from_str(text);
  if (level == spdlog::level::off && text != "off") return std::nullopt;
  return level;
}

// The level SPDLOG_LEVEL's text (`levels`) gives the logger `target`.
spdlog::level::level_enum level_for(std::string_view levels, std::string_view target) {
  std::optional<spdlog::level::level_enum> named, unnamed;
  while (!levels.empty()) {
    const size_t comma = levels.find(',');
    const std::string_view item = trim(levels.substr(0, comma));
    levels = comma == std::string_view::npos ? std::string_view() : levels.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) unnamed = l;
    } else if (trim(item.substr(0, eq)) == target) {
      if (auto l = parse_level(trim(item.substr(eq + 1)))) named = l;
    }
  }
  return named.value_or(unnamed.value_or(spdlog::level::warn));
}

}  // namespace

bool install_own_loggers_from_env() {
  if (spdlog::get(std::string(kBackendTarget))) return false;
  const char* env = std::getenv("SPDLOG_LEVEL");
  const std::string_view levels = env == nullptr ? std::string_view() : std::string_view(env);
  for (const std::string_view target : {kBackendTarget, kTimerTarget, kCodecTarget}) {
    const std::string key(target);
    if (spdlog::get(key)) continue;
    auto created = make_logger(key);
    created->set_level(level_for(levels, target));
    try {
      spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
      // Another thread registered it first; its level stays.
    }
  }
  return true;
}

}  // namespace kavex
