// Making, linking, removing and renaming names in a folder.
#include <cerrno>

#include "client_internal.h"

namespace velmora::attach {

// Turns the reply of a create call into a full entry. A server may leave out the handle or the
// attributes: without a handle the name is looked up, which brings both, and with a handle alone
// only the attributes are fetched. When the reply has both, no further call is made.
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

// Runs as not repeatable: if the file was made but the reply was lost, a second GUARDED create
// would fail because the name now exists.
Result<Entry> Client::Create(const Cred& c, const Handle& dir, const std::string& name, uint32_t mode, bool exclusive,
                             bool truncate) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    CREATE3args args{};
    // DirOp only points into dir and name. That holds because One does not return before the
    // exchange is over.
    args.where = DirOp(dir, name);
    // GUARDED makes the server refuse a name that exists; UNCHECKED accepts an existing file.
    args.how.mode = exclusive ? GUARDED : UNCHECKED;
    sattr3& a = args.how.createhow3_u.obj_attributes;
    a.mode.set_it = 1;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
    // becomes 0644.
    a.mode.set_mode3_u.mode = mode & 07777;
    // With UNCHECKED this empties a file that already exists. Without set_it the size is not part
    // of the request.
    if (truncate) a.size.set_it = 1, a.size.set_size3_u.size = 0;
    Made m;
    Error e = One<CREATE3res>(conn, rpc_nfs3_create_async, &args, [&](CREATE3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "create");
      m.fh = HandleOf(res->CREATE3res_u.resok.obj);
      m.attr = AttrOf(res->CREATE3res_u.resok.obj_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

// Not repeated after a lost connection, since a second attempt could find the folder made by the
// first and report that it exists.
Result<Entry> Client::Mkdir(const Cred& c, const Handle& dir, const std::string& name, uint32_t mode) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    MKDIR3args args{};
    args.where = DirOp(dir, name);
    args.attributes.mode.set_it = 1;
    args.attributes.mode.set_mode3_u.mode = mode & 07777;
    Made m;
    Error e = One<MKDIR3res>(conn, rpc_nfs3_mkdir_async, &args, [&](MKDIR3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "mkdir");
      m.fh = HandleOf(res->MKDIR3res_u.resok.obj);
      m.attr = AttrOf(res->MKDIR3res_u.resok.obj_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

// Works like the other create calls, but goes through LargeCall, which sets the same failure flags
// as Exchange, so the pool judges the connection in the same way.
Result<Entry> Client::Symlink(const Cred& c, const Handle& dir, const std::string& name, const std::string& target) {
  // Checked before a connection is borrowed, so a target that is too long costs no request.
  if (target.size() > kMaxLinkTarget) {
    return Error::FromErrno(ENAMETOOLONG, fmt::format("symlink: a target of {} bytes", target.size()));
  }
  // Sent with our own encoding: libnfs cannot carry a target of some 4,000 bytes.
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    SYMLINK3args args{};
    args.where = DirOp(dir, name);
    args.symlink.symlink_attributes.mode.set_it = 1;
    args.symlink.symlink_attributes.mode.set_mode3_u.mode = 0777;
    args.symlink.symlink_data = const_cast<char*>(target.c_str());
    Made m;
    // An upper bound for the encoded arguments: the 128 bytes cover the length words, the padding
    // and the attributes. A 32-byte handle, a 10-byte name and a 4,000-byte target give 4,170.
    const size_t args_bytes = 128 + dir.size() + name.size() + target.size();
    Error e = conn.LargeCall(
        NFS_PROGRAM, NFS_V3, NFS3_SYMLINK, args_bytes, [&](ZDR* z) { return zdr_SYMLINK3args(z, &args) != 0; },
        [&](ZDR* z) -> Error {
          SYMLINK3res res{};
          if (!zdr_SYMLINK3res(z, &res)) return Error::FromErrno(EIO, "symlink: the reply does not decode");
          if (res.status != NFS3_OK) return StatusError(res.status, "symlink");
          m.fh = HandleOf(res.SYMLINK3res_u.resok.obj);
          m.attr = AttrOf(res.SYMLINK3res_u.resok.obj_attributes);
          return {};
        },
        Clock::now() + pool_.CallTimeout());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

// Makes a device, socket or FIFO. major and minor go into the request only for the two device
// types.
Result<Entry> Client::Mknod(const Cred& c, const Handle& dir, const std::string& name, ftype3 type, uint32_t mode,
                            uint32_t major, uint32_t minor) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<Made> {
    MKNOD3args args{};
    args.where = DirOp(dir, name);
    args.what.type = type;
    // Will point at the attributes inside the union member that matches the type, so the mode is
    // set in one place after the switch. It cannot be null there, because the default case
    // returns.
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
      // Regular files, folders and symlinks have their own calls, so they are refused here before
      // anything is sent.
      default: return Error::FromErrno(EINVAL, "mknod: not a special file");
    }
    attrs->mode.set_it = 1;
    attrs->mode.set_mode3_u.mode = mode & 07777;
    Made m;
    Error e = One<MKNOD3res>(conn, rpc_nfs3_mknod_async, &args, [&](MKNOD3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "mknod");
      m.fh = HandleOf(res->MKNOD3res_u.resok.obj);
      m.attr = AttrOf(res->MKNOD3res_u.resok.obj_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return m;
  });
  return Complete(c, std::move(r), dir, name);
}

// Gives the attributes of the linked file after the link was made, from the reply if it has them
// and otherwise from a GetAttr. The result holds an optional, so a successful link without
// attributes is not mistaken for an error.
Result<fattr3> Client::Link(const Cred& c, const Handle& fh, const Handle& dir, const std::string& name) {
  auto r = pool_.Run(c, false, [&](Connection& conn) -> Result<std::optional<fattr3>> {
    LINK3args args{};
    args.file = Fh(fh);
    args.link = DirOp(dir, name);
    std::optional<fattr3> attr;
    Error e = One<LINK3res>(conn, rpc_nfs3_link_async, &args, [&](LINK3res* res) -> Error {
      if (res->status != NFS3_OK) return StatusError(res->status, "link");
      attr = AttrOf(res->LINK3res_u.resok.file_attributes);
      return {};
    }, pool_.CallTimeout());
    if (e) return e;
    return attr;
  });
  if (!r) return r.error();
  // The first star opens the result, the second the optional inside it.
  if (*r) return **r;
  return GetAttr(c, fh);
}

// Not repeated after a lost connection: if the first attempt did remove the name, a second would
// report that it does not exist.
Error Client::Remove(const Cred& c, const Handle& dir, const std::string& name) {
  return pool_.Run(c, false, [&](Connection& conn) -> Error {
    REMOVE3args args{};
    args.object = DirOp(dir, name);
    return One<REMOVE3res>(conn, rpc_nfs3_remove_async, &args, StatusOnly<REMOVE3res>("remove"), pool_.CallTimeout());
  });
}

// Not repeated, for the same reason as Remove.
Error Client::Rmdir(const Cred& c, const Handle& dir, const std::string& name) {
  return pool_.Run(c, false, [&](Connection& conn) -> Error {
    RMDIR3args args{};
    args.object = DirOp(dir, name);
    return One<RMDIR3res>(conn, rpc_nfs3_rmdir_async, &args, StatusOnly<RMDIR3res>("rmdir"), pool_.CallTimeout());
  });
}

// Not repeated: once a first attempt has moved the name, a second would no longer find the source.
Error Client::Rename(const Cred& c, const Handle& from_dir, const std::string& from, const Handle& to_dir,
                     const std::string& to) {
  return pool_.Run(c, false, [&](Connection& conn) -> Error {
    RENAME3args args{};
    args.from = DirOp(from_dir, from);
    args.to = DirOp(to_dir, to);
    return One<RENAME3res>(conn, rpc_nfs3_rename_async, &args, StatusOnly<RENAME3res>("rename"), pool_.CallTimeout());
  });
}

}  // namespace velmora::attach
