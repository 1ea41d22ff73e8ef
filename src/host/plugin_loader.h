// Loads a storage plug-in library and resolves its "create_volume" entry.
//
// The library is loaded with RTLD_NOW | RTLD_LOCAL and is never unloaded:
// errors and key expressions created inside it may point at its read-only
// data for the rest of the process.
//
// Thread-safety: safe for concurrent use.
#ifndef KAVEX_HOST_PLUGIN_LOADER_H_
#define KAVEX_HOST_PLUGIN_LOADER_H_

#include <filesystem>
#include <string>

#include "core/kresult.h"
#include "host/interface.h"

namespace kavex {

inline constexpr const char* kPluginLibraryName = "libkbackend_rocksdb.so";
inline constexpr const char* kEntryPointName = "create_volume";

struct Plugin {
  std::filesystem::path path;
  CreateVolumeFn create_volume;
};

// The plug-in at `path`. Fails with "Failed to load storage plug-in {}: {}"
// (the loader's reason) or "Storage plug-in {} has no entry point
// `create_volume`".
KResult<Plugin> load_plugin(const std::filesystem::path& path);

}  // namespace kavex

#endif  // KAVEX_HOST_PLUGIN_LOADER_H_
