// READ, WRITE and COMMIT: a file's bytes, through the server's open files
// and a one-at-a-time client's read-ahead.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "nfs/protocol.h"
#include "nfs3_internal.h"

namespace velmora::nfs::v3 {

// Returning false is kept for arguments that did not decode; a failure after that is written into
// the reply as a status and returns true. The data comes either from the connection's read-ahead
// or from a ReadAt on a file that OpenFiles keeps.
bool Read(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  uint64_t offset = r.U64();
  uint32_t count = r.U32();
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), w.Bool(false), true;
  // Offsets are cast to int64_t further down, where anything above INT64_MAX would turn negative.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return w.U32(kErrInval), w.Bool(false), true;
  if (out.caller.uid != 0) {
    // Reading takes read or run permission; the owner reads what it opened.
    auto fi = t.fs->Stat(t.path);
    if (!fi) return w.U32(GoneStatus(fi.error(), t)), w.Bool(false), true;
    if (!Owns(out.caller, *fi) && !(PermsOf(out.caller, *fi) & (kMayRead | kMaySearch)))
      return w.U32(kErrAccess), PutPostOp(w, &*fi, t.path), true;
  }
  count = std::min(count, kMaxTransfer);
  auto f = s.files.Get(*t.fs, t.path, false);
  if (!f) {
    uint32_t st = StatusOf(f.error());
    w.U32(st);
    PostOp(w, t);
    return true;
  }
  rpc::Bytes data;
  IoResult res;
  bool eof;
  ReadAhead::Taken ready;
  if (out.ahead && out.ahead->Take(*f, static_cast<int64_t>(offset), count, ready)) {
    data = std::move(ready.data);
    res.n = ready.n;
    eof = ready.eof;
  } else {
    data = rpc::NewBytes(count);
    res = (*f)->Handle().ReadAt({data.get(), count}, static_cast<int64_t>(offset));
    // Reaching the end is not a failure here: bytes read before it are still sent, with eof set.
    eof = Is(res.err, ErrEOF);
    if (res.err && !eof) {
      w.U32(StatusOf(res.err));
      PostOp(w, t);
      return true;
    }
  }
  w.U32(kOK);
  auto fi = PostOp(w, t);
  // A read may stop exactly at the end without ErrEOF. Offset 4096 plus 904 bytes of a 5000-byte
  // file reaches the size, so eof is set.
  if (!eof && fi && offset + res.n >= static_cast<uint64_t>(fi->size)) eof = true;
  // The next range is read while this reply goes out.
  if (out.ahead && fi && !eof) out.ahead->Next(*f, static_cast<int64_t>(offset), res.n, count, fi->size);
  w.U32(static_cast<uint32_t>(res.n));
  w.Bool(eof);
  // The length goes out a second time as the prefix of the opaque data, whose bytes travel in
  // out.bulk instead of the writer.
  w.U32(static_cast<uint32_t>(res.n));
  out.bulk = std::move(data);
  out.bulk_len = res.n;
  return true;
}

bool Write(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  uint64_t offset = r.U64();
  uint32_t count = r.U32();
  r.U32();  // stable_how: every write reaches the file system before the reply
  auto data = r.Opaque(kMaxTransfer);
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), PutWcc(w, nullptr), true;
  if (!t.fs->Writable()) return w.U32(kErrRoFS), PutWcc(w, &t), true;
  // Subtracting the data size from the limit, instead of adding it to the offset, keeps the check
  // itself from overflowing.
  if (offset > static_cast<uint64_t>(INT64_MAX) - data.size()) return w.U32(kErrFBig), PutWcc(w, &t), true;
  std::optional<FileRecord> before;
  if (out.caller.uid != 0) {
    // Writing takes write permission; the owner writes what it opened.
    auto fi = t.fs->Stat(t.path);
    if (!fi) return w.U32(GoneStatus(fi.error(), t)), PutWcc(w, nullptr), true;
    if (!Owns(out.caller, *fi) && !May(out.caller, *fi, kMayWrite)) return w.U32(kErrAccess), PutWcc(w, &t), true;
    before = std::move(*fi);
  }
  // The shorter of count and the data sent wins: 10 bytes with a count of 4 write 4, and a count
  // of 20 writes 10.
  data = data.substr(0, count);
  auto f = s.files.Get(*t.fs, t.path, true);
  if (!f) return w.U32(StatusOf(f.error())), PutWcc(w, &t), true;
  IoResult res = (*f)->Handle().WriteAt({data.data(), data.size()}, static_cast<int64_t>(offset));
  // An error after some bytes were written still answers kOK with the short count, so the client
  // learns how far the write got.
  if (res.err && res.n == 0) return w.U32(StatusOf(res.err)), PutWcc(w, &t), true;
  if (before) DropPrivileges(s, t, out.caller, *before);
  w.U32(kOK);
  PutWcc(w, &t);
  w.U32(static_cast<uint32_t>(res.n));
  w.U32(kFileSync);
  w.U64(s.write_verifier);
  return true;
}

// The offset and count are read only to check the arguments. Write answers kFileSync each time, so
// there is nothing to flush, and both calls send the same write_verifier.
bool Commit(Server::Impl& s, xdr::Reader& r, Reply& out) {
  auto fh = r.Opaque(kMaxHandle + 1);
  r.U64();
  r.U32();
  if (!r.Ok()) return false;
  auto& w = out.w;
  Target t;
  if (uint32_t st = Resolve(s, fh, t)) return w.U32(st), PutWcc(w, nullptr), true;
  w.U32(kOK);
  PutWcc(w, &t);
  w.U64(s.write_verifier);
  return true;
}

}  // namespace velmora::nfs::v3
