// The plug-in's version text.
//
// Thread-safety: a constant; safe for concurrent use.
#ifndef KAVEX_ROCKSDB_BACKEND_VERSION_H_
#define KAVEX_ROCKSDB_BACKEND_VERSION_H_

#include <string_view>

namespace kavex::rocksdb_backend {

// "v0.7.0-rc built with " followed by the compiler's version text, fixed at
// build time (constant-initialised, so ready before any use).
extern const std::string_view LONG_VERSION;

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_VERSION_H_
