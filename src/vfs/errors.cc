#include <cerrno>

#include "vfs/vfs.h"

namespace velmora::vfs {

// The errno codes let a failed system call answer Is() like the backend's value.
const Error ErrNotDir = Error::FromErrno(ENOTDIR, "not a directory");
const Error ErrIsDir = Error::FromErrno(EISDIR, "is a directory");
const Error ErrNotEmpty = Error::FromErrno(ENOTEMPTY, "directory not empty");
const Error ErrOffline = Error::New("drive is offline");
const Error ErrNoSpace = Error::FromErrno(ENOSPC, "no space left on device");

}  // namespace velmora::vfs
