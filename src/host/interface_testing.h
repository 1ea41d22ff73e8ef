// Test support for code that drives storages the way a host does: the
// runtime and the collecting reply channel the host tool uses, temporary
// directories and reading a file whole.
//
// Thread-safety: see async/runtime.h and host/collecting_channel.h; a TempDir
// is thread-compatible.
#ifndef KAVEX_HOST_INTERFACE_TESTING_H_
#define KAVEX_HOST_INTERFACE_TESTING_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "async/runtime.h"
#include "host/collecting_channel.h"

namespace kavex::testing {

using kavex::CollectingChannel;
using kavex::Runtime;

// A fresh directory under the system's temporary directory, removed with
// everything in it when destroyed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavex-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path` ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kavex::testing

#endif  // KAVEX_HOST_INTERFACE_TESTING_H_
