// The file an export writes, by what `FILE` names:
//  - a regular file, or nothing yet: the bytes go to a temporary file beside
//    it, ".FILE.tmp-XXXXXX", which commit() syncs and renames over FILE, so
//    a failed or killed export never harms an earlier one. An existing FILE
//    keeps its permission bits; a new one is its owner's only (0600), as it
//    holds every record. The temporaries that killed exports left beside
//    FILE are removed first.
//  - a symbolic link: followed, deliberately, as a shell's `>` follows it:
//    the file it leads to is written as above and the link stays a link. A
//    link that leads to no file is refused.
//  - anything else (a FIFO, a character or block device): opened and written
//    through as a stream, never replaced; commit() flushes and closes it.
//    Opening a FIFO waits for its reader, as any writer of a FIFO does.
//  - a directory: refused.
// Every failure of a write, of the final sync, rename or close is reported.
//
// A temporary is locked (flock) while its export runs; the clean-up removes
// only temporaries of FILE's exact pattern, owned by this user, that no
// running export holds, so two exports to one file never harm each other.
//
// Thread-safety: an ExportTarget is used by one thread at a time.
#ifndef KAVEX_TOOL_WIRE_EXPORT_TARGET_H_
#define KAVEX_TOOL_WIRE_EXPORT_TARGET_H_

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/kresult.h"

namespace kavex::tool {

class ExportTarget {
 public:
  // Opens the target `file` names. Fails with "Failed to follow the symbolic
  // link {}: {}", "{} is a directory", "Failed to open {}: {}" (a stream
  // target) or "Failed to create a file beside {}: {}".
  [[nodiscard]] static KResult<std::unique_ptr<ExportTarget>> open(const std::filesystem::path& file);

  // An uncommitted target is abandoned: its temporary file removed (the
  // target left as it was), or its stream closed.
  ~ExportTarget();
  ExportTarget(const ExportTarget&) = delete;
  ExportTarget& operator=(const ExportTarget&) = delete;

  // Appends `bytes`. Fails with "Failed to write {}: {}" (the temporary file
  // or the stream), its code from the errno.
  [[nodiscard]] KResult<void> write(std::string_view bytes);
  // Writes what is buffered; for a temporary file, syncs it, renames it over
  // the target and syncs the directory; closes. Fails with "Failed to write
  // {}: {}", "Failed to rename {} to {}: {}", "Failed to sync directory {}:
  // {}" or "Failed to close {}: {}"; the temporary is then removed.
  // REQUIRES: not committed yet.
  [[nodiscard]] KResult<void> commit();

  // The temporary files of earlier exports of `target` (by name, uid and
  // lock, as above) in its directory, removed; gives how many.
  static size_t remove_leftovers(const std::filesystem::path& target);

 private:
  ExportTarget(int fd, std::filesystem::path target, std::filesystem::path temp);
  KResult<void> flush();
  // The file being written: the temporary, or the stream's target.
  const std::filesystem::path& written() const { return temp_.empty() ? target_ : temp_; }

  int fd_;
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty for a stream
  std::string buffer_;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_WIRE_EXPORT_TARGET_H_
