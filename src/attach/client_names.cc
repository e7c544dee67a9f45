// Making, linking, removing and renaming names in a folder.
#include <cerrno>

#include "client_internal.h"

namespace velmora::attach {

namespace {

// The reply to a call that makes a name: the new file's handle and attributes
// where the server gives them, then the folder's attributes before and after.
template <typename MadeT>
auto MadeReply(const char* op, MadeT& m) {
  // The returned reader keeps a reference to `m`, so `m` has to live until the exchange is over;
  // the callers declare it in the same lambda that runs the call.
  return [op, &m](XdrReader& r) -> Error {
    const uint32_t status = ReadStatus(r);
    if (status != NFS3_OK) return StatusError(static_cast<int>(status), op);
    // These reads follow the order of the fields on the wire and cannot be swapped. Either value
    // may be absent, which leaves it empty in `m` for Complete to fill in.
    m.fh = ReadPostOpHandle(r);
    m.attr = ReadPostOpAttr(r);
    (void)ReadWcc(r);  // the folder's
    return {};
  };
}

}  // namespace

// Turns the reply of a making call into a full entry with at most one more request: a lookup by
// name when no handle came, or a GetAttr when only the attributes are absent. If that second
// request fails, its error is returned even though the name has already been made on the server.
Result<Entry> Client::Complete(const Cred& c, Result<Made> made, const Handle& dir, const std::string& name) {
  if (!made) return made.error();
  if (!made->fh) return Lookup(c, dir, name);
  Entry out{*made->fh, {}};
  if (made->attr) {
    out.attr = *made->attr;
    return out;
  }
  auto a = GetAttr(c, out.fh);
  if (!a) return a.error();
  out.attr = *a;
  return out;
}

Result<Entry> Client::Create(const Cred& c, const Handle& dir, const std::string& name, uint32_t mode, bool exclusive,
                             bool truncate) {
  // Read and Write pass true here, as a range can be transferred again with the same outcome. A
  // second exclusive create of the same name would instead meet the file the first one made.
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    CREATE3args args{};
    args.where = DirOp(dir, name);
    // GUARDED makes the server refuse a name that exists, which callers see as EEXIST; UNCHECKED
    // accepts the existing file.
    args.how.mode = exclusive ? GUARDED : UNCHECKED;
    sattr3& a = args.how.createhow3_u.obj_attributes;
    a.mode.set_it = 1;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so 0100644
    // goes out as 0644.
    a.mode.set_mode3_u.mode = mode & 07777;
    // Left unset without `truncate`, so that an UNCHECKED create that meets an existing file does
    // not ask for its length to change.
    if (truncate) a.size.set_it = 1, a.size.set_size3_u.size = 0;
    Made m;
    Error e = One(conn, NFS3_CREATE, zdr_CREATE3args, &args, MadeReply("create", m), name.size());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

Result<Entry> Client::Mkdir(const Cred& c, const Handle& dir, const std::string& name, uint32_t mode) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    MKDIR3args args{};
    args.where = DirOp(dir, name);
    args.attributes.mode.set_it = 1;
    args.attributes.mode.set_mode3_u.mode = mode & 07777;
    Made m;
    Error e = One(conn, NFS3_MKDIR, zdr_MKDIR3args, &args, MadeReply("mkdir", m), name.size());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

Result<Entry> Client::Symlink(const Cred& c, const Handle& dir, const std::string& name, const std::string& target) {
  // Checked before the pool is asked for a connection, so a target that is too long costs no round
  // trip.
  if (target.size() > kMaxLinkTarget) {
    return Error::FromErrno(ENAMETOOLONG, fmt::format("symlink: a target of {} bytes", target.size()));
  }
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    SYMLINK3args args{};
    args.where = DirOp(dir, name);
    args.symlink.symlink_attributes.mode.set_it = 1;
    args.symlink.symlink_attributes.mode.set_mode3_u.mode = 0777;
    // The argument struct wants a non-const pointer, but encoding only reads the text. It is sent
    // up to its terminating null byte.
    args.symlink.symlink_data = const_cast<char*>(target.c_str());
    Made m;
    Error e = One(conn, NFS3_SYMLINK, zdr_SYMLINK3args, &args, MadeReply("symlink", m), name.size() + target.size());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

Result<Entry> Client::Mknod(const Cred& c, const Handle& dir, const std::string& name, ftype3 type, uint32_t mode,
                            uint32_t major, uint32_t minor) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    MKNOD3args args{};
    args.where = DirOp(dir, name);
    args.what.type = type;
    // Points at the attributes inside the union arm that `type` selects, so the mode is set once
    // below for every kind. The encoder picks the arm by `type` too, so the two must agree.
    sattr3* attrs = nullptr;
    switch (type) {
      case NF3CHR:
      case NF3BLK: {
        devicedata3& dev = type == NF3CHR ? args.what.mknoddata3_u.chr_device : args.what.mknoddata3_u.blk_device;
        dev.spec.specdata1 = major;
        dev.spec.specdata2 = minor;
        attrs = &dev.dev_attributes;
        break;
      }
      case NF3SOCK: attrs = &args.what.mknoddata3_u.sock_attributes; break;
      case NF3FIFO: attrs = &args.what.mknoddata3_u.pipe_attributes; break;
      // Leaves before `attrs` is used while null, and before anything is sent.
      default: return Error::FromErrno(EINVAL, "mknod: not a special file");
    }
    attrs->mode.set_it = 1;
    attrs->mode.set_mode3_u.mode = mode & 07777;
    Made m;
    Error e = One(conn, NFS3_MKNOD, zdr_MKNOD3args, &args, MadeReply("mknod", m), name.size());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

Result<fattr3> Client::Link(const Cred& c, const Handle& fh, const Handle& dir, const std::string& name) {
  // The two layers tell a failed call (the Result) from a link that was made but whose reply had
  // no attributes (the empty optional).
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<std::optional<fattr3>> {
    LINK3args args{};
    args.file = Fh(fh);
    args.link = DirOp(dir, name);
    std::optional<fattr3> attr;
    // MadeReply does not fit here: a LINK reply has no handle, just the file's attributes and then
    // the folder's.
    Error e = One(conn, NFS3_LINK, zdr_LINK3args, &args, [&](XdrReader& r) -> Error {
      const uint32_t status = ReadStatus(r);
      if (status != NFS3_OK) return StatusError(static_cast<int>(status), "link");
      attr = ReadPostOpAttr(r);
      (void)ReadWcc(r);  // the folder's
      return {};
    }, name.size());
    if (e) return e;
    return attr;
  });
  if (!r) return r.error();
  if (*r) return **r;
  // The link exists by now; its attributes are asked for by the handle the caller already had, so
  // no lookup of the new name is needed.
  return GetAttr(c, fh);
}

Error Client::Remove(const Cred& c, const Handle& dir, const std::string& name) {
  return pool_.Run(c, false, [&](Connection& conn) -> Error {
    REMOVE3args args{};
    args.object = DirOp(dir, name);
    return One(conn, NFS3_REMOVE, zdr_REMOVE3args, &args, StatusOnly("remove"), name.size());
  });
}

Error Client::Rmdir(const Cred& c, const Handle& dir, const std::string& name) {
  // The folder has to be empty; otherwise the server's refusal reaches the caller as ENOTEMPTY.
  return pool_.Run(c, false, [&](Connection& conn) -> Error {
    RMDIR3args args{};
    args.object = DirOp(dir, name);
    return One(conn, NFS3_RMDIR, zdr_RMDIR3args, &args, StatusOnly("rmdir"), name.size());
  });
}

Error Client::Rename(const Cred& c, const Handle& from_dir, const std::string& from, const Handle& to_dir,
                     const std::string& to) {
  // Each name is paired with its own folder handle, so the same call serves a move between folders
  // and a rename within one.
  return pool_.Run(c, false, [&](Connection& conn) -> Error {
    RENAME3args args{};
    args.from = DirOp(from_dir, from);
    args.to = DirOp(to_dir, to);
    return One(conn, NFS3_RENAME, zdr_RENAME3args, &args, StatusOnly("rename"), from.size() + to.size());
  });
}

}  // namespace velmora::attach
