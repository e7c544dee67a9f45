// The places outside its own folders that the app (and the programs it runs:
// rclone, the file manager's bookmarks) may make in the home folder, and
// removing those it made. At its first start the app notes which of them
// were there already; uninstalling removes only the others, and only while
// empty, so whatever the user had or put there stays.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::app {

// The places, deepest first (a folder after what lies in it): the XDG
// folders as this process sees them, the macOS-named ones in the home folder.
// Files among them are removed only when blank.
std::vector<std::string> MadePlaces();
// The record of the home folder as found: $XDG_STATE_HOME/velmora/home-as-found.
std::string HomeAsFoundPath();
// Writes the record once (later calls keep the first): every one of
// MadePlaces() that exists now. Call it before anything is made.
Error NoteHomeAsFound(const std::string& record);
// The places the record lists; nullopt without a record.
std::optional<std::set<std::string>> ReadHomeAsFound(const std::string& record);
// Removes every one of `places` that `found` does not list and that is an
// empty folder or a blank file. Without a record nothing goes. Gives what
// was removed.
std::vector<std::string> RemoveMadePlaces(const std::vector<std::string>& places,
                                          const std::optional<std::set<std::string>>& found);

}  // namespace velmora::app
