// MOUNT version 3 (RFC 1813, appendix I): one export, "/", whose root is the
// handler's file system for any path asked for.
#include "base/context.h"
#include "nfs/protocol.h"
#include "nfs/server_internal.h"

namespace velmora::nfs {

namespace {
constexpr uint32_t kMntOK = 0;
constexpr uint32_t kMntErrIO = 5;
constexpr uint32_t kMntErrNameTooLong = 63;
constexpr uint32_t kMntErrServerFault = 10006;
constexpr size_t kMaxMounts = 64;
constexpr size_t kMaxHostName = 255;

std::string HostOf(const std::string& peer) {
  auto colon = peer.rfind(':');
  std::string host = colon == std::string::npos ? peer : peer.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host.substr(0, kMaxHostName);
}
}  // namespace

bool MountCall(Server::Impl& s, uint32_t proc, xdr::Reader& r, const std::string& peer, Reply& out) {
  auto& w = out.w;
  switch (proc) {
    case kMountNull:
      return true;
    case kMountMnt: {
      std::string_view dir = r.Opaque(kMaxPath + 1);
      if (!r.ok()) return false;
      if (dir.size() > kMaxPath) {
        w.U32(kMntErrNameTooLong);
        return true;
      }
      MountResponse resp = s.handler->Mount(Context::Background(), MountRequest{std::string(dir), peer});
      if (resp.status != kMntOK || !resp.fs) {
        w.U32(resp.status != kMntOK ? resp.status : kMntErrServerFault);
        return true;
      }
      auto fh = s.handler->ToHandle(resp.fs, "");
      if (!fh) {
        w.U32(kMntErrIO);
        return true;
      }
      {
        std::lock_guard lock(s.mount_mu);
        std::pair<std::string, std::string> m{HostOf(peer), std::string(dir)};
        if (std::find(s.mounts.begin(), s.mounts.end(), m) == s.mounts.end()) {
          if (s.mounts.size() >= kMaxMounts) s.mounts.erase(s.mounts.begin());
          s.mounts.push_back(std::move(m));
        }
      }
      w.U32(kMntOK);
      w.Opaque(*fh);
      w.U32(static_cast<uint32_t>(resp.flavors.size()));
      for (uint32_t f : resp.flavors) w.U32(f);
      return true;
    }
    case kMountDump: {
      std::lock_guard lock(s.mount_mu);
      for (auto& [host, dir] : s.mounts) {
        w.Bool(true);
        w.Opaque(host);
        w.Opaque(dir);
      }
      w.Bool(false);
      return true;
    }
    case kMountUmnt: {
      std::string_view dir = r.Opaque(kMaxPath);
      if (!r.ok()) return false;
      std::lock_guard lock(s.mount_mu);
      std::erase(s.mounts, std::pair<std::string, std::string>{HostOf(peer), std::string(dir)});
      return true;
    }
    case kMountUmntAll: {
      std::lock_guard lock(s.mount_mu);
      std::string host = HostOf(peer);
      std::erase_if(s.mounts, [&](auto& m) { return m.first == host; });
      return true;
    }
    case kMountExport:
      w.Bool(true);
      w.Opaque("/");
      w.Bool(false);  // no groups: open to every client
      w.Bool(false);
      return true;
  }
  return false;
}

}  // namespace velmora::nfs
