/*
 * Translates between errors and NFS status codes in both directions and derives file ids by
 * hashing. StatusError creates one shared sentinel per status, and StatusOf looks for those
 * sentinels before it considers the platform's own errors. Both go through one mutex-guarded
 * table.
 */
#include "nfs/fs.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "nfs/protocol.h"

namespace velmora::nfs {

namespace {

struct StatusTable {
  std::mutex mu;
  std::map<uint32_t, Error> errors;
};
// Allocated once and not destroyed, so references handed out by StatusError stay valid even during
// program exit.
StatusTable& Statuses() {
  static auto* t = new StatusTable;
  return *t;
}

}  // namespace

const Error& StatusError(uint32_t status) {
  auto& t = Statuses();
  std::lock_guard lock(t.mu);
  auto it = t.errors.find(status);
  // Map nodes don't move on insertion, so earlier returned references survive later ones.
  if (it == t.errors.end()) it = t.errors.emplace(status, Error::New(fmt::format("nfs status {}", status))).first;
  return it->second;
}

uint32_t StatusOf(const Error& err) {
  if (!err) return kOK;
  {
    auto& t = Statuses();
    std::lock_guard lock(t.mu);
    // Walks the wrap chain, so a sentinel still decides the status after callers have added
    // context around it.
    for (Error e = err; e; e = e.Unwrap())
      for (auto& [status, sentinel] : t.errors)
        if (e.SameAs(sentinel)) return status;
  }
  if (Is(err, ErrNotExist)) return kErrNoEnt;
  if (Is(err, ErrExist)) return kErrExist;
  if (Is(err, ErrPermission)) return kErrAccess;
  switch (err.Errno()) {
    case ENOTDIR: return kErrNotDir;
    case EISDIR: return kErrIsDir;
    case ENOTEMPTY: return kErrNotEmpty;
    case ENOSPC: return kErrNoSpc;
    case ENAMETOOLONG: return kErrNameTooLong;
    case EROFS: return kErrRoFS;
    case EFBIG: return kErrFBig;
    case EDQUOT: return kErrDQuot;
    case EXDEV: return kErrXDev;
    case ESTALE: return kErrStale;
    case EOPNOTSUPP: return kErrNotSupp;
    default: break;
  }
  if (Is(err, ErrInvalid)) return kErrInval;
  return kErrIO;
}

uint64_t FileId(std::string_view path, std::string_view id) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  if (!id.empty()) {
    // The prefix keeps an identifier "a" and a path "a" from hashing the same bytes.
    add("id:");
    add(id);
  } else {
    add("path:");
    add(path);
  }
  return h;
}

}  // namespace velmora::nfs
