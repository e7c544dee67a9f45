// MOUNT version 3 (RFC 1813, appendix I): one export, "/". MNT of a path
// answers the handle of that folder of the handler's file system ("/" and ""
// are its root), so a client that mounts a folder works inside it.
#include "base/context.h"
#include "nfs/protocol.h"
#include "server_internal.h"

namespace velmora::nfs {

namespace {
constexpr uint32_t kMntOK = 0;
constexpr uint32_t kMntErrIO = 5;
constexpr uint32_t kMntErrNotDir = 20;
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

// The handle path of a mounted directory path: its names cleaned lexically
// ("." dropped, ".." taking one name back, never above the root).
HandlePath MountPath(std::string_view dir) {
  std::vector<std::string_view> names;
  while (!dir.empty()) {
    auto slash = dir.find('/');
    std::string_view name = dir.substr(0, slash);
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  HandlePath path;
  for (auto name : names) {
    if (!path.empty()) path += '/';
    path.append(name);
  }
  return path;
}

// The mount status of a failed look-up of the mounted folder.
uint32_t MountStatus(const Error& err) {
  switch (uint32_t st = StatusOf(err)) {
    case kErrNoEnt:
    case kErrNotDir:
    case kErrAccess:
    case kErrInval:
    case kErrNameTooLong:
      return st;  // MNT3ERR_NOENT, _NOTDIR, _ACCES, _INVAL and _NAMETOOLONG have these numbers
    default:
      return kMntErrIO;
  }
}
}  // namespace

bool MountCall(Server::Impl& s, uint32_t proc, xdr::Reader& r, const std::string& peer, Reply& out) {
  auto& w = out.w;
  switch (proc) {
    case kMountNull:
      return true;
    case kMountMnt: {
      std::string_view dir = r.Opaque(kMaxPath + 1);
      if (!r.Ok()) return false;
      if (dir.size() > kMaxPath) {
        w.U32(kMntErrNameTooLong);
        return true;
      }
      ClientMountResponse resp = s.handler->Mount(Context::Background(), ClientMountRequest{std::string(dir), peer});
      if (resp.status != kMntOK || !resp.fs) {
        w.U32(resp.status != kMntOK ? resp.status : kMntErrServerFault);
        return true;
      }
      HandlePath path = MountPath(dir);
      if (!path.empty()) {
        auto fi = resp.fs->Stat(path);
        if (!fi) {
          w.U32(MountStatus(fi.error()));
          return true;
        }
        if (!fi->IsDir()) {
          w.U32(kMntErrNotDir);
          return true;
        }
      }
      auto fh = s.handler->ToHandle(resp.fs, path);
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
      if (!r.Ok()) return false;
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
