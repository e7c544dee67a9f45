// `velmora open FILE`: a drive document live in Office. Resolving is not part
// of this build yet.
#include "commands.h"

namespace velmora::cli {

Error RunOpen(const std::vector<std::string>& args) {
  if (args.size() != 1) return Error::New("usage: velmora open FILE");
  return Error::New("open: not available in this build yet");
}

}  // namespace velmora::cli
