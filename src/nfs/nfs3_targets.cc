// Handles and names to the file system and path they mean.
#include <string>
#include <string_view>

#include "nfs/protocol.h"
#include "nfs3_internal.h"

namespace velmora::nfs::v3 {

HandlePath Child(const HandlePath& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir).append("/").append(name);
  return p;
}

HandlePath Parent(const HandlePath& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? HandlePath() : path.substr(0, slash);
}

// Resolves a handle: kOK, or the status to answer.
uint32_t Resolve(Server::Impl& s, std::string_view fh, Target& t) {
  if (fh.empty() || fh.size() > kMaxHandle) return kErrBadHandle;
  auto r = s.handler->FromHandle(fh);
  if (!r) {
    uint32_t st = StatusOf(r.error());
    return st == kErrIO ? kErrStale : st;
  }
  t.fs = std::move(r->first);
  t.path = std::move(r->second);
  if (!t.fs) return kErrStale;
  return kOK;
}

// The status for a failed Stat of a handle's own path: a path that no longer
// exists makes the handle stale.
uint32_t GoneStatus(const Error& err, const Target& t) {
  uint32_t st = StatusOf(err);
  return st == kErrNoEnt ? kErrStale : st;
}

// A name a client wants to create, remove or rename: kOK or the status.
uint32_t CheckName(std::string_view name) {
  if (name.size() > kMaxName) return kErrNameTooLong;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return kErrInval;
  return kOK;
}

// Decodes diropargs3 and resolves the directory; kOK or the status.
uint32_t DirOp(Server::Impl& s, std::string_view fh, std::string_view name, Target& dir, Target& obj) {
  if (uint32_t st = Resolve(s, fh, dir)) return st;
  if (uint32_t st = CheckName(name)) return st;
  obj.fs = dir.fs;
  obj.path = Child(dir.path, name);
  return kOK;
}

}  // namespace velmora::nfs::v3
