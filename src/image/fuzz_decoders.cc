// libFuzzer target: arbitrary bytes into every picture decoder, the one that picks the format by
// content and each format's own, and the PNG header reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::image;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)FormatOf(in);
  (void)Decode(in);
  (void)DecodePNG(in);
  (void)DecodeJPEG(in);
  (void)DecodeTIFF(in);
  (void)DecodeBMP(in);
  (void)PNGSize(in);
  return 0;
}
