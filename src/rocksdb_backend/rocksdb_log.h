// RocksdbLogger: RocksDB's own info log sent to the plug-in's logger
// ("kbackend_rocksdb") instead of a LOG file beside the data.
//
// Every database the system opens gets one, so RocksDB writes no LOG file:
// short runs leave none behind, and a full disk cannot make a failed log
// write end the process. Each line names the database it comes from.
// RocksDB's levels map as follows:
//
//   RocksDB        spdlog
//   DEBUG          trace
//   INFO, HEADER   debug    (option dumps, compaction and flush progress)
//   WARN           warn     (write stalls, background errors it retries)
//                  debug    for the nesting count of file deletions
//                           ("File Deletions Disabled, but already
//                           disabled. Counter: N", seen at each checkpoint)
//                  error    when it reports bytes dropped from a log
//                           (damaged write-ahead log records lost at
//                           recovery)
//   ERROR          error    (background errors)
//   FATAL          critical
//
// The threshold follows the spdlog logger's level at each call, so raising
// the logger's level at run time takes effect at once.
//
// Thread-safety: safe for concurrent use (RocksDB logs from its background
// threads).
#ifndef KAVEX_ROCKSDB_BACKEND_ROCKSDB_LOG_H_
#define KAVEX_ROCKSDB_BACKEND_ROCKSDB_LOG_H_

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <string>

#include <rocksdb/env.h>
#include <spdlog/spdlog.h>

namespace kavex::rocksdb_backend {

class RocksdbLogger final : public rocksdb::Logger {
 public:
  // Lines are prefixed with "RocksDB <quoted db_path>: ".
  explicit RocksdbLogger(const std::filesystem::path& db_path);

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override;
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override;
  void LogHeader(const char* format, va_list ap) override;
  rocksdb::InfoLogLevel GetInfoLogLevel() const override;

  // The spdlog level a RocksDB level is logged at.
  static spdlog::level::level_enum level_of(rocksdb::InfoLogLevel level);

 private:
  void write(spdlog::level::level_enum level, const char* format, va_list ap);

  std::shared_ptr<spdlog::logger> log_;
  std::string prefix_;
};

}  // namespace kavex::rocksdb_backend

#endif  // KAVEX_ROCKSDB_BACKEND_ROCKSDB_LOG_H_
