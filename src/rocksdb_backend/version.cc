#include "rocksdb_backend/version.h"

#ifndef KAVEX_TOOLCHAIN_VERSION
#error "KAVEX_TOOLCHAIN_VERSION must be defined by the build"
#endif

namespace kavex::rocksdb_backend {

const std::string& LONG_VERSION() {
  static const std::string version = std::string("v0.7.0-rc built with ") + KAVEX_TOOLCHAIN_VERSION;
  return version;
}

}  // namespace kavex::rocksdb_backend
