/*
 * Works out from the environment, a root's service file and the database locks which service has
 * the databases a command wants. File system calls made here take an error_code, so an unreadable
 * place gives nullopt or false and no exception.
 */
#include "tool/local/running_service.h"

#include <cstdlib>
#include <system_error>

#include "tool/wire/service_file.h"

namespace kavex::tool {
namespace {

// `path` (absolute) under $KAVEX_SYSTEM_ROOT, or as it is.
std::filesystem::path under_system_root(const std::filesystem::path& path) {
  const char* system_root = std::getenv("KAVEX_SYSTEM_ROOT");
  if (system_root == nullptr || *system_root == '\0') return path;
  // relative_path() drops the leading "/"; joining with an absolute path would discard
  // system_root. With /tmp/r, /etc/x becomes /tmp/r/etc/x.
  return std::filesystem::path(system_root) / path.relative_path();
}

bool set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

std::optional<RunningService> running_service(const std::filesystem::path& root,
                                              const rocksdb_backend::DatabaseFiles& files) {
  const auto record = read_service_file(root);
  if (!record) return std::nullopt;
  std::error_code ec;
  // increment(ec) reports an error where ++ would throw, and the loop then ends.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    if (files.lock_holder(it->path()) == record->pid) return RunningService{record->url, record->pid, it->path()};
  }
  return std::nullopt;
}

std::optional<InstalledService> installed_service() {
  InstalledService service{under_system_root(KAVEX_PACKAGE_CONFIG), under_system_root(KAVEX_PACKAGE_STATE_DIR)};
  std::error_code ec;
  if (!std::filesystem::exists(service.config, ec)) return std::nullopt;
  return service;
}

bool databases_chosen_by_environment() { return set("KBACKEND_ROCKSDB_ROOT") || set("KAVEX_HOME"); }

bool installed_root_visible(const InstalledService& service) {
  std::error_code ec;
  (void)std::filesystem::status(service.root / std::string(kServiceFileName), ec);
  // Success and "not found" are both clear answers; an error such as permission denied gives
  // false.
  return !ec || ec == std::errc::no_such_file_or_directory;
}

}  // namespace kavex::tool
