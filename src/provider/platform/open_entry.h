// "Open live in Office" in the file manager's Open With: a desktop entry for
// the Office document types that runs `velmora open FILE`, so a document of
// a drive or a Location opens live. The installed app writes it at every
// start; uninstalling removes it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace velmora::provider::platform {

// $XDG_DATA_HOME (default ~/.local/share) + "/applications/one.quorvel.velmora.open.desktop".
Result<std::string> OpenEntryPath();
// The entry's text for the main program at `app`.
std::string OpenEntryText(const std::string& app);
// Writes the entry (mode 0600) unless it already reads so.
Error InstallOpenEntry(const std::string& app);
// Removes the entry; a missing one is no error.
Error RemoveOpenEntry();

}  // namespace velmora::provider::platform
