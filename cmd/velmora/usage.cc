/*
 * Prints the command summary to stderr, with kVersion filled into its first line.
 */
#include <cstdio>

#include "commands.h"

namespace velmora::cli {

void WriteUsage() {
  // Written to stderr so that a command's output on stdout, when piped elsewhere, stays free of
  // the help. The single {} takes kVersion.
  fmt::print(stderr,
             "Velmora {}\n"
             "\n"
             "Usage:\n"
             "  velmora                      run the system tray app (default)\n"
             "  velmora tray [-show drives|add|accounts|settings] [-v]\n"
             "  velmora mount -label NAME [-drive DRIVEID -path FOLDER | -rclone REMOTE:PATH] [-dir PATH] [-ro] [-v]\n"
             "  velmora open FILE            open a drive file live in Word/Excel/PowerPoint\n"
             "  velmora icon -o FILE.icns|.ico  write the app icon\n"
             "  velmora service install|uninstall|status|run   Windows only: a service that mounts drives for every session\n"
             "  velmora shell register|unregister               Windows only: Explorer integration\n"
             "  velmora doctor\n"
             "  velmora version\n",
             kVersion);
}

}  // namespace velmora::cli
