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
#include <functional>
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
// that is not JSON; with "Duplicate member `{}` in {}" for a member given
// twice in one object (naming the object's place, "the configuration" at
// the top level); with "Storage name {} must be a plain name: not empty,
// \".\" or \"..\", without \"/\""; with a message naming the member for a
// wrong shape (e.g. "Storage \"s\": `key_expr` must be a string"); and with
// "Invalid `key_expr` of storage {}" / "Invalid `strip_prefix` of storage
// {}" caused by the key-expression error; with "Storage {}: `strip_prefix` {}
// does not begin every key of `key_expr` {}" for a prefix some of the
// storage's keys lack, and with "Storage {}: `strip_prefix` {} leaves nothing
// of the keys of `key_expr` {}" for one that matches every key whole.
KResult<HostConfig> parse_host_config(std::string_view text, const std::filesystem::path& base_dir = {});

// Whether `name` can stand as one plain path component: not empty, "." or
// "..", without "/" or NUL.
bool is_plain_name(std::string_view name);

// The checks of the storages' "dir" settings (a storage without a string
// "dir" is left to the plug-in) against the volume's `root`, the database
// paths given by `database_path` (the plug-in's rule) and resolved as far
// as the directories exist (symbolic links and ".." followed). Fails with
// "Storage {}: `dir` is empty; give the storage a directory of its own in
// the root"; with "Storage {}: `dir` {} leads to {}, which is not inside the
// root {}" for a relative `dir` that does not end below the root (an
// absolute one names its place outright and is taken); with "Storages {}
// and {} share the database directory {}; give each storage a `dir` of its
// own".
KResult<void> check_database_dirs(const HostConfig& config, const std::filesystem::path& root,
                                  const std::function<std::filesystem::path(std::string_view dir)>& database_path);

// The configuration file at `path`; fails as parse_host_config, or with
// "Failed to read the configuration file {}: {}".
KResult<HostConfig> load_host_config(const std::filesystem::path& path);

// The configuration used without a file: one storage "default" on "**",
// volume {"id": "rocksdb", "dir": "default", "create_db": true}.
HostConfig default_host_config();

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_LOCAL_HOST_CONFIG_H_
