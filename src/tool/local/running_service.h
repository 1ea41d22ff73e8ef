// Which running `kavex-host serve` holds the databases a command is about to
// open: the service a root's service file names (wire/service_file.h), when
// that process holds a database in the root; and the installed service of
// the Debian package (its configuration and its databases' root), found
// where the package puts them.
//
// Thread-safety: the functions share no state; they read the file system
// and the environment.
#ifndef KAVEX_TOOL_LOCAL_RUNNING_SERVICE_H_
#define KAVEX_TOOL_LOCAL_RUNNING_SERVICE_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "rocksdb_backend/offline.h"

namespace kavex::tool {

struct RunningService {
  std::string url;  // "http://HOST:PORT"
  pid_t pid = 0;
  // A database in the root whose lock the service holds.
  std::filesystem::path database;
};

// The service that `root`'s service file names, when that process holds the
// lock of a database directly in `root` (so a file a killed service left,
// or one whose pid now names another program, is not taken); else nullopt.
std::optional<RunningService> running_service(const std::filesystem::path& root,
                                              const rocksdb_backend::DatabaseFiles& files);

// The Debian package's service: its configuration file and its databases'
// root (KBACKEND_ROCKSDB_ROOT in its unit), /etc/kavex-host/config.json and
// /var/lib/kavex-host, both under $KAVEX_SYSTEM_ROOT when it is set (a
// directory standing for /, as tests use it).
struct InstalledService {
  std::filesystem::path config;
  std::filesystem::path root;
};

// The installed service when its configuration file exists; else nullopt.
std::optional<InstalledService> installed_service();

// Whether the user chose where the databases lie: KBACKEND_ROCKSDB_ROOT or
// KAVEX_HOME is set. Without either, the databases are the user's own, under
// ~/.kavex, and a command looks for the installed service first.
bool databases_chosen_by_environment();

// Whether this user can tell if the installed service runs: its root, or the
// absence of its root, is visible (the package's root is readable by root
// only).
bool installed_root_visible(const InstalledService& service);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_LOCAL_RUNNING_SERVICE_H_
