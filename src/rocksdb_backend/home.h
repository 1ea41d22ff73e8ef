// Where the plug-in keeps its databases: the host home directory and the
// volume's root directory, settled from the environment.
//
// Thread-safety: safe for concurrent use.
#ifndef KAVEX_ROCKSDB_BACKEND_HOME_H_
#define KAVEX_ROCKSDB_BACKEND_HOME_H_

#include <filesystem>

namespace kavex::rocksdb_backend {

// The host home directory: $KAVEX_HOME when set; otherwise the user's home
// ($HOME, else the user database's entry) joined with ".kavex"; otherwise the
// relative ".kavex". Worked out once per process, on first use.
const std::filesystem::path& kavex_home();

// The root of all databases: $KBACKEND_ROCKSDB_ROOT when set (even empty),
// its bytes unchanged; otherwise kavex_home() / "kbackend_rocksdb". Read anew
// on every call.
std::filesystem::path volume_root();

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_HOME_H_
