// What the client's files share (not part of its API): converting handles,
// attributes and statuses between our types and libnfs's.
//
//   nfs_client.cc      statuses as errnos, mounting, look-up and attributes
//   client_io.cc       reading and writing, in pieces sent together
//   client_names.cc    making, linking, removing and renaming names
//   client_folders.cc  folder listings and file system figures
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nfs_client.h"

namespace velmora::attach {

inline nfs_fh3 Fh(const Handle& h) {
  nfs_fh3 f{};
  f.data.data_len = static_cast<u_int>(h.size());
  f.data.data_val = const_cast<char*>(h.data());
  return f;
}

inline Handle HandleOf(const nfs_fh3& f) { return Handle(f.data.data_val, f.data.data_len); }

inline std::optional<fattr3> AttrOf(const post_op_attr& a) {
  if (!a.attributes_follow) return std::nullopt;
  return a.post_op_attr_u.attributes;
}

inline std::optional<Handle> HandleOf(const post_op_fh3& h) {
  if (!h.handle_follows) return std::nullopt;
  return HandleOf(h.post_op_fh3_u.handle);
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

// A reply check for calls whose reply carries nothing but the status.
template <class Res>
std::function<Error(Res*)> StatusOnly(const char* op) {
  return [op](Res* res) { return res->status != NFS3_OK ? StatusError(res->status, op) : Error(); };
}

}  // namespace velmora::attach
