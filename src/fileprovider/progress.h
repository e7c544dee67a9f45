// The progress object every entry point returns at once. Counters are
// atomic: the extension's task and the system read and write them at any time.
//
// A fetch of contents also reports, through its progress, the file its
// download writes and how many bytes that file holds so far, so that the
// system can serve the part already written while the rest arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velmora::fileprovider {

class Progress {
 public:
  explicit Progress(int64_t total = 0) : total_(total) {}

  int64_t Total() const { return total_.load(); }
  int64_t Completed() const { return completed_.load(); }
  void SetTotal(int64_t n) { total_.store(n); }
  void Add(int64_t n = 1) { completed_.fetch_add(n); }
  // Completed count = total count.
  void MarkComplete() { completed_.store(total_.load()); }
  bool Finished() const { return total_.load() > 0 && completed_.load() >= total_.load(); }

  // The system's request to stop; an extension may ignore it.
  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }

  // The download: `bytes` (more than before) are now written to `file`,
  // which the answer hands over whole (under its final name) once complete.
  using FileWatch = std::function<void(const std::string& file, int64_t bytes)>;
  void FileWritten(const std::string& file, int64_t bytes) {
    std::lock_guard lk(file_mu_);
    file_ = file;
    file_bytes_ = bytes;
    if (watch_) watch_(file_, file_bytes_);
  }
  // The system: `watch` is told every report, and at once the last one made
  // before. Calls come one at a time, in order, on the download's thread.
  void WatchFile(FileWatch watch) {
    std::lock_guard lk(file_mu_);
    watch_ = std::move(watch);
    if (watch_ && file_bytes_ >= 0) watch_(file_, file_bytes_);
  }

 private:
  std::atomic<int64_t> total_;
  std::atomic<int64_t> completed_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex file_mu_;
  std::string file_;
  int64_t file_bytes_ = -1;
  FileWatch watch_;
};

using ProgressPtr = std::shared_ptr<Progress>;

inline ProgressPtr NewProgress(int64_t total) { return std::make_shared<Progress>(total); }

}  // namespace velmora::fileprovider
