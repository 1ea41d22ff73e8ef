// Named loggers (targets) on top of spdlog's process-wide registry.
//
// The system logs under three targets: "kbackend_rocksdb" (the plug-in),
// "kavex_collections::timer" (the event timer) and "kavex_protocol::io::codec"
// (the record codec). Debian's spdlog is a shared library with one registry
// per process, so the host and the plug-in see the same logger objects.
//
// Thread-safety: safe for concurrent use.
#ifndef KAVEX_CORE_LOGGING_H_
#define KAVEX_CORE_LOGGING_H_

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kavex {

inline constexpr std::string_view kBackendTarget = "kbackend_rocksdb";
inline constexpr std::string_view kTimerTarget = "kavex_collections::timer";
inline constexpr std::string_view kCodecTarget = "kavex_protocol::io::codec";

// The logger registered under `name`, created (writing to standard error, at
// the level the registry holds for that name) when none exists yet. Never
// null. A logger created here has one sink, a spdlog::sinks::dist_sink_mt
// that holds the standard-error sink: sinks may be added to and removed from
// it while other threads log (a logger's own sink list must not change then).
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// For a host: installs the system's loggers with levels from SPDLOG_LEVEL
// (e.g. "kbackend_rocksdb=debug,kavex_collections::timer=trace"; default
// "warn"), which also sets spdlog's global level and the levels of the other
// loggers SPDLOG_LEVEL names. Returns false, changing nothing, when the
// loggers were installed earlier (by a previous call or by the host).
bool init_logging_from_env();

// For the plug-in: creates those of the system's three loggers that do not
// exist yet, each at its level from SPDLOG_LEVEL (the level given for its
// name, else the one given without a name, else warn; unknown level names
// are ignored). Touches no other logger and not spdlog's global level, so a
// logger the host set up keeps its level. Returns false, changing nothing,
// when "kbackend_rocksdb" existed already.
bool install_own_loggers_from_env();

}  // namespace kavex

#endif  // KAVEX_CORE_LOGGING_H_
