// An open file of the Graph volume: one aligned chunk of content in memory,
// and the next chunk on its way while the file is read front to back.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "graphfs/graphfs.h"

namespace velmora::graphfs {

class file : public vfs::File {
 public:
  file(std::shared_ptr<FS> fs, graph::Item item) : fs_(std::move(fs)), item_(std::move(item)) {}
  // Stops a background fetch and waits for it.
  ~file() override;

  vfs::IoResult ReadAt(std::span<char> p, int64_t off) override;
  vfs::IoResult WriteAt(std::span<const char>, int64_t) override { return {0, ErrPermission}; }
  Error Truncate(int64_t) override { return ErrPermission; }
  Result<vfs::Info> Stat() override;
  Error Close() override { return {}; }

 private:
  // A chunk fetched in the background.
  struct ahead {
    int64_t off;
    std::future<Result<std::string>> data;
    CancelFunc cancel;
  };

  // Makes buf_ the chunk that holds byte k.
  Error fill(int64_t k);
  // The chunk at `start` of length `len` from the download address, renewed once when expired.
  Result<std::string> fetch(int64_t start, int64_t len);
  void startAhead(int64_t start);
  void dropAhead();

  std::shared_ptr<FS> fs_;
  std::mutex mu_;     // held for the whole of each ReadAt
  graph::Item item_;  // own copy: its download address and size are renewed here
  std::string buf_;
  int64_t buf_off_ = 0;  // a multiple of chunkSize
  std::optional<ahead> ahead_;
};

}  // namespace velmora::graphfs
