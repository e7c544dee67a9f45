// One version of a file's contents in the domain's temporary folder, as the
// open files of a Location read it: fetched whole (Adopt), or followed while
// the fetch writes it (Follow), so that reads are served from the part
// already written; a reader past that part waits for its bytes. A followed
// file is whole once the fetch has answered with it (Complete), and fails
// the reads still waiting when the fetch fails (Fail) or takes longer than
// its limit (ETIMEDOUT). The file is removed when the last holder lets go of
// whole contents. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace velmora::locations {

class Contents {
 public:
  // Takes over the fetched file at `path`, whole. Error when it cannot be opened.
  static Result<std::shared_ptr<Contents>> Adopt(const std::string& path, std::string version);
  // Follows the file `path` that a fetch is writing and that holds `bytes`
  // so far; the fetch's limit ends at `deadline`. The file stays the
  // fetch's until Complete. Error when it cannot be opened.
  static Result<std::shared_ptr<Contents>> Follow(const std::string& path, int64_t bytes,
                                                  Clock::time_point deadline);
  ~Contents();
  Contents(const Contents&) = delete;
  Contents& operator=(const Contents&) = delete;

  int Fd() const { return fd_; }
  // Whether the contents are all there (and Size and Version final).
  bool Whole() const;
  // Failed: the fetch followed failed or ran out of time.
  bool Failed() const;
  // The bytes there: the file's size once whole.
  int64_t Size() const;
  // The item version the contents belong to; empty until whole.
  std::string Version() const;
  // The fetched file's path once whole (removed with the contents).
  std::string Path() const;

  // The fetch followed has written `bytes` (more than before).
  void Grew(int64_t bytes);
  // The fetch has answered with the file at `path`, the one followed under
  // its final name: the contents are whole. Error (and the contents fail)
  // when `path` is another file, or they had failed already.
  Error Complete(const std::string& path, std::string version);
  // The fetch followed failed with `err`: reads past the bytes written fail with it.
  void Fail(const Error& err);

  // How many bytes of [off, off + len) to read from Fd: 0 at or past the
  // end of whole contents, else all of them once they are written (fewer
  // only at the end). Waits while the fetch writes them, until `ctx` ends
  // (EINTR, ETIMEDOUT for its deadline) or the fetch's limit passes
  // (ETIMEDOUT); the fetch's error when it failed.
  Result<int64_t> Readable(const Context& ctx, int64_t off, int64_t len);
  // The same without waiting: none when the bytes are still to come.
  std::optional<Result<int64_t>> ReadableNow(int64_t off, int64_t len);

 private:
  Contents() = default;
  std::optional<Result<int64_t>> ReadableLocked(int64_t off, int64_t len);

  int fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string path_, version_;
  int64_t size_ = 0;
  bool whole_ = false;
  Error failed_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace velmora::locations
