// Build step: paints the logo and writes it as a C++ source file holding the
// PNG bytes (LogoPNG()). Usage: logo_gen OUTPUT.cc
#include <cstdio>
#include <string>

#include "base/files.h"
#include "branding/branding.h"
#include "image/codec.h"

// Builds the whole source text in memory and writes it last, so a failed encoding leaves the
// output file alone. Exit status is 2 for wrong usage and 1 when encoding or writing fails.
int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: logo_gen OUTPUT.cc\n");
    return 2;
  }
  Result<std::string> png = image::EncodePNG(branding::PaintLogo(branding::kLogoSize).Straight());
  if (!png.ok()) {
    std::fprintf(stderr, "logo_gen: %s\n", png.error().message().c_str());
    return 1;
  }
  std::string src =
      "// Made by logo_gen when the program is built: the logo as PNG.\n"
      "#include \"branding/logo_png.h\"\n\n"
      "namespace velmora::branding {\nnamespace {\n\nconst unsigned char kLogo[] = {";
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < png->size(); i++) {
    // Unsigned, so that b >> 4 stays within 0 to 15 as an index into kHex: 0x89 gives '8' and '9'.
    const auto b = static_cast<unsigned char>((*png)[i]);
    // Breaks the line before the first byte and then after every 20.
    src += i % 20 == 0 ? "\n   " : "";
    src += " 0x";
    src += kHex[b >> 4];
    src += kHex[b & 15];
    src += ',';
  }
  // sizeof gives the view its length, so zero bytes inside the PNG do not cut it short.
  src += "\n};\n\n}  // namespace\n\n"
         "std::string_view LogoPNG() { return {reinterpret_cast<const char*>(kLogo), sizeof kLogo}; }\n\n"
         "}  // namespace velmora::branding\n";
  if (Error e = files::WriteFileAtomic(argv[1], src, 0644)) {
    std::fprintf(stderr, "logo_gen: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
