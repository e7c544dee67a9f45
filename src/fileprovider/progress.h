// The progress object every entry point returns at once. Counters are
// atomic: the extension's task and the system read and write them at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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

 private:
  std::atomic<int64_t> total_;
  std::atomic<int64_t> completed_{0};
  std::atomic<bool> cancelled_{false};
};

using ProgressPtr = std::shared_ptr<Progress>;

inline ProgressPtr NewProgress(int64_t total) { return std::make_shared<Progress>(total); }

}  // namespace velmora::fileprovider
