// The plug-in's version text.
//
// Thread-safety: safe for concurrent use.
#ifndef KAVEX_ROCKSDB_BACKEND_VERSION_H_
#define KAVEX_ROCKSDB_BACKEND_VERSION_H_

#include <string>

namespace kavex::rocksdb_backend {

// "v0.7.0-rc built with " followed by the compiler's version text, fixed at
// build time. Built on first use, then kept.
const std::string& LONG_VERSION();

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_VERSION_H_
