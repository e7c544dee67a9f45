// TIFF through libtiff, reading from memory. libtiff reports errors through
// handlers and return values (no jumps); the handlers given at open collect
// the first message instead of printing it.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "image/codec.h"

namespace velmora::image {
namespace {

// The largest single buffer libtiff may allocate for its own use (strips, tiles).
constexpr tmsize_t kMaxTiffAlloc = tmsize_t{256} << 20;

struct MemFile {
  std::string_view data;
  uint64_t pos = 0;
  std::string error;
};

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (n <= 0 || f->pos >= f->data.size()) return 0;
  const size_t count = std::min<uint64_t>(static_cast<uint64_t>(n), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, count);
  f->pos += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->data.size();
  const auto delta = static_cast<int64_t>(off);
  if (delta < 0 && static_cast<uint64_t>(-delta) > base) return static_cast<toff_t>(-1);
  f->pos = base + delta;
  return f->pos;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  if (f->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = buf;
  }
  return 1;  // handled: libtiff's global handler does not print it
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// libtiff gives premultiplied alpha; the picture keeps straight alpha.
void Unpremultiply(Image& img) {
  auto pix = img.Pix();
  for (size_t i = 0; i + 3 < pix.size(); i += 4) {
    const unsigned a = pix[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; c++) pix[i + c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (pix[i + c] * 255u + a / 2) / a));
  }
}

}  // namespace

Result<Image> DecodeTIFF(std::string_view data) {
  if (data.empty()) return Errorf("tiff: empty file: {}", ErrInvalid);
  try {
    MemFile file;
    file.data = data;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    if (!opts) return Error::New("tiff: out of memory");
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), kMaxTiffAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), OnError, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), OnWarning, &file);
    auto fail = [&file](const char* what) {
      return Errorf("tiff: {}", file.error.empty() ? std::string(what) : file.error);
    };

    // "m": read through the procedures above, never a memory mapping.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("image", "rm", &file, ReadProc, WriteProc, SeekProc,
                                                            CloseProc, SizeProc, MapProc, UnmapProc, opts.get()));
    if (!tif) return fail("invalid file");
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
      return fail("no image size");
    }
    if (Error e = CheckSize("tiff", width, height)) return e;
    char why[1024] = {};
    if (!TIFFRGBAImageOK(tif.get(), why)) return Errorf("tiff: {}", why);

    Image out(static_cast<int>(width), static_cast<int>(height));
    // libtiff fills one 32-bit word a pixel with R in the lowest byte, which on
    // a little-endian machine is the picture's own byte order.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "RGBA words are read in little-endian order");
    auto* raster = reinterpret_cast<uint32_t*>(out.Pix().data());
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster, ORIENTATION_TOPLEFT, 1)) {
      return fail("cannot read the pixels");
    }
    Unpremultiply(out);
    return out;
  } catch (const std::bad_alloc&) {
    return Error::New("tiff: out of memory");
  }
}

}  // namespace velmora::image
