// The FUSE side of the attach program: the kernel's low-level requests
// answered with NFS calls.
//
// Every inode the kernel knows maps to its NFS file handle, found once by
// LOOKUP (or delivered by READDIRPLUS) and kept until the kernel forgets the
// inode; no call walks a path. Attributes and names are cached by the kernel
// for a short time only (about a second), so changes on the server show up.
// A file's pages stay cached across opens while its change attributes (size,
// modification and change times) are those seen at the previous open.
//
// A file that is open when it is removed or renamed over is renamed to a
// hidden name in its folder instead (kHiddenPrefix, the run's random token,
// this process's id and a counter), left out of listings, and removed at its
// last close, so whoever holds it open keeps using it. The tokens of runs
// that made hidden names are recorded (BridgeOptions::hidden_record): a
// hidden name of a recorded token whose process no longer runs is a leftover
// of a crash, removed (and logged) when its folder is listed (the root
// folder's at the mount). Any other name, whatever it looks like, is the
// user's: listed and left alone.
//
// Every handler answers its request exactly once and touches neither the
// request nor per-handle state after the answer: once the kernel has the
// answer it may release the handle on another thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "attach/nfs_client.h"
#include "base/log.h"
#include "fuse/lowlevel.h"
#include "read_ahead.h"

namespace velmora::attach {

// The start of the hidden name of a removed file that is still open.
inline constexpr std::string_view kHiddenPrefix = ".velmora-hidden-";

struct BridgeOptions {
  bool read_only = false;
  double attr_timeout = 1.0;   // seconds the kernel may keep attributes
  double entry_timeout = 1.0;  // seconds the kernel may keep a name's inode
  Duration groups_ttl = std::chrono::seconds(1);  // how long a process's groups are reused
  // The file of the tokens of runs that made hidden names (one a line, the
  // latest kHiddenRecordTokens kept); empty: only this run's names are known.
  std::string hidden_record;
  log::Logger logger;
};

// The stat record of NFS attributes; `blksize` is the preferred I/O size.
struct stat StatOf(const fattr3& a, uint32_t blksize);

// Sets the kernel's read-ahead of the FUSE mount at `mountpoint` (its
// read_ahead_kb under /sys/class/bdi), so that a reader's pages are asked for
// in large requests well ahead; needs the right to write there (root).
Error SetReadAhead(const std::string& mountpoint, unsigned kb);

// How many runs' tokens the record keeps.
inline constexpr size_t kHiddenRecordTokens = 256;

// A hidden name taken apart: the token of the run that made it and its
// process id; nullopt when `name` does not have the form.
struct HiddenName {
  std::string token;
  pid_t pid = 0;
};
std::optional<HiddenName> ParseHidden(std::string_view name);

class Bridge {
 public:
  Bridge(Client& client, BridgeOptions opts);

  // The operation table for fuse_session_new; the session's user data must be the Bridge.
  static const fuse_lowlevel_ops& Ops();

  // The kernel's read-ahead of the mount was raised: it keeps enough READs in
  // flight itself, and files opened from now on get no window of their own.
  void KernelReadsAhead() { kernel_read_ahead_ = true; }

  // Removes the hidden files that crashed runs left in the root folder.
  void CleanRoot(const Cred& cred);

  // The inode table (exposed for tests).
  fuse_ino_t Remember(const Handle& fh);  // the inode of a handle; its lookup count goes up by one
  void Forget(fuse_ino_t ino, uint64_t n);
  std::optional<Handle> HandleOf(fuse_ino_t ino);
  size_t InodeCount();

 private:
  struct Ops;
  friend struct Ops;

  // Where a removed open file waits for its last close.
  struct Hidden {
    Handle dir;
    std::string name;
    Cred cred;  // of the caller that removed it
  };
  // The change attributes of a file's cached pages.
  struct Version {
    uint64_t size = 0;
    nfstime3 mtime{}, ctime{};
    bool operator==(const Version& o) const {
      return size == o.size && mtime.seconds == o.mtime.seconds && mtime.nseconds == o.mtime.nseconds &&
             ctime.seconds == o.ctime.seconds && ctime.nseconds == o.ctime.nseconds;
    }
  };
  struct Node {
    Handle fh;
    uint64_t nlookup = 0;
  };
  struct OpenFile {
    int count = 0;
    std::vector<Hidden> hidden;  // its names removed while it was open
  };
  // A file opened for reading only: its read-ahead window (fuse_file_info::fh).
  struct Reader {
    Handle fh;
    std::unique_ptr<ReadAhead> ahead;
  };
  struct Groups {
    uint32_t uid = 0, gid = 0;
    std::vector<uint32_t> list;
    Clock::time_point until;
  };

  // The caller's credentials; groups are reused per process for groups_ttl.
  Cred CredOf(fuse_req_t req);

  // Open-file bookkeeping by handle.
  void Opened(const Handle& fh);
  // The hidden names to remove when this was the last close.
  std::vector<Hidden> Closed(const Handle& fh);
  // Removes hidden names.
  void Unhide(const std::vector<Hidden>& hidden);
  bool IsOpen(const Handle& fh);
  bool AnyOpen();
  // Renames `name` in `dir` (the open file `fh`) to a new hidden name.
  Error Hide(const Cred& cred, const Handle& dir, const std::string& name, const Handle& fh);
  // Whether the kernel may keep the cached pages of `fh`, whose attributes are
  // now `attr`; remembers `attr` as the version of its pages.
  bool KeepCache(const Handle& fh, const fattr3& attr);
  void DropCache(const Handle& fh);
  // A read-ahead window for a file opened for reading, or nullptr when its size is unknown.
  Reader* NewReader(const Handle& fh, const Cred& cred, const std::optional<fattr3>& attr);
  // Ends a reader's window at its close (waits for its READs under way).
  void DropReader(Reader* r);
  // The file changed through this mount: the windows of its readers are stale.
  void Changed(const Handle& fh);
  // Leaves hidden names out of a listing; removes those no running process holds.
  void SkipHidden(const Cred& cred, const Handle& dir, std::vector<DirEntry>& entries);

  Client& client_;
  BridgeOptions opts_;
  std::mutex mu_;
  std::unordered_map<fuse_ino_t, Node> nodes_;
  std::unordered_map<Handle, fuse_ino_t> by_handle_;
  fuse_ino_t next_ = FUSE_ROOT_ID + 1;
  std::unordered_map<Handle, OpenFile> open_;
  std::unordered_map<Handle, Version> cached_;
  uint64_t hidden_count_ = 0;
  std::unordered_multimap<Handle, Reader*> readers_;
  std::shared_ptr<std::atomic<int>> ahead_running_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> kernel_read_ahead_{false};
  std::string token_;                    // this run's, in its hidden names
  std::once_flag token_recorded_;        // written to the record
  std::unordered_set<std::string> known_;  // tokens of the record and this run's
  // Adds this run's token to the record, once (mu_ not held: the record may
  // be anywhere, even on this mount).
  void RecordToken();
  void WriteRecord();
  std::mutex groups_mu_;
  std::unordered_map<pid_t, Groups> groups_;
};

}  // namespace velmora::attach
