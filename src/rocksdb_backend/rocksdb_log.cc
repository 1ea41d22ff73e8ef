#include "rocksdb_backend/rocksdb_log.h"

#include <cstdio>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/text.h"

namespace kavex::rocksdb_backend {

RocksdbLogger::RocksdbLogger(const std::filesystem::path& db_path)
    : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL),
      log_(logger(kBackendTarget)),
      prefix_(fmt::format("RocksDB {}: ", quoted_form(utf8_lossy(db_path.native())))) {}

spdlog::level::level_enum RocksdbLogger::level_of(rocksdb::InfoLogLevel level) {
  switch (level) {
    case rocksdb::InfoLogLevel::DEBUG_LEVEL: return spdlog::level::trace;
    case rocksdb::InfoLogLevel::INFO_LEVEL:
    case rocksdb::InfoLogLevel::HEADER_LEVEL: return spdlog::level::debug;
    case rocksdb::InfoLogLevel::WARN_LEVEL: return spdlog::level::warn;
    case rocksdb::InfoLogLevel::ERROR_LEVEL: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

rocksdb::InfoLogLevel RocksdbLogger::GetInfoLogLevel() const {
  switch (log_->level()) {
    case spdlog::level::trace: return rocksdb::InfoLogLevel::DEBUG_LEVEL;
    case spdlog::level::debug: return rocksdb::InfoLogLevel::INFO_LEVEL;
    case spdlog::level::info:
    case spdlog::level::warn:
    // Warnings of bytes dropped from a log are logged as errors, so RocksDB
    // must pass warnings on at the error level too; write() drops the rest.
    case spdlog::level::err: return rocksdb::InfoLogLevel::WARN_LEVEL;
    default: return rocksdb::InfoLogLevel::FATAL_LEVEL;
  }
}

void RocksdbLogger::Logv(const char* format, va_list ap) { write(spdlog::level::debug, format, ap); }

void RocksdbLogger::Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) {
  // A log reader that skips damaged bytes reports them with a warning; at
  // recovery those are acknowledged writes lost, which is an error.
  if (level == rocksdb::InfoLogLevel::WARN_LEVEL &&
      std::string_view(format).find("dropping") != std::string_view::npos) {
    write(spdlog::level::err, format, ap);
    return;
  }
  // File deletions disabled while already disabled, and enabled while still
  // disabled by another holder: the nesting count of a checkpoint (which
  // disables them around its own copy) reported as a warning, with nothing
  // wrong. Shown with the progress lines.
  if (level == rocksdb::InfoLogLevel::WARN_LEVEL &&
      std::string_view(format).find("File Deletions") != std::string_view::npos &&
      std::string_view(format).find("Counter") != std::string_view::npos) {
    write(spdlog::level::debug, format, ap);
    return;
  }
  write(level_of(level), format, ap);
}

void RocksdbLogger::LogHeader(const char* format, va_list ap) { write(spdlog::level::debug, format, ap); }

void RocksdbLogger::write(spdlog::level::level_enum level, const char* format, va_list ap) {
  if (!log_->should_log(level)) return;
  // RocksDB is not exception-safe: nothing may leave this function.
  try {
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    if (n < 0) {
      va_end(again);
      return;
    }
    std::string text = prefix_;
    if (static_cast<size_t>(n) < sizeof small) {
      text.append(small, static_cast<size_t>(n));
    } else {
      const size_t start = text.size();
      text.resize(start + static_cast<size_t>(n) + 1);
      std::vsnprintf(text.data() + start, static_cast<size_t>(n) + 1, format, again);
      text.resize(start + static_cast<size_t>(n));
    }
    va_end(again);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // One entry, one line: RocksDB's multi-line texts (a version edit in an
    // error) are joined with spaces.
    std::string joined;
    joined.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') {
        joined.push_back(text[i]);
        continue;
      }
      while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\n')) ++i;
      joined.push_back(' ');
    }
    text = std::move(joined);
    log_->log(level, "{}", text);
  } catch (...) {
  }
}

}  // namespace kavex::rocksdb_backend
