// The FUSE side of the attach program: the kernel's low-level requests
// answered with NFS calls.
//
// Every inode the kernel knows maps to its NFS file handle, found once by
// LOOKUP (or delivered by READDIRPLUS) and kept until the kernel forgets the
// inode; no call walks a path. Attributes and names are cached by the kernel
// for a short time only (about a second), so changes on the server show up.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse3/fuse_lowlevel.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "nfs_client.h"

namespace velmora::attach {

struct BridgeOptions {
  bool read_only = false;
  double attr_timeout = 1.0;   // seconds the kernel may keep attributes
  double entry_timeout = 1.0;  // seconds the kernel may keep a name's inode
};

// The stat record of NFS attributes; `blksize` is the preferred I/O size.
struct stat StatOf(const fattr3& a, uint32_t blksize);

class Bridge {
 public:
  Bridge(Client& client, BridgeOptions opts);

  // The operation table for fuse_session_new; the session's user data must be the Bridge.
  static const fuse_lowlevel_ops& Ops();

  // The inode table (exposed for tests).
  fuse_ino_t Remember(const Handle& fh);  // the inode of a handle; its lookup count goes up by one
  void Forget(fuse_ino_t ino, uint64_t n);
  std::optional<Handle> HandleOf(fuse_ino_t ino);
  size_t InodeCount();

 private:
  struct Ops;
  friend struct Ops;
  struct Node {
    Handle fh;
    uint64_t nlookup = 0;
  };

  Client& client_;
  BridgeOptions opts_;
  std::mutex mu_;
  std::unordered_map<fuse_ino_t, Node> nodes_;
  std::unordered_map<Handle, fuse_ino_t> by_handle_;
  fuse_ino_t next_ = FUSE_ROOT_ID + 1;
};

}  // namespace velmora::attach
