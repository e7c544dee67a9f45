// The File Provider extension's registration with the system, the Location
// folders Finder shows, and the app bundle around the running program.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace velmora::provider {

// The extension's bundle identifier.
inline constexpr char kExtensionID[] = "one.quorvel.velmora.provider";

// How long a start waits for the host of another install to let its
// Locations go before it kills it.
inline constexpr Duration kPresenterHandOver = std::chrono::seconds(10);

struct ExtensionState {
  bool enabled = false;
  bool known = false;  // false: the system could not tell
};
// Whether the user allows the extension to run.
ExtensionState ExtensionEnabled(const Context& ctx);
// Switches the extension on. Error: enable extension: CAUSE.
Error EnableExtension(const Context& ctx);
// Opens the system's settings for File Provider extensions.
Error OpenExtensionSettings();

// The name of the folder of the label's Location: "Velmora-" and the label
// without blanks (U+0020). Two labels that differ only in blanks ("Team
// Files", "TeamFiles") name one folder; the drive name rules refuse the second.
std::string DirName(std::string_view label);
// The folder in which Finder shows the label's Location:
// ~/Library/CloudStorage/DirName(label). The system makes it; the program
// never does. Empty when the home folder is unknown.
std::string Dir(std::string_view label);
// Opens Dir(label) in the file manager.
Error OpenInFinder(std::string_view label);

// The lock that the presenting host (`VelmoraProvider present`, which
// mounts every enabled Location at its Dir) holds while it runs:
// $XDG_STATE_HOME (default ~/.local/state) + "/velmora/file-provider-present.lock".
Result<std::string> PresenterLockPath();
// Whether the presenting host runs (holds the lock).
bool PresenterRunning();
// The process id of the presenting host while it holds the lock (it writes
// its id into the lock file); 0 when none runs.
pid_t PresenterPid();
// The presenting host this program starts: VelmoraProvider beside the running
// executable, else in the bundle's
// Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS.
Result<std::string> PresenterProgram();
// Asks the presenting host to stop (SIGTERM: it unmounts every folder, serves
// the files still open to their end, then ends). `until_gone` waits for the
// process to end, else only until it has let the lock go (a new host may
// start then). A host that does not within the context is killed; one that
// still runs then is an error: the Locations host (pid N) did not stop.
Error StopPresenter(const Context& ctx, bool until_gone);
// Starts the presenting host detached unless it runs from PresenterProgram():
// one running another program (the old app's, after an update) hands over to
// ours. It lives on after this program and keeps the registry's enabled
// Locations mounted.
// Error: the Locations presenter is not available: PATH: CAUSE.
Error StartPresenter();

// The application bundle that holds the running executable
// (process::BundlePathOf); empty outside a bundle.
std::string BundlePath();

}  // namespace velmora::provider
