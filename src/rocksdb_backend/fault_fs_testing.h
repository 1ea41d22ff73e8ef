// FaultFileSystem: a RocksDB file system for tests that passes every call to
// the real one until told to fail a kind of operation, so tests can make
// RocksDB meet failing writes, syncs, reads, directory operations or a full
// disk at a chosen moment. Open a database through open_db (or open_storage)
// with env() and arm the faults when the test needs them.
//
//   FaultFileSystem fs;
//   auto db = open_db(path, {.create_if_missing = true, .env = fs.env()});
//   fs.fill_disk();           // writes now fail with "No space left on device"
//   ...
//   fs.heal();                // and work again
//
// Faults may be limited to files whose name contains a text (".log" for the
// write-ahead log, ".sst" for tables).
//
// Thread-safety: safe for concurrent use (RocksDB calls it from its
// background threads while the test arms and heals faults).
#ifndef KAVEX_ROCKSDB_BACKEND_FAULT_FS_TESTING_H_
#define KAVEX_ROCKSDB_BACKEND_FAULT_FS_TESTING_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

namespace kavex::testing {

class FaultFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  // Kinds of operation, combinable as a bit mask.
  enum Op : unsigned {
    kWrite = 1,      // appends, flushes to the OS, truncation, allocation, creating files
    kSync = 2,       // file and directory syncs
    kRead = 4,       // reads of tables, logs and manifests
    kDirectory = 8,  // creating, renaming and deleting entries
    kList = 16,      // listing and opening directories
  };

  FaultFileSystem() : FileSystemWrapper(rocksdb::FileSystem::Default()) {}

  const char* Name() const override { return "FaultFileSystem"; }

  // An environment that reaches the disk through this file system; owned by
  // it. Whoever uses it must keep this object alive.
  rocksdb::Env* env() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!env_) env_ = rocksdb::NewCompositeEnv(shared_self());
    return env_.get();
  }

  // From now on, the operations in `ops` on matching files fail with `error`
  // (an IO error naming the operation unless given), after `skip` more of
  // them have succeeded.
  void fail(unsigned ops, rocksdb::IOStatus error = rocksdb::IOStatus(), uint64_t skip = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::move(error);
    skip_ = skip;
    ops_.store(ops);
  }
  // Writes, syncs and directory changes fail as on a full disk ("IO error:
  // No space left on device: ..."), and the free space reads 0; reads and
  // listings work.
  void fill_disk() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = rocksdb::IOStatus::NoSpace("injected", "No space left on device");
      skip_ = 0;
    }
    disk_full_.store(true);
    ops_.store(kWrite | kSync | kDirectory);
  }
  // Limits the faults to files whose path contains `text` (empty: all).
  void only_files_containing(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = std::move(text);
  }
  // Every operation works again.
  void heal() {
    ops_.store(0);
    disk_full_.store(false);
  }
  // Runs `hook` (unless empty) at the start of every read of a table, on the
  // reading thread, before the read itself; the hook may use the database.
  void on_table_read(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_hook_ = std::move(hook);
  }
  void run_read_hook() {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = read_hook_;
    }
    if (hook) hook();
  }
  // How many operations failed because of this object.
  uint64_t injected() const { return injected_.load(); }
  // How many bytes reads of tables, logs and manifests have returned.
  uint64_t bytes_read() const { return bytes_read_.load(); }

  // Whether an operation of kind `op` on `path` fails now; the status to
  // return in `out` when it does.
  bool should_fail(Op op, const std::string& path, rocksdb::IOStatus* out) {
    if ((ops_.load() & op) == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if ((ops_.load() & op) == 0) return false;
    if (!filter_.empty() && path.find(filter_) == std::string::npos) return false;
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    injected_.fetch_add(1);
    *out = error_.ok() ? rocksdb::IOStatus::IOError("injected fault", path) : error_;
    return true;
  }

  // --- files -------------------------------------------------------------
  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return wrap_writable(f, target()->NewWritableFile(f, o, r, d), r);
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* d) override {
    return wrap_writable(f, target()->ReopenWritableFile(f, o, r, d), r);
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* d) override {
    return wrap_writable(f, target()->ReuseWritableFile(f, old, o, r, d), r);
  }
  rocksdb::IOStatus NewRandomAccessFile(const std::string& f, const rocksdb::FileOptions& o,
                                        std::unique_ptr<rocksdb::FSRandomAccessFile>* r,
                                        rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kRead, f, &s)) return s;
    s = target()->NewRandomAccessFile(f, o, r, d);
    if (s.ok()) *r = std::make_unique<RandomAccess>(std::move(*r), this, f);
    return s;
  }
  rocksdb::IOStatus NewSequentialFile(const std::string& f, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSSequentialFile>* r,
                                      rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kRead, f, &s)) return s;
    s = target()->NewSequentialFile(f, o, r, d);
    if (s.ok()) *r = std::make_unique<Sequential>(std::move(*r), this, f);
    return s;
  }
  rocksdb::IOStatus GetFreeSpace(const std::string& path, const rocksdb::IOOptions& o, uint64_t* free,
                                 rocksdb::IODebugContext* d) override {
    if (disk_full_.load()) {
      *free = 0;
      return rocksdb::IOStatus::OK();
    }
    return target()->GetFreeSpace(path, o, free, d);
  }

  // --- directories -------------------------------------------------------
  rocksdb::IOStatus NewDirectory(const std::string& n, const rocksdb::IOOptions& o,
                                 std::unique_ptr<rocksdb::FSDirectory>* r, rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kList, n, &s)) return s;
    s = target()->NewDirectory(n, o, r, d);
    if (s.ok()) *r = std::make_unique<Directory>(std::move(*r), this, n);
    return s;
  }
  rocksdb::IOStatus GetChildren(const std::string& dir, const rocksdb::IOOptions& o, std::vector<std::string>* r,
                                rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kList, dir, &s)) return s;
    return target()->GetChildren(dir, o, r, d);
  }
  rocksdb::IOStatus DeleteFile(const std::string& f, const rocksdb::IOOptions& o,
                               rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kDirectory, f, &s)) return s;
    return target()->DeleteFile(f, o, d);
  }
  rocksdb::IOStatus CreateDir(const std::string& n, const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kDirectory, n, &s)) return s;
    return target()->CreateDir(n, o, d);
  }
  rocksdb::IOStatus CreateDirIfMissing(const std::string& n, const rocksdb::IOOptions& o,
                                       rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kDirectory, n, &s)) return s;
    return target()->CreateDirIfMissing(n, o, d);
  }
  rocksdb::IOStatus DeleteDir(const std::string& n, const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kDirectory, n, &s)) return s;
    return target()->DeleteDir(n, o, d);
  }
  rocksdb::IOStatus RenameFile(const std::string& from, const std::string& to, const rocksdb::IOOptions& o,
                               rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kDirectory, to, &s)) return s;
    return target()->RenameFile(from, to, o, d);
  }
  rocksdb::IOStatus LinkFile(const std::string& from, const std::string& to, const rocksdb::IOOptions& o,
                             rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s;
    if (should_fail(kDirectory, to, &s)) return s;
    return target()->LinkFile(from, to, o, d);
  }

 private:
  class Writable final : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    Writable(std::unique_ptr<rocksdb::FSWritableFile> t, FaultFileSystem* fs, std::string path)
        : FSWritableFileOwnerWrapper(std::move(t)), fs_(fs), path_(std::move(path)) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                             rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kWrite, path_, &s)) return s;
      return target()->Append(data, o, d);
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                             const rocksdb::DataVerificationInfo& v, rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kWrite, path_, &s)) return s;
      return target()->Append(data, o, v, d);
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t off, const rocksdb::IOOptions& o,
                                       rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kWrite, path_, &s)) return s;
      return target()->PositionedAppend(data, off, o, d);
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t off, const rocksdb::IOOptions& o,
                                       const rocksdb::DataVerificationInfo& v, rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kWrite, path_, &s)) return s;
      return target()->PositionedAppend(data, off, o, v, d);
    }
    rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kWrite, path_, &s)) return s;
      return target()->Truncate(size, o, d);
    }
    rocksdb::IOStatus Allocate(uint64_t off, uint64_t len, const rocksdb::IOOptions& o,
                               rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kWrite, path_, &s)) return s;
      return target()->Allocate(off, len, o, d);
    }
    rocksdb::IOStatus Flush(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kWrite, path_, &s)) return s;
      return target()->Flush(o, d);
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kSync, path_, &s)) return s;
      return target()->Sync(o, d);
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kSync, path_, &s)) return s;
      return target()->Fsync(o, d);
    }
    rocksdb::IOStatus RangeSync(uint64_t off, uint64_t n, const rocksdb::IOOptions& o,
                                rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kSync, path_, &s)) return s;
      return target()->RangeSync(off, n, o, d);
    }

   private:
    FaultFileSystem* fs_;
    std::string path_;
  };

  class RandomAccess final : public rocksdb::FSRandomAccessFileOwnerWrapper {
   public:
    RandomAccess(std::unique_ptr<rocksdb::FSRandomAccessFile> t, FaultFileSystem* fs, std::string path)
        : FSRandomAccessFileOwnerWrapper(std::move(t)), fs_(fs), path_(std::move(path)) {}
    rocksdb::IOStatus Read(uint64_t off, size_t n, const rocksdb::IOOptions& o, rocksdb::Slice* result,
                           char* scratch, rocksdb::IODebugContext* d) const override {
      fs_->run_read_hook();
      rocksdb::IOStatus s;
      if (fs_->should_fail(kRead, path_, &s)) return s;
      s = target()->Read(off, n, o, result, scratch, d);
      fs_->count_read(s, *result);
      return s;
    }
    rocksdb::IOStatus MultiRead(rocksdb::FSReadRequest* reqs, size_t num, const rocksdb::IOOptions& o,
                                rocksdb::IODebugContext* d) override {
      fs_->run_read_hook();
      rocksdb::IOStatus s;
      if (fs_->should_fail(kRead, path_, &s)) return s;
      s = target()->MultiRead(reqs, num, o, d);
      for (size_t i = 0; i < num; ++i) fs_->count_read(reqs[i].status, reqs[i].result);
      return s;
    }
    rocksdb::IOStatus Prefetch(uint64_t, size_t, const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
      // Reads then go through Read, where faults apply.
      return rocksdb::IOStatus::NotSupported("prefetch");
    }

   private:
    FaultFileSystem* fs_;
    std::string path_;
  };

  class Sequential final : public rocksdb::FSSequentialFileOwnerWrapper {
   public:
    Sequential(std::unique_ptr<rocksdb::FSSequentialFile> t, FaultFileSystem* fs, std::string path)
        : FSSequentialFileOwnerWrapper(std::move(t)), fs_(fs), path_(std::move(path)) {}
    rocksdb::IOStatus Read(size_t n, const rocksdb::IOOptions& o, rocksdb::Slice* result, char* scratch,
                           rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kRead, path_, &s)) return s;
      s = target()->Read(n, o, result, scratch, d);
      fs_->count_read(s, *result);
      return s;
    }
    rocksdb::IOStatus PositionedRead(uint64_t off, size_t n, const rocksdb::IOOptions& o, rocksdb::Slice* result,
                                     char* scratch, rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kRead, path_, &s)) return s;
      s = target()->PositionedRead(off, n, o, result, scratch, d);
      fs_->count_read(s, *result);
      return s;
    }

   private:
    FaultFileSystem* fs_;
    std::string path_;
  };

  class Directory final : public rocksdb::FSDirectoryWrapper {
   public:
    Directory(std::unique_ptr<rocksdb::FSDirectory> t, FaultFileSystem* fs, std::string path)
        : FSDirectoryWrapper(std::move(t)), fs_(fs), path_(std::move(path)) {}
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kSync, path_, &s)) return s;
      return FSDirectoryWrapper::Fsync(o, d);
    }
    rocksdb::IOStatus FsyncWithDirOptions(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d,
                                          const rocksdb::DirFsyncOptions& options) override {
      rocksdb::IOStatus s;
      if (fs_->should_fail(kSync, path_, &s)) return s;
      return FSDirectoryWrapper::FsyncWithDirOptions(o, d, options);
    }

   private:
    FaultFileSystem* fs_;
    std::string path_;
  };

  void count_read(const rocksdb::IOStatus& s, const rocksdb::Slice& result) {
    if (s.ok()) bytes_read_.fetch_add(result.size());
  }

  rocksdb::IOStatus wrap_writable(const std::string& f, rocksdb::IOStatus opened,
                                  std::unique_ptr<rocksdb::FSWritableFile>* r) {
    if (!opened.ok()) return opened;
    rocksdb::IOStatus s;
    if (should_fail(kWrite, f, &s)) {
      r->reset();
      return s;
    }
    *r = std::make_unique<Writable>(std::move(*r), this, f);
    return opened;
  }

  // The composite environment needs a shared owner of this file system;
  // this object's own lifetime is the caller's, so the pointer owns nothing.
  std::shared_ptr<rocksdb::FileSystem> shared_self() {
    return std::shared_ptr<rocksdb::FileSystem>(this, [](rocksdb::FileSystem*) {});
  }

  std::atomic<unsigned> ops_{0};
  std::atomic<bool> disk_full_{false};
  std::atomic<uint64_t> injected_{0};
  std::atomic<uint64_t> bytes_read_{0};
  std::mutex mutex_;
  rocksdb::IOStatus error_;
  uint64_t skip_ = 0;
  std::string filter_;
  std::function<void()> read_hook_;  // guarded by mutex_
  std::unique_ptr<rocksdb::Env> env_;
};

}  // namespace kavex::testing

#endif  // KAVEX_ROCKSDB_BACKEND_FAULT_FS_TESTING_H_
