// Read-ahead of one open file: while a program reads the file front to back,
// 1 MiB NFS READs go out ahead of the kernel's requests, in a window that
// starts at one chunk and doubles with every new chunk the reader enters, up
// to kMaxAhead; FUSE reads are answered from the chunks that arrived. A read
// outside the window (a seek) drops the chunks and is left to the caller, so
// a random reader costs no more requests than without the window. Used where
// the kernel's own read-ahead could not be raised (it then sends at most two
// 128 KiB reads at a time).
//
// At most kMaxKept chunks are kept per open file: the window, the chunk being
// read and two before it (the kernel's reads arrive slightly out of order). The chunks go with the file at its close, and for good when the
// file is changed through this mount (Invalidate).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace velmora::attach {

class ReadAhead {
 public:
  static constexpr uint64_t kChunk = 1 << 20;  // bytes of one READ ahead, aligned to its size
  // The widest window in chunks: four 1 MiB READs keep a loopback server busy
  // while the kernel copies, and leave connections of the pool to other calls.
  static constexpr int kMaxAhead = 4;
  static constexpr size_t kMaxKept = kMaxAhead + 3;

  // Whether the reader waiting for a read gave up (a signal); empty for none.
  using GaveUp = std::function<bool()>;
  // Reads up to buf.size() bytes at `off` from the server; fewer only at the
  // end of the file. A read for a reader that gives up may end early with an error.
  using Fetch = std::function<Result<size_t>(uint64_t off, std::span<char> buf, const GaveUp& gave_up)>;
  // The pieces of a read, valid during the call.
  using Answer = std::function<void(const std::vector<std::span<const char>>& pieces)>;

  // `size` is the file's size when opened (the window stops there);
  // `running` counts the READs ahead under way in the whole program, at most `max_running`.
  ReadAhead(Fetch fetch, uint64_t size, std::shared_ptr<std::atomic<int>> running, int max_running);
  // Waits for the READs under way.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Answers the read of `size` bytes at `off` from the window and gives true.
  // False when the read is not the window's (a seek, a read past the size at
  // the open) or a READ it waited for failed: the caller asks the server itself.
  // Nothing of the ReadAhead is touched after `answer`. A reader that gives
  // up gets false at once: its own READ is told, and it stops waiting for
  // those under way for others.
  bool Read(uint64_t off, size_t size, const Answer& answer, const GaveUp& gave_up = {});

  // Forgets every chunk and reads nothing ahead any more: the file changed through this mount.
  void Invalidate();

 private:
  struct Chunk {
    uint64_t off = 0;
    std::unique_ptr<char[]> data;
    size_t want = 0;  // bytes asked for
    size_t len = 0;   // bytes that arrived
    Error err;
    bool ready = false;
    bool entered = false;  // a read has used it
  };

  std::shared_ptr<Chunk> Find(uint64_t off);
  // A new chunk at `off`; its READ starts in the background when `ahead`,
  // else the caller makes it. Under mu_.
  std::shared_ptr<Chunk> Start(uint64_t off, bool ahead);
  // Takes the outcome of a chunk's READ and wakes the readers waiting. Under mu_.
  void Arrived(Chunk& c, const Result<size_t>& r);
  // Joins the READs that ended; drops chunks well behind the reader, and
  // past kMaxKept those furthest behind. Under mu_.
  void Trim();

  Fetch fetch_;
  std::shared_ptr<std::atomic<int>> running_;
  const int max_running_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t size_;
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::vector<std::thread> threads_;  // one per READ started; joined when done or at the end
  std::vector<std::shared_ptr<bool>> finished_;  // beside threads_: the READ has ended
  int window_ = 1;
  uint64_t end_ = 0;     // where the last read of the window ended
  bool started_ = false;  // a read has come
};

}  // namespace velmora::attach
