// The user's Trash as the freedesktop.org desktops keep it:
// $XDG_DATA_HOME/Trash (default ~/.local/share/Trash) with files/ holding what
// was trashed and info/ a NAME.trashinfo record of where it came from.
#pragma once

#include <string>

#include "base/result.h"
#include "base/timefmt.h"

namespace velmora::app {

// The Trash folder: $XDG_DATA_HOME/Trash when that is absolute, else ~/.local/share/Trash.
Result<std::string> UserTrash();

// Moves `path` into the Trash at `trash` under its own name; when files/ or
// info/ already hold that name it becomes "NAME UNIXSECONDS" (of `now`). The
// record (Path percent-encoded, DeletionDate in local time) is written first
// and removed again when the move fails, which leaves `path` where it was
// (a rename never copies: a path on another file system fails with EXDEV).
// Gives the path in files/.
Result<std::string> MoveToTrash(const std::string& path, const std::string& trash, SysTime now);

// A path as a .trashinfo record writes it: bytes other than letters, digits,
// "/", "-", "_", ".", "~" as %XX.
std::string TrashInfoPath(std::string_view path);

}  // namespace velmora::app
