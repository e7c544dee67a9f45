/*
 * Makes small pictures in memory and encodes them as JPEG, TIFF and BMP files, plus a PNG that
 * carries almost no pixel data. The encoders read a picture's RGBA pixels and return the whole
 * file as a string, or an Error. JPEG writing is split in two because libjpeg errors leave by
 * longjmp: one function owns the memory, the other makes the calls that may jump. TIFF takes a
 * detour through a temporary file, while BMP and PNG are put together by byte-order helpers that
 * give the same output on any host.
 */
#include "image/testing/pictures.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "base/files.h"

namespace velmora::image::testing {

Image Gradient(int width, int height) {
  Image img(width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      // Red runs from 0 to 255 across and green from 0 to 255 down: at width 5, x = 2 gives 2 *
      // 255 / 4 = 127. The max keeps a side of one pixel from dividing by zero. Blue cycles
      // through 128 to 191 along the diagonals.
      img.Set(x, y,
              {static_cast<uint8_t>(x * 255 / std::max(1, width - 1)), static_cast<uint8_t>(y * 255 / std::max(1, height - 1)),
               static_cast<uint8_t>(128 + (x + y) % 64), 255});
    }
  }
  return img;
}

Image Flat(int width, int height, Rgba colour) {
  Image img(width, height);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) img.Set(x, y, colour);
  return img;
}

namespace {

// Lives on the heap, outside the frame that calls setjmp, so its values are still defined after a
// longjmp. make_unique zeroes it, and the null buffer tells jpeg_mem_dest to allocate the output
// itself.
struct JpegWriteJob {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  std::jmp_buf jump;
  unsigned char* buffer;
  unsigned long size;
  const Image* img;
  const uint8_t* rows;  // packed RGB or grey rows
  int components;
  JpegScans scans;
  std::vector<jpeg_scan_info>* script;
};

// libjpeg requires that error_exit does not return. The jump makes setjmp yield 1, so RunJpegWrite
// returns false; the library's message is dropped.
void OnWriteError(j_common_ptr c) { std::longjmp(static_cast<JpegWriteJob*>(c->client_data)->jump, 1); }

// No object with a destructor in this frame: libjpeg errors jump back here.
bool RunJpegWrite(JpegWriteJob* job, int quality) {
  if (setjmp(job->jump)) return false;
  jpeg_create_compress(&job->cinfo);
  jpeg_mem_dest(&job->cinfo, &job->buffer, &job->size);
  job->cinfo.image_width = static_cast<JDIMENSION>(job->img->Width());
  job->cinfo.image_height = static_cast<JDIMENSION>(job->img->Height());
  job->cinfo.input_components = job->components;
  job->cinfo.in_color_space = job->components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, quality, TRUE);
  if (job->scans == JpegScans::kProgressive) jpeg_simple_progression(&job->cinfo);
  // Has to follow jpeg_set_defaults, which resets scan_info. libjpeg keeps the pointer and does
  // not copy the script, so the vector must stay unchanged until the compression is finished.
  if (job->scans == JpegScans::kOnePerBit) {
    job->cinfo.scan_info = job->script->data();
    job->cinfo.num_scans = static_cast<int>(job->script->size());
  }
  jpeg_start_compress(&job->cinfo, TRUE);
  const size_t stride = static_cast<size_t>(job->img->Width()) * job->components;
  while (job->cinfo.next_scanline < job->cinfo.image_height) {
    // The cast only satisfies libjpeg's non-const row type; compression reads the row.
    // jpeg_write_scanlines advances next_scanline, which drives the loop.
    auto* row = const_cast<JSAMPROW>(job->rows + job->cinfo.next_scanline * stride);
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_compress(&job->cinfo);
  return true;
}

}  // namespace

// Every component's DC, then each AC coefficient alone, its top bits first
// (Al 10) and then one refinement scan for each lower bit.
std::vector<jpeg_scan_info> OnePerBitScript(int components) {
  std::vector<jpeg_scan_info> script;
  for (int c = 0; c < components; c++) script.push_back({1, {c, 0, 0, 0}, 0, 0, 0, 0});
  for (int c = 0; c < components; c++) {
    for (int k = 1; k < 64; k++) {
      // The numbers after the component list are the first and last coefficient, the previous
      // scan's low bit and this scan's. Refinements thus run (10, 9), (9, 8) down to (1, 0). One
      // component gives 1 + 63 * 11 = 694 scans, three give 2082.
      script.push_back({1, {c, 0, 0, 0}, k, k, 0, 10});
      for (int al = 9; al >= 0; al--) script.push_back({1, {c, 0, 0, 0}, k, k, al + 1, al});
    }
  }
  return script;
}

// Packs the pixels without alpha, since the rows given to libjpeg hold just 1 or 3 components,
// then runs the job and copies its output buffer.
Result<std::string> EncodeJPEG(const Image& img, int quality, bool grey, JpegScans scans) {
  const int components = grey ? 1 : 3;
  const auto pix = img.Pix();
  std::vector<uint8_t> packed;  // the green channel as grey, or RGB
  for (size_t i = 0; i + 3 < pix.size(); i += 4) {
    if (grey) {
      packed.push_back(pix[i + 1]);
    } else {
      packed.insert(packed.end(), {pix[i], pix[i + 1], pix[i + 2]});
    }
  }
  auto job = std::make_unique<JpegWriteJob>();
  // client_data and err are set before jpeg_create_compress, which clears the rest of the struct
  // but keeps these two, so an error raised during creation can already find its way back.
  job->cinfo.client_data = job.get();
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = OnWriteError;
  job->img = &img;
  job->rows = packed.data();
  job->components = components;
  job->scans = scans;
  std::vector<jpeg_scan_info> script = OnePerBitScript(components);
  job->script = &script;
  const bool ok = RunJpegWrite(job.get(), quality);
  // Needed after success and failure alike. It releases libjpeg's working memory but not the
  // output buffer, which belongs to the caller.
  jpeg_destroy_compress(&job->cinfo);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(job->buffer), job->size);
  std::free(job->buffer);
  if (!ok) return Error::New("jpeg: encode failed");
  return out;
}

// libtiff writes to a descriptor here, so the picture goes to a uniquely named temporary file that
// is read back and then removed.
Result<std::string> EncodeTIFF(const Image& img, bool alpha, bool deflate) {
  char path[] = "/tmp/velmora-tiff-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Error::FromErrno(errno, "mkstemp");
  TIFF* tif = TIFFFdOpen(fd, path, "w");
  if (!tif) {
    close(fd);
    unlink(path);
    return Error::New("tiff: open for writing failed");
  }
  const uint16_t spp = alpha ? 4 : 3;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(img.Width()));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(img.Height()));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
  // Short strips make even small pictures span several: 10 rows become strips of 4, 4 and 2.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
  if (alpha) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  std::vector<uint8_t> row(static_cast<size_t>(img.Width()) * spp);
  bool ok = true;
  for (int y = 0; y < img.Height() && ok; y++) {
    const uint8_t* src = img.Row(y);
    for (int x = 0; x < img.Width(); x++)
      for (int c = 0; c < spp; c++) row[static_cast<size_t>(x) * spp + c] = src[x * 4 + c];
    ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  // Closing also writes out what libtiff still holds, including the directory, so the file must
  // not be read back before this.
  TIFFClose(tif);  // closes fd
  auto data = files::ReadFile(path);
  unlink(path);
  if (!ok) return Error::New("tiff: write failed");
  return data;
}

namespace {
// Low byte first, as BMP wants: 0x1234 is stored as 34 12. Bits above the lowest 16 are dropped.
void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}
// High byte first, as PNG stores its lengths, sides and checksums.
void PutBE32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}
}  // namespace

Result<std::string> EncodeBMP(const Image& img, int bpp, bool top_down) {
  if (bpp != 8 && bpp != 24 && bpp != 32) return Errorf("bmp: cannot write {} bits a pixel", bpp);
  std::vector<Rgba> palette;
  std::map<uint32_t, uint8_t> index;
  if (bpp == 8) {
    for (int y = 0; y < img.Height(); y++) {
      for (int x = 0; x < img.Width(); x++) {
        Rgba c = img.At(x, y);
        // Alpha is not part of the key, so colours that differ only in alpha share a palette
        // entry. The row loop below must build the same key.
        uint32_t key = c.r | c.g << 8 | c.b << 16;
        if (index.count(key)) continue;
        // Checked after the lookup, so a picture with exactly 256 colours passes and each index
        // fits a byte.
        if (palette.size() == 256) return Error::New("bmp: more than 256 colours");
        index[key] = static_cast<uint8_t>(palette.size());
        palette.push_back(c);
      }
    }
  }
  const uint32_t info = bpp == 32 ? 124 : 40;
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 *
  // 4 = 16 bytes, one of them padding.
  const uint32_t stride = (static_cast<uint32_t>(img.Width()) * bpp + 31) / 32 * 4;
  const uint32_t offset = 14 + info + 4 * static_cast<uint32_t>(palette.size());
  std::string s = "BM";
  Put32(s, offset + stride * img.Height());
  Put32(s, 0);
  Put32(s, offset);
  Put32(s, info);
  Put32(s, static_cast<uint32_t>(img.Width()));
  // A negative height marks rows stored from the top; the loop that writes the rows must follow
  // the same choice.
  Put32(s, static_cast<uint32_t>(top_down ? -img.Height() : img.Height()));
  Put16(s, 1);
  Put16(s, static_cast<uint32_t>(bpp));
  Put32(s, bpp == 32 ? 3 : 0);  // BI_BITFIELDS or BI_RGB
  Put32(s, stride * img.Height());
  Put32(s, 2835);
  Put32(s, 2835);
  Put32(s, static_cast<uint32_t>(palette.size()));
  Put32(s, 0);
  if (bpp == 32) {
    // Masks for red, green, blue and alpha. Read as little-endian words, they match the B, G, R, A
    // byte order written below.
    Put32(s, 0x00ff0000);
    Put32(s, 0x0000ff00);
    Put32(s, 0x000000ff);
    Put32(s, 0xff000000);
    // 56 is the 40 bytes of basic header plus four 4-byte masks, leaving 68 zero bytes to reach
    // 124.
    s.append(info - 56, '\0');  // colour space and the rest of the V5 header
  }
  for (const Rgba& c : palette) s.append({static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r), '\0'});
  for (int i = 0; i < img.Height(); i++) {
    const int y = top_down ? i : img.Height() - 1 - i;
    std::string row;
    for (int x = 0; x < img.Width(); x++) {
      Rgba c = img.At(x, y);
      if (bpp == 8) row.push_back(static_cast<char>(index[c.r | c.g << 8 | c.b << 16]));
      if (bpp >= 24) row.append({static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r)});
      if (bpp == 32) row.push_back(static_cast<char>(c.a));
    }
    row.resize(stride, '\0');
    s += row;
  }
  return s;
}

std::string PNGClaiming(uint32_t width, uint32_t height) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // The length field counts the body alone, while the checksum covers the type and the body, hence
  // the joined string.
  auto chunk = [&s](const char* type, const std::string& body) {
    PutBE32(s, static_cast<uint32_t>(body.size()));
    std::string tagged = std::string(type, 4) + body;
    s += tagged;
    PutBE32(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(tagged.data()), tagged.size())));
  };
  std::string ihdr;
  PutBE32(ihdr, width);
  PutBE32(ihdr, height);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no filter, not interlaced
  chunk("IHDR", ihdr);
  const Bytef row[1] = {0};  // filter byte only
  Bytef packed[64];
  // Goes in as the capacity of packed and comes back as the number of bytes used.
  uLongf packed_size = sizeof packed;
  compress(packed, &packed_size, row, sizeof row);
  chunk("IDAT", std::string(reinterpret_cast<const char*>(packed), packed_size));
  chunk("IEND", "");
  return s;
}

}  // namespace velmora::image::testing
