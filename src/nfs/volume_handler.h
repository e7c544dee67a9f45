// The handler stack that serves a volume: the caching handler over the
// no-authentication handler over the adapter, answering FSSTAT from the
// volume's Usage.
#pragma once

#include <cstddef>
#include <memory>

#include "nfs/handler.h"
#include "vfs/vfs.h"

namespace velmora::nfs {

// Limits of the caching handler.
constexpr size_t kHandleLimit = 1 << 20;
constexpr size_t kVerifierLimit = 1 << 20;

class VolumeHandler : public CachingHandler {
 public:
  VolumeHandler(std::shared_ptr<Handler> inner, std::shared_ptr<vfs::FS> volume)
      : CachingHandler(std::move(inner), kHandleLimit, kVerifierLimit), volume_(std::move(volume)) {}
  // The volume's Usage for this context; 1 TiB total and free when it fails,
  // gives nothing, or a total below one byte. Never fails.
  Error FsStat(const Context& ctx, FileSystem& fs, FsStatInfo& out) override;

 private:
  std::shared_ptr<vfs::FS> volume_;
};

// The handler stack over a volume, whose records carry the process's user and group ids.
std::shared_ptr<VolumeHandler> NewHandler(std::shared_ptr<vfs::FS> volume);

}  // namespace velmora::nfs
