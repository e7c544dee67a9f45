// An open file of the Graph volume: its content is read in kChunkSize chunks
// aligned to kChunkSize, each fetched once with one ranged download. A few
// chunks are kept, so reads that arrive out of order (concurrent NFS READs do)
// still find theirs; while the file is read front to back the chunk after
// the one being read is fetched in the background. A read waits only for the
// chunk it needs: reads of chunks at hand are not held up by a download.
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
  // At most this many chunks are kept or on their way.
  static constexpr size_t kChunks = 4;

  ItemFile(std::shared_ptr<FS> fs, graph::Item item) : fs_(std::move(fs)), item_(std::move(item)) {}
  // Stops the downloads under way and waits for them.
  ~ItemFile() override;

  vfs::IoResult ReadAt(std::span<char> p, int64_t off) override;
  vfs::IoResult WriteAt(std::span<const char>, int64_t) override { return {0, ErrPermission}; }
  Error Truncate(int64_t) override { return ErrPermission; }
  Result<vfs::Info> Stat() override;
  Error Close() override { return {}; }

 private:
  using Data = std::shared_future<Result<std::string>>;
  struct Chunk {
    int64_t off;  // a multiple of kChunkSize
    Data data;    // ready, or on its way
    CancelFunc cancel;
    uint64_t seq;       // which download this is
    bool read = false;  // a read has used it
  };

  // The chunk at `start`, its download started when it is neither kept nor
  // coming. The first read of a chunk that follows a kept one (or opens the
  // file) starts the download of the chunk after it. Under mu_.
  Chunk& ChunkAt(int64_t start);
  // Starts the download of the chunk at `start`, making room first by
  // evicting a ready chunk other than the one at `keep`. Under mu_.
  Chunk& Add(int64_t start, int64_t keep = -1);
  // Forgets a chunk whose download failed, so that the next read tries again. Under mu_.
  void Forget(uint64_t seq);
  // Downloads the chunk at `start` under its own time limit, renewing the
  // download address once when it has expired.
  Result<std::string> Fetch(const Context& ctx, int64_t start, int64_t len);

  std::shared_ptr<FS> fs_;
  std::mutex mu_;     // guards item_ and chunks_; never held while waiting for the network
  graph::Item item_;  // own copy: its download address and size are renewed here
  std::vector<Chunk> chunks_;
  uint64_t seq_ = 0;
};

}  // namespace velmora::graphfs
