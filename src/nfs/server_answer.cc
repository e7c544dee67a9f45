// A record's call: its header, who it is served as, and the procedure it runs.
#include <unistd.h>

#include "nfs/protocol.h"
#include "server_internal.h"

namespace velmora::nfs {

// Turns one RPC record into a reply in a single writer: the header is decoded, CheckCaller settles
// the caller, then Dispatch runs the procedure on the same reader, which by then stands at the
// arguments. The result tells only whether there is a reply to send, so refusals and errors return
// true too. Caller must be settled first, because procedure bodies get it through the reply.
bool Server::Impl::Answer(std::span<const char> record, const std::string& peer, uint32_t owner, Reply& out) {
  xdr::Reader r(record);
  rpc::CallHeader h;
  auto& w = out.w;
  switch (rpc::DecodeCall(r, h)) {
    case rpc::HeaderResult::kDrop:
      return false;
    case rpc::HeaderResult::kGarbage:
      rpc::BeginAccepted(w, h.xid, rpc::kGarbageArgs);
      return true;
    case rpc::HeaderResult::kMismatch:
      rpc::BeginDenied(w, h.xid, rpc::kRpcMismatch);
      // Lowest and highest supported version, equal because only one is spoken.
      w.U32(rpc::kVersion);
      w.U32(rpc::kVersion);
      return true;
    case rpc::HeaderResult::kOk:
      break;
  }
  if (CheckCaller(h, owner, out)) Dispatch(h, r, peer, out);
  return true;
}

bool Server::Impl::CheckCaller(const rpc::CallHeader& h, uint32_t owner, Reply& out) {
  auto& w = out.w;
  if (h.cred_flavor != rpc::kAuthNone && h.cred_flavor != rpc::kAuthSys) {
    rpc::BeginDenied(w, h.xid, rpc::kAuthError);
    w.U32(rpc::kAuthRejectedCred);
    return false;
  }
  // Calls are served as the user they name; one without a name as the
  // connection's owner. Only root's connection (the kernel's client) speaks
  // for root.
  Caller& who = out.caller;
  if (h.cred_flavor == rpc::kAuthSys) {
    rpc::AuthSys sys;
    if (!rpc::DecodeAuthSys(h.cred, sys)) {
      rpc::BeginDenied(w, h.xid, rpc::kAuthError);
      w.U32(rpc::kAuthBadCred);
      return false;
    }
    who = {sys.uid, sys.gid, std::move(sys.gids)};
    // A call naming uid 0 on a connection owned by uid 1000 is served as 1000.
    if (who.uid == 0 && owner != 0) who.uid = owner;
  } else {
    who = {owner, owner == 0 ? 0 : static_cast<uint32_t>(::getegid()), {}};
  }
  return true;
}

void Server::Impl::Dispatch(const rpc::CallHeader& h, xdr::Reader& r, const std::string& peer, Reply& out) {
  auto& w = out.w;
  uint32_t version, procs;
  if (h.prog == kNfsProgram) {
    version = kNfsVersion;
    // One past the highest procedure number, so NFS procedure 22 is already unavailable.
    procs = kCommit + 1;
  } else if (h.prog == kMountProgram) {
    version = kMountVersion;
    procs = kMountExport + 1;
  } else {
    rpc::BeginAccepted(w, h.xid, rpc::kProgUnavail);
    return;
  }
  if (h.vers != version) {
    rpc::BeginAccepted(w, h.xid, rpc::kProgMismatch);
    w.U32(version);
    w.U32(version);
    return;
  }
  if (h.proc >= procs) {
    rpc::BeginAccepted(w, h.xid, rpc::kProcUnavail);
    return;
  }
  // Written before the arguments are decoded, since procedure bodies append their results after
  // this header.
  rpc::BeginAccepted(w, h.xid, rpc::kSuccess);
  bool decoded = h.prog == kNfsProgram ? NfsCall(*this, h.proc, r, out) : MountCall(*this, h.proc, r, peer, out);
  if (!decoded) {
    // Drops the success header and partial results; bulk data left behind would still be sent and
    // counted in the record length.
    w.Truncate(0);
    out.bulk.reset();
    out.bulk_len = 0;
    rpc::BeginAccepted(w, h.xid, rpc::kGarbageArgs);
  }
}

}  // namespace velmora::nfs
