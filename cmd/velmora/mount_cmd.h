// Pieces of `velmora mount` shared with its tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "vfs/vfs.h"

namespace velmora::cli {

// The volume that `mount` serves: `fsys` itself when `icon_file` is empty or
// cannot be loaded (then "icon: <error>" is written to `warn`), else an
// overlay over it carrying the Finder volume icon files. A readable
// `sidecar` replaces the generated "._." file.
std::shared_ptr<vfs::FS> WithIcon(std::shared_ptr<vfs::FS> fsys, const std::string& icon_file,
                                  const std::string& sidecar, std::FILE* warn = stderr);

}  // namespace velmora::cli
