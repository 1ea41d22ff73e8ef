// The tool's configuration: which plug-in to load and which storages to
// create, read from JSON text (comments allowed):
//
//   {"plugin": "<path, optional>",
//    "max_time_ahead_secs": 600,
//    "storages": {"<name>": {"key_expr": "demo/example/**",
//                            "strip_prefix": "demo/example",
//                            "volume": {"id": "rocksdb", "dir": "example",
//                                       "create_db": true}}}}
//
// A "volume" object gives the storage's volume_id (its "id") and, without
// "id", its volume_cfg; a "volume" string gives the volume_id alone and a
// null volume_cfg. Storages keep the order of the text. A `strip_prefix`
// must begin every key its storage's `key_expr` includes.
//
// Thread-safety: pure functions and plain values; thread-compatible.
#ifndef KAVEX_TOOL_LOCAL_HOST_CONFIG_H_
#define KAVEX_TOOL_LOCAL_HOST_CONFIG_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/kresult.h"
#include "host/interface.h"

namespace kavex::tool {

// How far ahead of the host clock a given timestamp may lie by default.
inline constexpr std::chrono::seconds kDefaultMaxTimeAhead{600};

struct HostConfig {
  // The plug-in library; nullopt: the one next to the executable.
  std::optional<std::filesystem::path> plugin;
  // How far ahead of the host clock a given timestamp may lie.
  std::chrono::seconds max_time_ahead = kDefaultMaxTimeAhead;
  std::vector<StorageConfig> storages;
};

// The configuration in `text`. A relative "plugin" path is taken relative
// to `base_dir`. Fails with "Failed to parse the configuration: {}" on text
// that is not JSON; with a message naming the member for a wrong shape
// (e.g. "Storage \"s\": `key_expr` must be a string"); and with
// "Invalid `key_expr` of storage {}" / "Invalid `strip_prefix` of storage
// {}" caused by the key-expression error; with "Storage {}: `strip_prefix` {}
// does not begin every key of `key_expr` {}" for a prefix some of the
// storage's keys lack, and with "Storage {}: `strip_prefix` {} leaves nothing
// of the keys of `key_expr` {}" for one that matches every key whole.
KResult<HostConfig> parse_host_config(std::string_view text, const std::filesystem::path& base_dir = {});

// The configuration file at `path`; fails as parse_host_config, or with
// "Failed to read the configuration file {}: {}".
KResult<HostConfig> load_host_config(const std::filesystem::path& path);

// The configuration used without a file: one storage "default" on "**",
// volume {"id": "rocksdb", "dir": "default", "create_db": true}.
HostConfig default_host_config();

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_LOCAL_HOST_CONFIG_H_
