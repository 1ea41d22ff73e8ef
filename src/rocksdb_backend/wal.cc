#include "rocksdb_backend/wal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/transaction_log.h>

#include "core/logging.h"
#include "core/text.h"
#include "rocksdb_backend/db.h"

namespace kavex::rocksdb_backend {
namespace {

// --- CRC-32C (Castagnoli), as RocksDB checksums its log records ----------

struct Crc32cTable {
  std::array<uint32_t, 256> entries{};
  constexpr Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
      entries[i] = crc;
    }
  }
};
constexpr Crc32cTable kCrc32c;

uint32_t crc32c_portable(uint32_t crc, const unsigned char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = kCrc32c.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
[[gnu::target("sse4.2")]] uint32_t crc32c_sse42(uint32_t crc, const unsigned char* data, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; n -= 8, data += 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  crc = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++data) crc = __builtin_ia32_crc32qi(crc, *data);
  return crc;
}
#endif

uint32_t crc32c(const char* data, size_t n) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return ~crc32c_sse42(~0u, bytes, n);
#endif
  return ~crc32c_portable(~0u, bytes, n);
}

// A record's stored checksum is masked (rotated and offset).
uint32_t unmask(uint32_t masked) {
  const uint32_t rotated = masked - 0xa282ead8u;
  return (rotated >> 17) | (rotated << 15);
}

uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

// --- The log format ---------------------------------------------------------
//
// A log is a sequence of 32 KiB blocks. Each holds physical records: a
// header (checksum 4 bytes, length 2, type 1, and for the recyclable types a
// log number 4 more) and the payload. A write (a RocksDB write batch: sequence
// number 8 bytes, record count 4, the records) is one full physical record or
// a first, middles and a last one. Fewer than a header's bytes left at the end
// of a block are padding. The checksum covers the type, the log number if
// any, and the payload.

constexpr size_t kBlockSize = 32768;
constexpr size_t kHeaderSize = 7;
constexpr size_t kRecyclableHeaderSize = 11;
constexpr size_t kWriteHeaderSize = 12;

enum RecordType : unsigned {
  kZero = 0,
  kFull = 1,
  kFirst = 2,
  kMiddle = 3,
  kLast = 4,
  kRecyclableFull = 5,
  kRecyclableLast = 8,
  kSetCompression = 9,  // a note at the start of a compressed log; carries no write
};

class WalReader {
 public:
  WalReader(WalContents& out) : out_(out) {}

  // Reads the next block (at most kBlockSize bytes; fewer only at the end).
  void block(const char* data, size_t size, bool last) {
    size_t pos = 0;
    while (!stopped_) {
      const size_t left = size - pos;
      if (left < kHeaderSize) {
        // Padding, or at the end of the log a header cut short.
        if (last && std::any_of(data + pos, data + size, [](char c) { return c != 0; })) {
          cut_short(offset_ + pos);
        }
        break;
      }
      const char* header = data + pos;
      const size_t length =
          static_cast<unsigned char>(header[4]) | (size_t{static_cast<unsigned char>(header[5])} << 8);
      const unsigned type = static_cast<unsigned char>(header[6]);
      if (type == kZero && length == 0) break;  // preallocated space: the rest of the block is empty
      const bool recyclable = type >= kRecyclableFull && type <= kRecyclableLast;
      const size_t header_size = recyclable ? kRecyclableHeaderSize : kHeaderSize;
      const uint64_t at = offset_ + pos;
      // At the end of the log, a record longer than what is left is a write
      // that was never finished, unless whole records follow it (then its
      // length is what is damaged).
      if (left < header_size + length && last && !out_.damaged() && next_record(data, size, pos + 1) == size) {
        cut_short(at);
        break;
      }
      if (left < header_size + length || unmask(le32(header)) != crc32c(header + 6, header_size - 6 + length)) {
        // Recovery stops here. To count what it drops, the reading goes on
        // at the next record of the block whose checksum holds (the length
        // read here may be what is damaged).
        damaged(at, left < header_size + length ? "a record longer than its block" : "checksum mismatch");
        pos = next_record(data, size, pos + 1);
        continue;
      }
      if (recyclable && le32(header + 7) != static_cast<uint32_t>(out_.number)) {
        stopped_ = true;  // left from the file's earlier use: the log ends here
        break;
      }
      pos += header_size + length;
      physical(at, recyclable ? type - (kRecyclableFull - kFull) : type,
               std::string_view(header + header_size, length), offset_ + pos);
    }
    offset_ += size;
  }

  // The first position from `from` on where a whole record with a valid
  // checksum starts in the block; `size` when there is none.
  static size_t next_record(const char* data, size_t size, size_t from) {
    for (size_t p = from; p + kHeaderSize <= size; ++p) {
      const char* header = data + p;
      const unsigned type = static_cast<unsigned char>(header[6]);
      if (type < kFull || type > kRecyclableLast) continue;
      const size_t header_size = type >= kRecyclableFull ? kRecyclableHeaderSize : kHeaderSize;
      const size_t length =
          static_cast<unsigned char>(header[4]) | (size_t{static_cast<unsigned char>(header[5])} << 8);
      if (p + header_size + length > size) continue;
      if (unmask(le32(header)) == crc32c(header + 6, header_size - 6 + length)) return p;
    }
    return size;
  }

  void end() {
    if (fragment_) cut_short(fragment_start_);
    if (!out_.damaged()) out_.kept_bytes = out_.size;
  }

 private:
  void physical(uint64_t at, unsigned type, std::string_view payload, uint64_t end) {
    switch (type) {
      case kFull:
        if (fragment_) {
          damaged(fragment_start_, "a write without its end");
          fragment_ = false;
        }
        write(at, payload.substr(0, kWriteHeaderSize), payload.size(), end);
        return;
      case kFirst:
        if (fragment_) damaged(fragment_start_, "a write without its end");
        fragment_ = true;
        fragment_start_ = at;
        fragment_head_.assign(payload.substr(0, kWriteHeaderSize));
        fragment_size_ = payload.size();
        return;
      case kMiddle:
      case kLast:
        if (!fragment_) {
          damaged(at, "a part of a write without its start");
          return;
        }
        if (fragment_head_.size() < kWriteHeaderSize) {
          fragment_head_.append(payload.substr(0, kWriteHeaderSize - fragment_head_.size()));
        }
        fragment_size_ += payload.size();
        if (type == kLast) {
          fragment_ = false;
          write(fragment_start_, fragment_head_, fragment_size_, end);
        }
        return;
      case kSetCompression:
        return;
      default:
        damaged(at, fmt::format("a record of unknown type {}", type));
    }
  }

  // A whole write, `head` its first bytes.
  void write(uint64_t at, std::string_view head, uint64_t size, uint64_t end) {
    if (size < kWriteHeaderSize) {
      damaged(at, "a write shorter than its header");
      return;
    }
    const uint32_t records = le32(head.data() + 8);
    if (out_.damaged()) {
      ++out_.writes_after;
      out_.records_after += records;
      return;
    }
    ++out_.writes;
    out_.records += records;
    out_.kept_bytes = end;
  }

  void damaged(uint64_t at, std::string what) {
    fragment_ = false;
    if (out_.damaged()) return;
    out_.damage_at = at;
    out_.damage = std::move(what);
  }

  void cut_short(uint64_t at) {
    fragment_ = false;
    if (!out_.damaged()) {
      out_.damage_at = at;
      out_.damage = "a write cut short at the end of the log";
      out_.unfinished = true;
    }
    stopped_ = true;
  }

  WalContents& out_;
  uint64_t offset_ = 0;
  bool stopped_ = false;
  bool fragment_ = false;
  uint64_t fragment_start_ = 0;
  uint64_t fragment_size_ = 0;
  std::string fragment_head_;
};

// The number of a log file name ("000014.log"); nullopt for other names.
std::optional<uint64_t> log_number(std::string_view name) {
  if (!name.ends_with(".log") || name.size() <= 4) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - 4);
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

KError read_failure(std::string_view name, const rocksdb::Status& status) {
  return KERROR("could not read the write-ahead log {}: {}", name, status.ToString()).with_code(error_code_of(status));
}

KResult<void> read_wal(rocksdb::Env& env, const std::filesystem::path& dir, WalContents& out) {
  std::unique_ptr<rocksdb::SequentialFile> file;
  rocksdb::Status status = env.NewSequentialFile((dir / out.name).native(), &file, rocksdb::EnvOptions());
  if (!status.ok()) return read_failure(out.name, status);
  WalReader reader(out);
  std::string scratch(kBlockSize, '\0');
  uint64_t read = 0;
  while (true) {
    // A block, in as many reads as it takes.
    std::string block;
    while (block.size() < kBlockSize) {
      rocksdb::Slice got;
      status = file->Read(kBlockSize - block.size(), &got, scratch.data());
      if (!status.ok()) return read_failure(out.name, status);
      if (got.empty()) break;
      block.append(got.data(), got.size());
    }
    read += block.size();
    const bool last = block.size() < kBlockSize;
    if (!block.empty()) reader.block(block.data(), block.size(), last);
    if (last) break;
  }
  out.size = read;
  reader.end();
  return ok_result();
}

std::string utc_now_for_names() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

rocksdb::Status sync_directory(rocksdb::Env& env, const std::filesystem::path& dir) {
  std::unique_ptr<rocksdb::Directory> handle;
  rocksdb::Status status = env.NewDirectory(dir.native(), &handle);
  if (status.ok()) status = handle->Fsync();
  return status;
}

// Writes `contents` to `path` through a temporary file renamed over it, the
// file and its directory synced.
rocksdb::Status write_file_atomically(rocksdb::Env& env, const std::filesystem::path& path,
                                      std::string_view contents) {
  const std::string temporary = path.native() + ".new";
  std::unique_ptr<rocksdb::WritableFile> file;
  rocksdb::Status status = env.NewWritableFile(temporary, &file, rocksdb::EnvOptions());
  if (status.ok()) status = file->Append(as_slice(contents));
  if (status.ok()) status = file->Sync();
  if (file) {
    const rocksdb::Status closed = file->Close();
    if (status.ok()) status = closed;
  }
  if (status.ok()) status = env.RenameFile(temporary, path.native());
  if (status.ok()) status = sync_directory(env, path.parent_path());
  if (!status.ok()) env.DeleteFile(temporary).PermitUncheckedError();
  return status;
}

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> instance = logger(kBackendTarget);
  return instance;
}

}  // namespace

KResult<std::vector<WalContents>> read_wal_files(rocksdb::Env& env, const std::filesystem::path& dir) {
  std::vector<std::string> children;
  rocksdb::Status status = env.GetChildren(dir.native(), &children);
  if (!status.ok()) {
    return KERROR("could not list the write-ahead logs: {}", status.ToString()).with_code(error_code_of(status));
  }
  std::vector<WalContents> logs;
  for (auto& name : children) {
    if (auto number = log_number(name)) logs.push_back(WalContents{.name = std::move(name), .number = *number});
  }
  std::sort(logs.begin(), logs.end(), [](const WalContents& a, const WalContents& b) { return a.number < b.number; });
  for (auto& log : logs) KTRY(read_wal(env, dir, log));
  return logs;
}

KResult<std::filesystem::path> copy_to_lost_and_found(rocksdb::Env& env, const std::filesystem::path& dir,
                                                      const WalContents& log) {
  const std::filesystem::path folder = dir / kLostAndFound;
  const auto failed = [&](const rocksdb::Status& status) {
    return KERROR("could not keep a copy of the write-ahead log {} in {}: {}", log.name, quoted_form(folder.native()),
                  status.ToString())
        .with_code(error_code_of(status));
  };
  rocksdb::Status status = env.CreateDirIfMissing(folder.native());
  if (!status.ok()) return failed(status);
  const std::string stem = fmt::format("{:06}-{}", log.number, utc_now_for_names());
  std::filesystem::path target = folder / (stem + ".log");
  for (int n = 2; env.FileExists(target.native()).ok(); ++n) target = folder / fmt::format("{}-{}.log", stem, n);

  std::unique_ptr<rocksdb::SequentialFile> source;
  status = env.NewSequentialFile((dir / log.name).native(), &source, rocksdb::EnvOptions());
  if (!status.ok()) return failed(status);
  std::unique_ptr<rocksdb::WritableFile> copy;
  status = env.NewWritableFile(target.native(), &copy, rocksdb::EnvOptions());
  if (!status.ok()) return failed(status);
  std::string scratch(size_t{1} << 20, '\0');
  while (status.ok()) {
    rocksdb::Slice got;
    status = source->Read(scratch.size(), &got, scratch.data());
    if (!status.ok() || got.empty()) break;
    status = copy->Append(got);
  }
  if (status.ok()) status = copy->Sync();
  const rocksdb::Status closed = copy->Close();
  if (status.ok()) status = closed;
  if (status.ok()) status = sync_directory(env, folder);
  if (status.ok()) status = sync_directory(env, dir);
  if (!status.ok()) {
    env.DeleteFile(target.native()).PermitUncheckedError();
    return failed(status);
  }
  return target;
}

std::optional<uint64_t> WalMarker::read(rocksdb::Env& env, const std::filesystem::path& dir) {
  std::string contents;
  if (!rocksdb::ReadFileToString(&env, (dir / kWalMarkerName).native(), &contents).ok()) return std::nullopt;
  while (!contents.empty() && (contents.back() == '\n' || contents.back() == ' ')) contents.pop_back();
  return log_number(contents);
}

void WalMarker::update(rocksdb::DB& db) {
  std::unique_ptr<rocksdb::LogFile> live;
  if (!db.GetCurrentWalFile(&live).ok() || !live) return;
  const uint64_t number = live->LogNumber();
  std::lock_guard<std::mutex> lock(mutex_);
  if (number == written_) return;
  const rocksdb::Status status =
      write_file_atomically(*env_, dir_ / kWalMarkerName, fmt::format("{:06}.log\n", number));
  if (!status.ok()) {
    log()->warn("RocksDB {}: could not note the write-ahead log in use in {}: {}; a later open cannot tell if it "
                "goes missing",
                quoted_form(utf8_lossy(dir_.native())), kWalMarkerName, status.ToString());
    return;
  }
  written_ = number;
}

void WalMarker::clear_if_flushed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (written_ == 0) return;
  auto logs = read_wal_files(*env_, dir_);
  if (!logs.ok()) return;
  for (const auto& log : *logs) {
    if (log.records > 0 || log.damaged()) return;
  }
  if (env_->DeleteFile((dir_ / kWalMarkerName).native()).ok()) written_ = 0;
}

void WalMarker::OnFlushCompleted(rocksdb::DB* db, const rocksdb::FlushJobInfo& /*info*/) {
  if (db != nullptr) update(*db);
}

}  // namespace kavex::rocksdb_backend
