// Reading the parts of NFS version 3 replies (RFC 1813) with every length,
// boolean and kind checked, so that nothing a server sends is used unchecked.
#include <fmt/format.h>

#include "client_internal.h"

namespace velmora::attach {

namespace {

constexpr size_t kMaxHandle = 64;  // NFS3_FHSIZE

nfstime3 ReadTime(XdrReader& r) {
  nfstime3 t{};
  t.seconds = r.U32("time seconds");
  t.nseconds = r.U32("time nanoseconds");
  return t;
}

}  // namespace

uint32_t ReadStatus(XdrReader& r) {
  const size_t at = r.Pos();
  const uint32_t s = r.U32("status");
  // NFS3_OK..NFS3ERR_JUKEBOX: the statuses have gaps, but any in this span
  // is answered with an errno (EIO for the ones not known).
  if (s > static_cast<uint32_t>(NFS3ERR_JUKEBOX)) r.Fail(fmt::format("status at byte {}: {} is no status", at, s));
  return s;
}

fattr3 ReadAttr(XdrReader& r) {
  fattr3 a{};
  const size_t at = r.Pos();
  const uint32_t type = r.U32("file type");
  if (r.Ok() && (type < NF3REG || type > NF3FIFO)) {
    r.Fail(fmt::format("file type at byte {}: {} is no file type", at, type));
    return a;
  }
  a.type = type == 0 ? NF3REG : static_cast<ftype3>(type);
  a.mode = r.U32("mode");
  a.nlink = r.U32("link count");
  a.uid = r.U32("owner");
  a.gid = r.U32("group");
  a.size = r.U64("size");
  a.used = r.U64("space used");
  a.rdev.specdata1 = r.U32("device major");
  a.rdev.specdata2 = r.U32("device minor");
  a.fsid = r.U64("file system id");
  a.fileid = r.U64("file id");
  a.atime = ReadTime(r);
  a.mtime = ReadTime(r);
  a.ctime = ReadTime(r);
  return a;
}

std::optional<fattr3> ReadPostOpAttr(XdrReader& r) {
  if (!r.Bool("attributes follow")) return std::nullopt;
  return ReadAttr(r);
}

std::optional<fattr3> ReadWcc(XdrReader& r) {
  if (r.Bool("attributes before follow")) {
    (void)r.U64("size before");
    (void)ReadTime(r);
    (void)ReadTime(r);
  }
  return ReadPostOpAttr(r);
}

Handle ReadHandle(XdrReader& r) {
  auto h = r.Opaque("file handle", kMaxHandle);
  if (r.Ok() && h.empty()) r.Fail("an empty file handle");
  return Handle(h.data(), h.size());
}

std::optional<Handle> ReadPostOpHandle(XdrReader& r) {
  if (!r.Bool("handle follows")) return std::nullopt;
  return ReadHandle(r);
}

}  // namespace velmora::attach
