/*
 * Settles both directories by falling through choices in order: an explicit variable wins, then a
 * path under the user's home, then a relative path. A variable that is set but empty still counts
 * as set.
 */
#include "rocksdb_backend/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace kavex::rocksdb_backend {
namespace {

std::optional<std::filesystem::path> user_home() {
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, so 16384 bytes are used then. The entry's
  // strings live in this buffer, so the path is copied out before returning.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path compute_home() {
  if (const char* home = std::getenv("KAVEX_HOME")) return std::filesystem::path(home);
  if (auto home = user_home()) return *home / ".kavex";
  return std::filesystem::path(".kavex");
}

}  // namespace

const std::filesystem::path& kavex_home() {
  static const std::filesystem::path home = compute_home();
  return home;
}

std::filesystem::path volume_root() {
  if (const char* root = std::getenv("KBACKEND_ROCKSDB_ROOT")) return std::filesystem::path(root);
  return kavex_home() / "kbackend_rocksdb";
}

}  // namespace kavex::rocksdb_backend
