// `velmora shell`: the Windows Explorer integration.
#include "commands.h"

namespace velmora::cli {

Error RunShell(const std::vector<std::string>&) { return Error::New("Windows only"); }

}  // namespace velmora::cli
