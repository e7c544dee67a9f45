/*
 * Builds a folder of symlinks to the entries of two system folders, minus the names to be absent,
 * and stops at the first link that cannot be made.
 */
#include "base/testing/programs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace velmora::testutil {

Result<std::string> SystemProgramsWithout(const std::string& dir, const std::vector<std::string>& absent) {
  if (Error e = files::MkdirAll(dir, 0700)) return e;
  for (const char* from : {"/usr/bin", "/bin"}) {
    DIR* d = ::opendir(from);
    if (!d) continue;
    while (struct dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == ".." || std::find(absent.begin(), absent.end(), name) != absent.end()) continue;
      std::string link = files::JoinPath(dir, name);
      // EEXIST keeps the link already there, so /usr/bin wins over /bin for a shared name.
      if (::symlink(files::JoinPath(from, name).c_str(), link.c_str()) != 0 && errno != EEXIST) {
        // Saved first, since closedir may change errno.
        int e = errno;
        ::closedir(d);
        return files::PathError("symlink", link, e);
      }
    }
    ::closedir(d);
  }
  return dir;
}

}  // namespace velmora::testutil
