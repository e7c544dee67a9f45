// The platform checks of `velmora doctor`, apart from their printing so that
// the report can be tested with checks of any outcome.
#pragma once

#include <string>
#include <vector>

namespace velmora::cli {

struct Check {
  std::string name;
  bool ok = false;  // the check passed
  std::string detail;
};

// What attaching a drive needs, as found on this machine.
struct Platform {
  // The kernel's NFS client, used when all three hold.
  bool nfs_in_kernel = false, mount_nfs = false, root = false;
  // Otherwise velmora-attach, which needs fusermount3 and /dev/fuse.
  bool attach = false, fusermount3 = false, dev_fuse = false;
  // The Bonjour name: dns-sd, else avahi-publish with its daemon answering.
  bool dns_sd = false, avahi_publish = false, avahi_daemon = false;
  bool mounts = false;  // ~/Mounts exists or could be made
  // rclone, which Google Drive and S3 drives need: its version ("1.60.1")
  // and whether it serves NFS itself (else it mounts them through FUSE).
  bool rclone = false, rclone_serves_nfs = false;
  std::string rclone_version;
};

// Looks at this machine; creates ~/Mounts when it is missing.
Platform FindPlatform();

// The six checks of a platform, in order: the attach route that will be
// used with the first of what it needs, the other two needs, the Bonjour
// name, ~/Mounts, and the road of Google Drive and S3 volumes (rclone).
std::vector<Check> ChecksFor(const Platform& p);

// The checks of this machine.
std::vector<Check> PlatformChecks();

// The whole report: the header, the "os:" line and one line a check.
std::string DoctorReport(const std::vector<Check>& checks);

}  // namespace velmora::cli
