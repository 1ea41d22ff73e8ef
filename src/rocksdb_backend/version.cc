/*
 * Joins the version text from adjacent literals during compilation.
 */
#include "rocksdb_backend/version.h"

#ifndef KAVEX_TOOLCHAIN_VERSION
#error "KAVEX_TOOLCHAIN_VERSION must be defined by the build"
#endif

namespace kavex::rocksdb_backend {

// External linkage comes from the header's extern declaration; the macro must expand to a string
// literal.
constexpr std::string_view LONG_VERSION = "v0.7.0-rc built with " KAVEX_TOOLCHAIN_VERSION;

}  // namespace kavex::rocksdb_backend
