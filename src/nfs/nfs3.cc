// NFS version 3 (RFC 1813): each call to its procedure.
#include "nfs/protocol.h"
#include "nfs3_internal.h"

namespace velmora::nfs {

// Returns true once a result is written, even when that result is an error status. False means
// that the arguments did not decode or, at the end, that the procedure number is unknown.
bool NfsCall(Server::Impl& s, uint32_t proc, xdr::Reader& r, Reply& out) {
  auto& w = out.w;
  switch (proc) {
    case kNull: return true;
    case kGetAttr: return v3::GetAttr(s, r, out);
    case kSetAttr: return v3::SetAttr(s, r, out);
    case kLookup: return v3::Lookup(s, r, out);
    case kAccess: return v3::Access(s, r, out);
    // The arguments are left unread, as the answer does not depend on them: a status, then a false
    // for absent attributes.
    case kReadLink: return w.U32(kErrNotSupp), w.Bool(false), true;
    case kRead: return v3::Read(s, r, out);
    case kWrite: return v3::Write(s, r, out);
    case kCreate: return v3::Create(s, r, out);
    case kMkdir: return v3::Mkdir(s, r, out);
    case kSymlink: return v3::Symlink(s, r, out);
    case kMknod: return v3::NotSupportedCreate(w);
    case kRemove: return v3::RemoveOrRmdir(s, r, out, false);
    case kRmdir: return v3::RemoveOrRmdir(s, r, out, true);
    case kRename: return v3::Rename(s, r, out);
    // A failed LINK carries the file's attributes and the folder's wcc_data, so three false flags
    // follow the status, two of them from PutWcc.
    case kLink: return w.U32(kErrNotSupp), w.Bool(false), v3::PutWcc(w, nullptr), true;
    case kReadDir: return v3::ReadDir(s, r, out, false);
    case kReadDirPlus: return v3::ReadDir(s, r, out, true);
    case kFsStat: return v3::FsStat(s, r, out);
    case kFsInfo: return v3::FsInfo(s, r, out);
    case kPathConf: return v3::PathConf(s, r, out);
    case kCommit: return v3::Commit(s, r, out);
  }
  return false;
}

}  // namespace velmora::nfs
