// An open file of the Graph volume: its content is read in kChunkSize chunks
// aligned to kChunkSize, each fetched once with one ranged download.
//
// A reader that goes front to back gets a read-ahead window: the first read
// has one chunk fetched ahead of it, and every further chunk that follows the
// one read before doubles the window, up to kMaxAhead chunks. Such a reader's
// reads may arrive out of order (the kernel reads ahead, NFS READs come over
// several connections): once a read has found its chunk fetched ahead, reads
// around the furthest one read (kOutOfOrder chunks behind it, as many and the
// window past it) still follow on. A read
// anywhere else (a seek) sets the window back to one and cancels the chunks
// fetched ahead that nobody read; a random reader thus fetches only the
// chunks it reads. A throttled download (429 or 503) also sets the window
// back to one.
//
// Chunks are kept until read or until the window moves past them: at most
// kMaxAhead ahead, the one being read, and kOutOfOrder more for reads that
// arrive out of order (the kernel's read-ahead asks for many chunks at once,
// and concurrent NFS READs deliver them in any order), so an open file holds
// at most kMaxKept chunks. When more are kept, the chunks read longest ago go
// first. A read waits only for the chunk it needs.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graphfs/graphfs.h"

namespace velmora::graphfs {

class ItemFile : public vfs::File {
 public:
  // The widest read-ahead window, in chunks. Ranged downloads of Graph take
  // 50-200 ms each; 8 MiB in flight carry about 100 MiB/s at 80 ms a request,
  // and bound what one open file holds.
  static constexpr int kMaxAhead = 8;
  // Chunks asked for at once by a reader's read-ahead, in any order: the
  // kernel reads a mount 16 MiB ahead where velmora-attach raises it.
  static constexpr int kOutOfOrder = 16;
  // Chunks one open file keeps at most: the window, the chunk being read, the
  // one before it and those of reads out of order.
  static constexpr size_t kMaxKept = kMaxAhead + kOutOfOrder + 2;

  ItemFile(std::shared_ptr<FS> fs, graph::Item item) : fs_(std::move(fs)), item_(std::move(item)) {}
  // Stops the downloads under way and waits for them.
  ~ItemFile() override;

  vfs::IoResult ReadAt(std::span<char> p, int64_t off) override;
  vfs::IoResult WriteAt(std::span<const char>, int64_t) override { return {0, ErrPermission}; }
  Error Truncate(int64_t) override { return ErrPermission; }
  Result<vfs::Info> Stat() override;
  Error Close() override { return {}; }

  // The current window in chunks (for tests).
  int Window();

 private:
  using Data = std::shared_future<Result<std::string>>;
  struct Chunk {
    int64_t off;  // a multiple of kChunkSize
    Data data;    // ready, or on its way
    CancelFunc cancel;
    uint64_t seq;       // which download this is
    bool read = false;    // a read has used it
    bool ahead = false;   // fetched ahead of the reads
    bool stream = false;  // fetched ahead, or read by a front-to-back reader
  };
  struct Use {
    Data data;
    uint64_t seq;
    bool ahead;  // fetched ahead, before this read asked for it
  };

  // The chunk at `start` for a read: found or its download started, the
  // window moved or reset as the read asks. Under mu_.
  Use ChunkAt(int64_t start);
  // Whether a read of the chunk at `start`, not kept, goes on from the reads
  // before it (rather than seeking). Under mu_.
  bool OnStream(int64_t start);
  Chunk* Find(int64_t start);
  // Starts the download of the chunk at `start`. Under mu_.
  void Add(int64_t start, bool ahead);
  // Cancels a download and sets it aside until it ends. Under mu_.
  void Retire(Chunk&& c);
  // Drops kept chunks past kMaxKept, oldest first, never the one at `keep`. Under mu_.
  void Trim(int64_t keep);
  // Forgets a chunk whose download failed, so that the next read tries again. Under mu_.
  void Forget(uint64_t seq);
  // Downloads the chunk at `start` under its own time limit, renewing the
  // download address once when it has expired.
  Result<std::string> Fetch(const Context& ctx, int64_t start, int64_t len);

  std::shared_ptr<FS> fs_;
  std::mutex mu_;     // guards everything below; never held while waiting for the network
  graph::Item item_;  // own copy: its download address and size are renewed here
  std::vector<Chunk> chunks_;
  std::vector<Chunk> retired_;  // cancelled downloads not yet ended
  uint64_t seq_ = 0;
  int window_ = 1;  // chunks to fetch ahead at the next sequential chunk
  bool streaming_ = false;  // since the last seek, a read found a chunk fetched ahead for it
  int64_t front_ = 0;       // the furthest chunk read since the last seek
};

}  // namespace velmora::graphfs
