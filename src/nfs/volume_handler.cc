/*
 * Assembles the handler stack for a volume and answers its space queries from the volume's own
 * usage, or from fixed figures when that is of no use.
 */
#include "nfs/volume_handler.h"

#include <unistd.h>

#include <algorithm>

#include "nfs/adapter.h"

namespace velmora::nfs {

namespace {

constexpr int64_t kFallbackBytes = int64_t{1} << 40;  // 1 TiB
constexpr uint64_t kFileSlots = uint64_t{1} << 24;
constexpr uint32_t kFsStatHint = 60;  // seconds

}  // namespace

Error VolumeHandler::FsStat(const Context& ctx, FileSystem&, FsStatInfo& out) {
  auto u = volume_->Usage(ctx);
  vfs::Usage use;
  if (u && u->total >= 1) use = *u;
  else use = vfs::Usage{kFallbackBytes, 0, kFallbackBytes};
  out.total_bytes = static_cast<uint64_t>(use.total);
  // A negative free count would turn into a huge unsigned number, so it becomes 0.
  out.free_bytes = out.avail_bytes = static_cast<uint64_t>(std::max<int64_t>(use.free, 0));
  out.total_files = out.free_files = out.avail_files = kFileSlots;
  out.invarsec = kFsStatHint;
  return {};
}

std::shared_ptr<VolumeHandler> NewHandler(std::shared_ptr<vfs::FS> volume) {
  // The volume is copied here and moved below, because adapter and outer handler share it.
  auto adapter = std::make_shared<AdapterFS>(volume, ::getuid(), ::getgid());
  auto noauth = std::make_shared<NullAuthHandler>(adapter);
  return std::make_shared<VolumeHandler>(noauth, std::move(volume));
}

}  // namespace velmora::nfs
