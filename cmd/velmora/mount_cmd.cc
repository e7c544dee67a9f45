// `velmora mount`: one drive in the foreground. Serving and attaching are not
// part of this build yet.
#include "base/flags.h"
#include "commands.h"

namespace velmora::cli {

Error RunMount(const std::vector<std::string>& args) {
  flags::FlagSet set("mount");
  std::string& label = set.String("label", "", "volume label shown in Finder (required)");
  set.String("dir", "", "mount point (default ~/Mounts/<label>)");
  set.Bool("ro", false, "mount read-only");
  set.String("rclone", "", "serve this rclone REMOTE:PATH instead of the demo tree");
  set.String("drive", "", "serve this Graph drive id (read-only, live) instead of the demo tree");
  set.String("path", "", "folder within the Graph drive (with -drive)");
  set.String("icon", "", "serve this .icns/.png as the Finder volume icon");
  set.String("sidecar", "", "debug: serve this file as the root Finder-info sidecar instead of the generated one");
  bool& verbose = set.Bool("v", false, "debug logging");
  if (Error e = set.Parse(args)) return e;
  if (label.empty()) return Error::New("-label is required");

  auto [logger, close_log] = FileLogger("app.log", verbose ? log::Level::Debug : log::Level::Info);
  close_log();
  return Error::New("mount: not available in this build yet");
}

}  // namespace velmora::cli
