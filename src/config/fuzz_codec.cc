// libFuzzer target: arbitrary bytes as the settings file. What decodes must encode to a file that
// decodes to the same settings, and encoding that again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  auto decoded = config::Decode({reinterpret_cast<const char*>(data), size});
  if (!decoded) return 0;
  std::string text = config::Encode(*decoded);
  auto again = config::Decode(text);
  if (!again) {
    std::fprintf(stderr, "the encoded settings do not decode: %s\n%s\n", again.error().message().c_str(), text.c_str());
    std::abort();
  }
  if (config::Encode(*again) != text) {
    std::fprintf(stderr, "the settings change on a second round trip:\n%s\n", text.c_str());
    std::abort();
  }
  return 0;
}
