// Numbers of NFS version 3 and MOUNT version 3 (RFC 1813).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::nfs {

// Sent in the header of each call, high byte first: 100003 is 0x000186a3.
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kNfsVersion = 3;
constexpr uint32_t kMountVersion = 3;

constexpr size_t kMaxHandle = 64;  // NFS3_FHSIZE
// The protocol sets no bound on the length of a name, so unlike its neighbours this limit is not a
// number of the RFC.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxPath = 1024;  // MNTPATHLEN

// nfsstat3.
enum Status : uint32_t {
  // These values go on the wire and must not be renumbered. The low ones resemble errno values but
  // are not the host's: a name too long is 63 here and 36 on Linux, so an errno has to be mapped,
  // not cast.
  kOK = 0,
  kErrPerm = 1,
  kErrNoEnt = 2,
  kErrIO = 5,
  kErrNXIO = 6,
  kErrAccess = 13,
  kErrExist = 17,
  kErrXDev = 18,
  kErrNoDev = 19,
  kErrNotDir = 20,
  kErrIsDir = 21,
  kErrInval = 22,
  kErrFBig = 27,
  kErrNoSpc = 28,
  kErrRoFS = 30,
  kErrMLink = 31,
  kErrNameTooLong = 63,
  kErrNotEmpty = 66,
  kErrDQuot = 69,
  kErrStale = 70,
  kErrRemote = 71,
  kErrBadHandle = 10001,
  kErrNotSync = 10002,
  kErrBadCookie = 10003,
  kErrNotSupp = 10004,
  kErrTooSmall = 10005,
  kErrServerFault = 10006,
  kErrBadType = 10007,
  kErrJukebox = 10008,
};

// NFS procedures.
enum NfsProc : uint32_t {
  // The number in the call's header selects the procedure, so the values are fixed.
  kNull = 0,
  kGetAttr = 1,
  kSetAttr = 2,
  kLookup = 3,
  kAccess = 4,
  kReadLink = 5,
  kRead = 6,
  kWrite = 7,
  kCreate = 8,
  kMkdir = 9,
  kSymlink = 10,
  kMknod = 11,
  kRemove = 12,
  kRmdir = 13,
  kRename = 14,
  kLink = 15,
  kReadDir = 16,
  kReadDirPlus = 17,
  kFsStat = 18,
  kFsInfo = 19,
  kPathConf = 20,
  kCommit = 21,
};

// MOUNT procedures.
enum MountProc : uint32_t {
  kMountNull = 0,
  kMountMnt = 1,
  kMountDump = 2,
  kMountUmnt = 3,
  kMountUmntAll = 4,
  kMountExport = 5,
};

// ftype3.
constexpr uint32_t kTypeReg = 1;
constexpr uint32_t kTypeDir = 2;

// ACCESS bits.
constexpr uint32_t kAccessRead = 0x01;
// The bits combine into one mask: read and modify together are 0x05.
constexpr uint32_t kAccessLookup = 0x02;
constexpr uint32_t kAccessModify = 0x04;
constexpr uint32_t kAccessExtend = 0x08;
constexpr uint32_t kAccessDelete = 0x10;
constexpr uint32_t kAccessExecute = 0x20;

// stable_how.
constexpr uint32_t kFileSync = 2;

// createmode3.
constexpr uint32_t kUnchecked = 0;
constexpr uint32_t kGuarded = 1;
// Carries a verifier, so that a client repeating a lost create is not told the file exists.
constexpr uint32_t kExclusive = 2;

// FSINFO properties.
constexpr uint32_t kFsfHomogeneous = 0x08;
constexpr uint32_t kFsfCanSetTime = 0x10;

}  // namespace velmora::nfs
