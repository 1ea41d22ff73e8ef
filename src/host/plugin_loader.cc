/*
 * Opens a shared library and casts its entry symbol to a function pointer, returned with the path.
 */
#include "host/plugin_loader.h"

#include <dlfcn.h>

namespace kavex {

KResult<Plugin> load_plugin(const std::filesystem::path& path) {
  // Drops any stale error, so the reason reported below comes from this dlopen.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    return KERROR("Failed to load storage plug-in {}: {}", path.string(), why ? why : "unknown error");
  }
  void* symbol = dlsym(handle, kEntryPointName);
  if (symbol == nullptr) {
    return KERROR("Storage plug-in {} has no entry point `{}`", path.string(), kEntryPointName);
  }
  return Plugin{path, reinterpret_cast<CreateVolumeFn>(symbol)};
}

}  // namespace kavex
