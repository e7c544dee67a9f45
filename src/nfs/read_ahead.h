// Reading a file ahead for a client that reads it one call at a time.
//
// A READ that goes on from the previous one plans the range after it, and a
// thread of the connection reads that range while the reply goes out and the
// client asks again, so the next READ finds its bytes ready and only sends
// them. What was read ahead serves a READ only while the file's version
// (File::Version) is still the one it was read under, so a change by any
// writer since is seen; a file without a version is never read ahead, nor
// ranges below kMinReadAhead (their copy costs less than waking a thread).
// One range is held at a time, in one pooled buffer; a planned range does not
// keep its file open.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"
#include "nfs/open_files.h"
#include "nfs/rpc.h"

namespace velmora::nfs {

class ReadAhead {
 public:
  static constexpr uint32_t kMinReadAhead = 32 << 10;

  // The reading thread starts with the first range planned and ends after
  // `idle` without one.
  explicit ReadAhead(Duration idle);
  ~ReadAhead();  // Stop()
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  struct Taken {
    rpc::Bytes data;
    size_t n = 0;
    bool eof = false;  // the file ended within the range asked for
  };
  // The bytes of [off, off + count) of file, when they were read ahead and
  // the file has not changed since: false otherwise. Waits for a read of that
  // range under way; a range the thread has not started on yet is left to
  // the caller to read. Anything else held is dropped.
  bool Take(const std::shared_ptr<KeptFile>& file, int64_t off, uint32_t count, Taken& out);

  // After a READ answered [off, off + n) of file, whose size is `size`: when
  // it goes on from the previous READ of the same file and the file goes on
  // past it, starts reading the next `count` bytes.
  void Next(const std::shared_ptr<KeptFile>& file, int64_t off, size_t n, uint32_t count, int64_t size);

  // Ends the reading thread (waiting for a read under way) and drops what
  // was read; nothing is read ahead afterwards.
  void Stop();

 private:
  enum class State { kEmpty, kPlanned, kReading, kReady };
  ReadAhead(Duration idle, std::pair<Context, CancelFunc> ctx);
  void Loop();
  // Reads the planned range (mu_ held through `lock`, released meanwhile).
  void Fill(std::unique_lock<std::mutex>& lock);
  // Drops what is held or planned (mu_ held); a read under way is thrown
  // away when it ends.
  void Drop();

  const Duration idle_;
  const Context ctx_;  // ended by Stop
  const CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::thread thread_;
  bool running_ = false;

  State state_ = State::kEmpty;
  uint64_t job_ = 0;                 // raised by every range planned or dropped
  std::weak_ptr<KeptFile> file_;  // planned, being read, or whose bytes are held
  int64_t off_ = 0;
  uint32_t count_ = 0;
  uint64_t version_ = 0;
  rpc::Bytes data_;
  size_t n_ = 0;
  bool eof_ = false;

  // The previous READ answered: its file and where it ended.
  std::weak_ptr<KeptFile> last_;
  int64_t last_end_ = -1;
};

}  // namespace velmora::nfs
