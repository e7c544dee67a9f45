// What the client's files share (not part of its API): converting handles,
// attributes and statuses between our types and libnfs's, and reading replies.
//
//   nfs_client.cc      statuses as errnos, mounting, look-up and attributes
//   client_io.cc       reading and writing, in pieces sent together
//   client_names.cc    making, linking, removing and renaming names
//   client_folders.cc  folder listings and file system figures
//   client_replies.cc  reading the parts of replies, checked
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "attach/nfs_client.h"
#include "attach/xdr_reader.h"

namespace velmora::attach {

inline nfs_fh3 Fh(const Handle& h) {
  nfs_fh3 f{};
  f.data.data_len = static_cast<u_int>(h.size());
  f.data.data_val = const_cast<char*>(h.data());
  return f;
}

inline diropargs3 DirOp(const Handle& dir, const std::string& name) {
  diropargs3 d{};
  d.dir = Fh(dir);
  d.name = const_cast<char*>(name.c_str());
  return d;
}

inline Error StatusError(int status, std::string_view op) {
  return Error::FromErrno(ErrnoOfStatus(status), fmt::format("{}: {}", op, nfsstat3_to_str(status)));
}

// The parts of replies, read from an unchecked reply: a fault is left in
// the reader (and what was read is then not to be used).
//
// The status of a result; a status no NFS version 3 server sends is a fault.
uint32_t ReadStatus(XdrReader& r);
fattr3 ReadAttr(XdrReader& r);
std::optional<fattr3> ReadPostOpAttr(XdrReader& r);
// A wcc_data: the attributes after the call, when sent.
std::optional<fattr3> ReadWcc(XdrReader& r);
Handle ReadHandle(XdrReader& r);
std::optional<Handle> ReadPostOpHandle(XdrReader& r);

// The reply check of calls whose reply tells nothing but the status.
inline std::function<Error(XdrReader&)> StatusOnly(const char* op) {
  return [op](XdrReader& r) -> Error {
    uint32_t status = ReadStatus(r);
    return status != NFS3_OK ? StatusError(static_cast<int>(status), op) : Error();
  };
}

}  // namespace velmora::attach
