// FSSTAT, FSINFO and PATHCONF: the file system's figures and limits.
#include <cstdint>

#include "base/context.h"
#include "nfs/protocol.h"
#include "nfs3_internal.h"

namespace velmora::nfs::v3 {

namespace {

constexpr uint32_t kDirPref = 64 * 1024;

// FSSTAT, FSINFO and PATHCONF: one handle in; a status and post_op_attr
// out, then body's fields on success.
template <class Body>
bool OnHandle(Server::Impl& s, xdr::Reader& r, Reply& out, Body body) {
  auto fh = r.Opaque(kMaxHandle + 1);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), w.Bool(false), true;
  body(w, t);
  return true;
}

}  // namespace

bool FsStat(Server::Impl& s, xdr::Reader& r, Reply& out) {
  return OnHandle(s, r, out, [&](xdr::Writer& w, const Target& t) {
    FsStatInfo info;
    Error e = s.handler->FsStat(Context::Background(), *t.fs, info);
    w.U32(StatusOf(e));
    PostOp(w, t);
    if (e) return;
    w.U64(info.total_bytes);
    w.U64(info.free_bytes);
    w.U64(info.avail_bytes);
    w.U64(info.total_files);
    w.U64(info.free_files);
    w.U64(info.avail_files);
    w.U32(info.invarsec);
  });
}

bool FsInfo(Server::Impl& s, xdr::Reader& r, Reply& out) {
  return OnHandle(s, r, out, [&](xdr::Writer& w, const Target& t) {
    w.U32(kOK);
    PostOp(w, t);
    w.U32(kMaxTransfer);  // rtmax
    w.U32(kMaxTransfer);  // rtpref
    w.U32(4096);          // rtmult
    w.U32(kMaxTransfer);  // wtmax
    w.U32(kMaxTransfer);  // wtpref
    w.U32(4096);          // wtmult
    w.U32(kDirPref);      // dtpref
    w.U64(INT64_MAX);     // maxfilesize
    w.U32(0);             // time_delta: 1 ns
    w.U32(1);
    w.U32(kFsfHomogeneous | kFsfCanSetTime);
  });
}

bool PathConf(Server::Impl& s, xdr::Reader& r, Reply& out) {
  return OnHandle(s, r, out, [&](xdr::Writer& w, const Target& t) {
    w.U32(kOK);
    PostOp(w, t);
    w.U32(1);         // linkmax
    w.U32(kMaxName);  // name_max
    w.Bool(true);     // no_trunc
    w.Bool(true);     // chown_restricted
    w.Bool(false);    // case_insensitive
    w.Bool(true);     // case_preserving
  });
}

}  // namespace velmora::nfs::v3
