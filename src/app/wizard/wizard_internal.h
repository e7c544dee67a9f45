// What the wizard's files share (not part of its API): paths below an
// account's root.
//
//   wizard.cc         the links to the app, accounts and steps, name and look, creating the drive
//   wizard_graph.cc   Microsoft 365: sites and their badges, libraries, folders
//   wizard_rclone.cc  Google Drive and S3: folders listed through rclone
#pragma once

#include <string>

#include "base/text.h"
#include "vfs/vfs.h"

namespace velmora::app {

// The parent of a cleaned path; empty at the top.
inline std::string Parent(const std::string& path) { return vfs::Split(path).first; }

// An account's root and a path below it joined with "/" and cleaned; an
// empty part adds nothing, and a root that starts with "/" keeps it.
inline std::string UnderRoot(const std::string& root, const std::string& path) {
  std::string joined = vfs::Join({root, path});
  if (HasPrefix(root, "/")) return "/" + joined;
  return joined;
}

}  // namespace velmora::app
