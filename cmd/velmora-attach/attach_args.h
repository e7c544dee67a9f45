// The command line of velmora-attach:
//
//   velmora-attach [-ro] [-port N] [-mountport N] [-timeout D] [-connections N]
//                  [-allow-other] [-foreground] [-owner PID] HOST:/EXPORT FOLDER
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/result.h"

namespace velmora::attach {

struct Args {
  std::string source;       // HOST:/EXPORT as given
  std::string host;         // without brackets for an IPv6 address
  std::string export_path;  // begins with "/"
  std::string mountpoint;   // absolute
  int port = 2049;
  int mount_port = 0;  // 0: the NFS port
  bool read_only = false;
  bool foreground = false;
  bool allow_other = false;
  Duration timeout = std::chrono::seconds(10);
  int connections = 4;
  int owner = 0;  // the process whose end unmounts the folder; 0: none
};

// Parses the arguments after the program name. Usage problems are printed by
// the flag set; the error says what was wrong.
Result<Args> ParseArgs(const std::vector<std::string>& argv);

// The FUSE mount options: the source as the file-system name, the subtype
// "velmora" (so the mount reads "fuse.velmora"), "ro" when read-only and
// "allow_other,default_permissions" when other users may use it (the kernel
// then checks each of them against the mode bits).
std::string FuseOptions(const Args& args);

}  // namespace velmora::attach
