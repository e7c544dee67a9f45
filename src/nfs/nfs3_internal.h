// What the NFS version 3 procedures share (not part of the API): resolving
// handles and names, who may do what, and attributes on the wire. The
// procedures themselves are in nfs3_*.cc by family; nfs3.cc dispatches.
//
//   nfs3_targets.cc  handles and names to the file system and path they mean
//   nfs3_perms.cc    who may do what
//   nfs3_attrs.cc    attributes written and read on the wire, and changed
//   nfs3_lookup.cc   GETATTR, SETATTR, LOOKUP, ACCESS
//   nfs3_io.cc       READ, WRITE, COMMIT
//   nfs3_names.cc    CREATE, MKDIR, SYMLINK, MKNOD, REMOVE, RMDIR, RENAME
//   nfs3_readdir.cc  READDIR, READDIRPLUS
//   nfs3_fsinfo.cc   FSSTAT, FSINFO, PATHCONF
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "nfs/fs.h"
#include "nfs/handler.h"
#include "nfs/xdr.h"
#include "server_internal.h"

namespace velmora::nfs::v3 {

// What a handle names: a file system and a path in it.
struct Target {
  std::shared_ptr<FileSystem> fs;
  HandlePath path;
};

// ---- handles and names (nfs3_targets.cc) ----

HandlePath Child(const HandlePath& dir, std::string_view name);
HandlePath Parent(const HandlePath& path);
// Resolves a handle: kOK, or the status to answer.
uint32_t Resolve(Server::Impl& s, std::string_view fh, Target& t);
// The status for a failed Stat of a handle's own path: a path that no longer
// exists makes the handle stale.
uint32_t GoneStatus(const Error& err, const Target& t);
// A name a client wants to create, remove or rename: kOK or the status.
uint32_t CheckName(std::string_view name);
// Decodes diropargs3 and resolves the directory; kOK or the status.
uint32_t DirOp(Server::Impl& s, std::string_view fh, std::string_view name, Target& dir, Target& obj);

// ---- who may do what (nfs3_perms.cc) ----
//
// Every file carries an owner, a group and mode bits; a caller is the owner,
// a member of the group, or another user, and holds that class's bits. Root
// may read and write anything, search any folder and run a file that anyone
// may run. As on a local disk, only the owner (or root) changes a file's
// mode, times or group, and a folder's sticky bit keeps others' names.

inline constexpr uint32_t kMayRead = 4, kMayWrite = 2, kMaySearch = 1;
inline constexpr uint32_t kSetUid = 04000, kSetGid = 02000, kSticky = 01000;

// The rwx bits (kMayRead, kMayWrite, kMaySearch) the caller holds on fi.
uint32_t PermsOf(const Caller& c, const FileRecord& fi);
bool May(const Caller& c, const FileRecord& fi, uint32_t want);
bool Owns(const Caller& c, const FileRecord& fi);
// Whether the caller may add and remove names in dir (write and search
// permission on it): kOK or the status.
uint32_t MayChangeDir(const Caller& c, const Target& dir, std::optional<FileRecord>* record = nullptr);
// In a folder with the sticky bit, only the owner of a name, of the folder,
// or root removes or replaces it.
bool StickyKeeps(const Caller& c, const FileRecord& dir, const FileRecord& obj);
// Whether the caller may move `from` (in fdir) to `to` (in tdir): both
// folders changeable, neither name kept by a sticky folder, and a folder
// moved to another parent writable itself (its ".." changes).
uint32_t MayRename(const Caller& c, const Target& fdir, const Target& from, const Target& tdir, const Target& to);

// ---- attributes (nfs3_attrs.cc) ----

// The file id of a record at path.
uint64_t IdOf(const FileRecord& fi, const HandlePath& path);
void PutFattr(xdr::Writer& w, const FileRecord& fi, const HandlePath& path);
void PutPostOp(xdr::Writer& w, const FileRecord* fi, const HandlePath& path);
// Stats t and writes post_op_attr; the record, or none.
std::optional<FileRecord> PostOp(xdr::Writer& w, const Target& t);
// wcc_data without before-attributes: the after-attributes of t.
void PutWcc(xdr::Writer& w, const Target* t);

// The attribute changes a call asks for (sattr3).
struct Sattr {
  bool set_mode = false, set_uid = false, set_gid = false, set_size = false;
  uint32_t mode = 0, uid = 0, gid = 0;
  uint64_t size = 0;
  uint32_t atime_how = 0, mtime_how = 0;  // 0 don't change, 1 server time, 2 client time
  Time atime{}, mtime{};
};

Time ReadTime(xdr::Reader& r);
void ReadSattr(xdr::Reader& r, Sattr& a);
// Whether the caller may make the attribute changes of a: kOK or the status
// (nfs3_perms.cc).
uint32_t MaySetAttrs(const Caller& c, const FileRecord& cur, const Sattr& a);
// A change of a file's bytes by anyone but root drops its set-user-id bit,
// and its set-group-id bit when the group may run it, as a local disk does.
void DropPrivileges(Server::Impl& s, const Target& t, const Caller& c, const FileRecord& fi);
// Applies mode, owner and times (size is the caller's).
uint32_t ApplyAttrs(Server::Impl& s, const Target& t, const Sattr& a, const FileRecord* current);
// Gives a new object the mode its creator asked for (see nfs3_attrs.cc).
void InitialMode(Server::Impl& s, const Target& t, const Sattr& a);
// Gives a new object to the user who made it, unless that is root (see nfs3_attrs.cc).
void InitialOwner(Server::Impl& s, const Target& t, const Caller& c);
// Truncates through the server: the kept file goes first.
uint32_t Resize(Server::Impl& s, const Target& t, uint64_t size);

// ---- the procedures ----
// Each decodes its arguments from r and writes its result to out; false
// means the arguments did not decode.

bool GetAttr(Server::Impl& s, xdr::Reader& r, Reply& out);
bool SetAttr(Server::Impl& s, xdr::Reader& r, Reply& out);
bool Lookup(Server::Impl& s, xdr::Reader& r, Reply& out);
bool Access(Server::Impl& s, xdr::Reader& r, Reply& out);

bool Read(Server::Impl& s, xdr::Reader& r, Reply& out);
bool Write(Server::Impl& s, xdr::Reader& r, Reply& out);
bool Commit(Server::Impl& s, xdr::Reader& r, Reply& out);

bool Create(Server::Impl& s, xdr::Reader& r, Reply& out);
bool Mkdir(Server::Impl& s, xdr::Reader& r, Reply& out);
bool Symlink(Server::Impl& s, xdr::Reader& r, Reply& out);
// MKNOD: the volumes keep no special files.
bool NotSupportedCreate(xdr::Writer& w);
bool RemoveOrRmdir(Server::Impl& s, xdr::Reader& r, Reply& out, bool rmdir);
bool Rename(Server::Impl& s, xdr::Reader& r, Reply& out);

// READDIR and READDIRPLUS.
bool ReadDir(Server::Impl& s, xdr::Reader& r, Reply& out, bool plus);

bool FsStat(Server::Impl& s, xdr::Reader& r, Reply& out);
bool FsInfo(Server::Impl& s, xdr::Reader& r, Reply& out);
bool PathConf(Server::Impl& s, xdr::Reader& r, Reply& out);

}  // namespace velmora::nfs::v3
