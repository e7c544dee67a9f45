// `velmora icon`: writes the app icon. The icon encoders are not part of this build yet.
#include "base/flags.h"
#include "commands.h"

namespace velmora::cli {

Error RunIcon(const std::vector<std::string>& args) {
  flags::FlagSet set("icon");
  set.String("o", "Velmora.icns", "output file");
  set.String("from", "", "source image (.png/.icns); default: the built-in logo");
  if (Error e = set.Parse(args)) return e;
  return Error::New("icon: not available in this build yet");
}

}  // namespace velmora::cli
