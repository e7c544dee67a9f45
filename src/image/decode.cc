/*
 * Chooses a decoder from the leading bytes alone: FormatOf names the signature and Decode passes
 * the whole input on, returning that decoder's result or error unchanged.
 */
#include "image/codec.h"

namespace velmora::image {

std::string_view FormatOf(std::string_view d) {
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (d.starts_with("\xff\xd8\xff")) return "jpeg";
  // The explicit length keeps the NUL in the signature; a plain literal would stop there and match
  // just "MM".
  if (d.starts_with(std::string_view("II*\0", 4)) || d.starts_with(std::string_view("MM\0*", 4)) ||
      d.starts_with(std::string_view("II+\0", 4)) || d.starts_with(std::string_view("MM\0+", 4))) {
    return "tiff";  // classic and BigTIFF, either byte order
  }
  if (d.starts_with("BM")) return "bmp";
  return {};
}

Result<Image> Decode(std::string_view data) {
  const std::string_view format = FormatOf(data);
  if (format == "png") return DecodePNG(data);
  if (format == "jpeg") return DecodeJPEG(data);
  if (format == "tiff") return DecodeTIFF(data);
  if (format == "bmp") return DecodeBMP(data);
  return Error::New("image: unknown format");
}

}  // namespace velmora::image
