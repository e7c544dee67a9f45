// `velmora version`.
#include <cstdio>

#include "commands.h"

namespace velmora::cli {

// VELMORA_VERSION must expand to a string literal, since it initialises a char array.
const char kVersion[] = VELMORA_VERSION;

Error RunVersion(const std::vector<std::string>&) {
  fmt::print(stdout, "velmora {}\n", kVersion);
  return {};
}

}  // namespace velmora::cli
