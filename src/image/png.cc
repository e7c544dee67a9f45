// PNG through libpng's simplified API, which keeps libpng's error jumps inside
// libpng and reports failures in png_image::message.
#include <png.h>

#include <new>

#include "image/codec.h"

namespace velmora::image {
namespace {

// A png_image for reading that is always released.
struct PngReader {
  png_image img{};
  PngReader() { img.version = PNG_IMAGE_VERSION; }
  ~PngReader() { png_image_free(&img); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // Reads the header of `data`, which must outlive the reader.
  Error Begin(std::string_view data) {
    if (data.empty()) return Errorf("png: empty file: {}", ErrInvalid);
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return Failure();
    return {};
  }
  Error Failure() const { return Errorf("png: {}", img.message[0] ? img.message : "invalid file"); }
};

}  // namespace

Result<Size> PNGSize(std::string_view data) {
  PngReader r;
  if (Error e = r.Begin(data)) return e;
  if (r.img.width > kMaxSide || r.img.height > kMaxSide) {
    return Errorf("png: {} by {} pixels: {}", r.img.width, r.img.height, ErrTooLarge);
  }
  return Size{static_cast<int>(r.img.width), static_cast<int>(r.img.height)};
}

Result<Image> DecodePNG(std::string_view data) {
  PngReader r;
  if (Error e = r.Begin(data)) return e;
  if (Error e = CheckSize("png", r.img.width, r.img.height)) return e;
  r.img.format = PNG_FORMAT_RGBA;  // 8-bit sRGB, straight alpha
  Image out;
  try {
    out = Image(static_cast<int>(r.img.width), static_cast<int>(r.img.height));
  } catch (const std::bad_alloc&) {
    return Error::New("png: out of memory");
  }
  if (!png_image_finish_read(&r.img, nullptr, out.Pix().data(), 0, nullptr)) return r.Failure();
  return out;
}

Result<std::string> EncodePNG(const Image& img) {
  if (img.empty()) return Errorf("png: encode an empty image: {}", ErrInvalid);
  auto header = [&img] {
    png_image p{};
    p.version = PNG_IMAGE_VERSION;
    p.width = static_cast<png_uint_32>(img.Width());
    p.height = static_cast<png_uint_32>(img.Height());
    p.format = PNG_FORMAT_RGBA;
    return p;
  };
  png_image p = header();
  try {
    // A first guess that fits most pictures; when it is too small libpng
    // tells the size it needs, and the second attempt uses that.
    std::string out(img.Pix().size() / 2 + 1024, '\0');
    for (int attempt = 0; attempt < 2; attempt++) {
      png_alloc_size_t size = out.size();
      if (png_image_write_to_memory(&p, out.data(), &size, 0, img.Pix().data(), 0, nullptr)) {
        out.resize(size);
        return out;
      }
      if (size <= out.size()) break;  // a real failure, not a small buffer
      out.assign(size, '\0');
      png_image_free(&p);
      p = header();
    }
  } catch (const std::bad_alloc&) {
    png_image_free(&p);
    return Error::New("png: out of memory");
  }
  Error err = Errorf("png: encode: {}", p.message[0] ? p.message : "failed");
  png_image_free(&p);
  return err;
}

}  // namespace velmora::image
