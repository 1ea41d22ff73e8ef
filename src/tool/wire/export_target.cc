#include "tool/wire/export_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/logging.h"
#include "core/text.h"

namespace kavex::tool {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBufferBytes = size_t{256} << 10;
constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixBytes = 6;
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// An error whose text ends with errno's, its code from errno.
KError errno_error(KError error, int errno_value) {
  return std::move(error).with_code(error_code_of_errno(errno_value));
}
#define KERRNO(format, ...)                                                                         \
  ([&](int e) { return errno_error(KERROR(format ": {}", __VA_ARGS__, std::strerror(e)), e); }(errno))

std::string shown(const fs::path& path) { return quoted_form(path.string()); }

fs::path directory_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

std::string temp_prefix(const fs::path& target) { return "." + target.filename().string() + std::string(kTempMarker); }

// Whether `name` is one of the temporary names of an export of `target`.
bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempSuffixBytes) return false;
  return name.substr(prefix.size()).find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open as `fd`.
bool names_open_file(const fs::path& path, int fd) {
  struct stat by_name {};
  struct stat open {};
  return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &open) == 0 && same_file(by_name, open);
}

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A new temporary file beside `target`, created with `mode` (less the umask)
// and locked for this export.
KResult<std::pair<int, fs::path>> create_temp(const fs::path& target, mode_t mode) {
  std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, kTempAlphabet.size() - 1);
  const std::string prefix = temp_prefix(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (size_t i = 0; i < kTempSuffixBytes; ++i) name += kTempAlphabet[pick(random)];
    const fs::path temp = directory_of(target) / name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return KERRNO("Failed to create a file beside {}", shown(target));
    }
    // Another export's clean-up may have taken the file between its creation
    // and the lock; then it is gone, and another name is tried.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_open_file(temp, fd)) return std::pair{fd, temp};
    ::close(fd);
  }
  return KERROR("Failed to create a file beside {}: no free temporary name", shown(target));
}

}  // namespace

ExportTarget::ExportTarget(int fd, fs::path target, fs::path temp)
    : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {
  buffer_.reserve(kBufferBytes);
}

ExportTarget::~ExportTarget() {
  if (fd_ < 0) return;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  ::close(fd_);
}

KResult<std::unique_ptr<ExportTarget>> ExportTarget::open(const fs::path& file) {
  fs::path target = file;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    target = fs::canonical(file, ec);
    if (ec) return KERROR("Failed to follow the symbolic link {}: {}", shown(file), ec.message());
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return KERRNO("Failed to open {}", shown(target));
  if (exists && S_ISDIR(st.st_mode)) {
    return KERROR("{} is a directory", shown(file)).with_code(ErrorCode::InvalidArgument);
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO or a device: written through, never replaced.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return KERRNO("Failed to open {}", shown(target));
    return std::unique_ptr<ExportTarget>(new ExportTarget(fd, std::move(target), fs::path()));
  }
  remove_leftovers(target);
  // An existing file keeps its permission bits (fchmod sets them exactly);
  // a new one is its owner's only (0600): it holds every record.
  auto [fd, temp] = KTRY(create_temp(target, exists ? (st.st_mode & 07777) : 0600));
  std::unique_ptr<ExportTarget> opened(new ExportTarget(fd, std::move(target), std::move(temp)));
  if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) {
    return KERRNO("Failed to write {}", shown(opened->temp_));
  }
  return opened;
}

KResult<void> ExportTarget::flush() {
  if (!write_all(fd_, buffer_)) return KERRNO("Failed to write {}", shown(written()));
  buffer_.clear();
  return ok_result();
}

KResult<void> ExportTarget::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferBytes) KTRY(flush());
  if (bytes.size() >= kBufferBytes) {
    if (!write_all(fd_, bytes)) return KERRNO("Failed to write {}", shown(written()));
    return ok_result();
  }
  buffer_.append(bytes);
  return ok_result();
}

KResult<void> ExportTarget::commit() {
  KTRY(flush());
  if (temp_.empty()) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return KERRNO("Failed to close {}", shown(target_));
    return ok_result();
  }
  if (::fsync(fd_) != 0) return KERRNO("Failed to write {}", shown(temp_));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return KERRNO("Failed to rename {} to {}", shown(temp_), shown(target_));
  }
  // Renamed: the temporary's name is the target's now, and the destructor
  // must not remove it. The lock goes with the close.
  const int fd = std::exchange(fd_, -1);
  const bool closed = ::close(fd) == 0;
  const int close_errno = errno;
  const fs::path dir = directory_of(target_);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || ::fsync(dir_fd) != 0) {
    const int e = errno;
    if (dir_fd >= 0) ::close(dir_fd);
    errno = e;
    return KERRNO("Failed to sync directory {}", shown(dir));
  }
  ::close(dir_fd);
  if (!closed) {
    errno = close_errno;
    return KERRNO("Failed to close {}", shown(target_));
  }
  return ok_result();
}

size_t ExportTarget::remove_leftovers(const fs::path& target) {
  const std::string prefix = temp_prefix(target);
  std::error_code ec;
  fs::directory_iterator entries(directory_of(target), ec);
  if (ec) return 0;
  size_t removed = 0;
  for (const auto& entry : entries) {
    const fs::path path = entry.path();
    if (!is_temp_name(path.filename().string(), prefix)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Only this user's regular files that no running export holds, and only
    // while the name is still theirs (a finished export renames its own).
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_open_file(path, fd) && ::unlink(path.c_str()) == 0) {
      ++removed;
      logger("kavex_host")->info("Removed {}, left by an unfinished export", shown(path));
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace kavex::tool
