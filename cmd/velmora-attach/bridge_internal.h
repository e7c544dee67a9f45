// What the bridge's files share (not part of its API): the request handlers,
// one family to a file, and their small helpers.
//
//   fuse_bridge.cc        the constructor, the operation table, the shared answers
//   bridge_inodes.cc      the inode table
//   bridge_cred.cc        the caller's credentials
//   bridge_open_files.cc  open files, their cached pages and read-ahead windows
//   bridge_hidden.cc      hidden names of removed open files
//   bridge_attributes.cc  look-up, attributes, access, file system figures
//   bridge_io.cc          open, create, read, write, close
//   bridge_folders.cc     mkdir, rmdir, listings
//   bridge_names.cc       remove, rename, links, special files
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuse_bridge.h"

namespace velmora::attach {

inline constexpr size_t kTokenChars = 16;  // hex digits of a run's token

// The file type bits of an NFS file type.
mode_t TypeBits(ftype3 t);

inline Bridge& Self(fuse_req_t req) { return *static_cast<Bridge*>(fuse_req_userdata(req)); }

// The errno an error carries, else EIO.
inline int ErrnoOf(const Error& e) {
  int code = e.Errno();
  return code > 0 ? code : EIO;
}

// A listing held from opendir to releasedir (bridge_folders.cc).
struct DirHandle;

// The request handlers. Each answers exactly once, as its last step.
struct Bridge::Ops {
  // Shared answers, and the session's start (fuse_bridge.cc).
  // The handle of an inode, or an ESTALE reply.
  static std::optional<Handle> Need(fuse_req_t req, fuse_ino_t ino);
  static bool RefuseWrite(fuse_req_t req);
  static fuse_entry_param EntryOf(Bridge& b, const Entry& en);
  static void ReplyEntry(fuse_req_t req, const Result<Entry>& r);
  static void ReplyErr(fuse_req_t req, const Error& e);
  static void Init(void* userdata, fuse_conn_info* conn);

  // Look-up and attributes (bridge_attributes.cc).
  static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
  static void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets);
  static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*);
  static bool TimeOf(int set, int now, const timespec& ts, AttrChange::TimeHow* how, nfstime3* value);
  static Result<fattr3> DropSetIdAsOwner(Bridge& b, const Cred& cred, const Handle& fh, const AttrChange& s,
                                         const Error& refused);
  static void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*);
  static uint32_t AccessBits(bool read, bool write, bool exec, bool dir);
  static int Refusal(uint32_t want, uint32_t granted);
  static void Access(fuse_req_t req, fuse_ino_t ino, int mask);
  static void StatFs(fuse_req_t req, fuse_ino_t);

  // Reading and writing (bridge_io.cc).
  static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
  static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
  static void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*);
  static void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*);
  static void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*);
  static void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

  // Folders and listing (bridge_folders.cc).
  static void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  static void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
  static int Load(Bridge& b, const Cred& cred, fuse_ino_t ino, DirHandle& d, off_t off);
  static void Fill(Bridge& b, const DirHandle& d, off_t off, bool plus, fuse::DirBuffer& out);
  static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus);
  static void ReadDirPlain(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
  static void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);

  // Names, links and special files (bridge_names.cc).
  static void Readlink(fuse_req_t req, fuse_ino_t ino);
  static void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
  static std::optional<Error> HideIfOpen(Bridge& b, const Cred& cred, const Handle& dir, const std::string& name,
                                         const std::optional<Handle>& unless = std::nullopt);
  static void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void Symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
  static void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
                     unsigned int flags);
  static void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);
};

}  // namespace velmora::attach
