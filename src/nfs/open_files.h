// Files kept open across READ and WRITE calls for a short idle time, so a
// backend's read buffer survives from one call to the next.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/result.h"
#include "nfs/fs.h"
#include "nfs/handler.h"

namespace velmora::nfs {

// An open file, closed when the last user lets go of it.
class KeptFile {
 public:
  KeptFile(FilePtr f, bool writable) : f_(std::move(f)), writable_(writable) {}
  ~KeptFile() { (void)f_->Close(); }
  File& Handle() { return *f_; }
  bool Writable() const { return writable_; }

 private:
  FilePtr f_;
  bool writable_;
};

class OpenFiles {
 public:
  OpenFiles(size_t max_files, Duration idle) : max_(max_files), idle_(idle) {}

  // The kept file of path, opened read-only (or read-write when write is
  // true) with fs when none suitable is kept.
  Result<std::shared_ptr<KeptFile>> Get(FileSystem& fs, const HandlePath& path, bool write);
  // Keeps a file just opened elsewhere (by CREATE).
  void Put(const HandlePath& path, FilePtr f, bool writable);
  // Drops the kept file of path and of everything under it.
  void Drop(const HandlePath& path);
  // Closes files idle for longer than the idle time.
  void Sweep();
  void Clear();
  size_t Size();

 private:
  struct Slot {
    std::shared_ptr<KeptFile> file;
    Clock::time_point used;
  };
  void Insert(const HandlePath& path, std::shared_ptr<KeptFile> f, std::vector<std::shared_ptr<KeptFile>>& gone);

  size_t max_;
  Duration idle_;
  std::mutex mu_;
  std::unordered_map<HandlePath, Slot> slots_;
  uint64_t drops_ = 0;  // Drop calls so far: a file opened across one is not kept
};

}  // namespace velmora::nfs
