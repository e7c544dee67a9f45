// Where a drive's files come from and where it is mounted: the rclone
// connection string that serves a profile, and its mount point.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace velmora::drives {

// True for a drive letter: one ASCII letter, a colon and an optional
// backslash, and nothing else ("C:", "d:\"); the pattern ^[A-Za-z]:\\?$.
bool IsDriveLetter(std::string_view text);

// The rclone connection string of a profile:
//  - "graph": the sign-in remote of the profile's account (Config::RemoteFor),
//    failing with "its Microsoft account is signed out" when there is none;
//    "<remote>:<path>" without a drive id, else the remote with the inline
//    parameters drive_id=<drive id> and drive_type=documentLibrary and the path;
//  - "rclone": "<remote>:<path>", failing with "the drive has no rclone remote"
//    when the profile names no remote;
//  - any other backend fails with `backend "<name>" cannot be mounted by rclone`.
Result<std::string> RemotePath(const config::Config& settings, const config::Profile& profile);

// Where a profile is mounted: a mount_dir that is a drive letter gives the
// letter and the colon; another non-empty mount_dir is the mount point as it
// is; an empty one gives ~/Mounts/<label>. A label that is not a single folder
// name (empty, ".", "..", or holding "/" or NUL) fails with ErrInvalid, so no
// drive is placed outside ~/Mounts.
Result<std::string> MountPoint(const config::Profile& profile);

// The wait before the next automatic mount of a drive after `failures`
// failed mounts in a row: 1 → 10 s, 2 → 30 s, 3 → 60 s, 4 → 120 s, 5 or more
// (or below 1) → 300 s.
Duration Backoff(int failures);

}  // namespace velmora::drives
