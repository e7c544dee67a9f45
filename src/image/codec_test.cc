#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "image/codec.h"
#include "image/testing/pictures.h"

namespace velmora::image {
namespace {

using testing::Gradient;

// The largest difference of any channel between two pictures of one size.
int MaxDiff(const Image& a, const Image& b) {
  EXPECT_EQ(a.Width(), b.Width());
  EXPECT_EQ(a.Height(), b.Height());
  if (a.Pix().size() != b.Pix().size()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.Pix().size(); i++) most = std::max(most, std::abs(a.Pix()[i] - b.Pix()[i]));
  return most;
}

Image WithAlpha(int w, int h) {
  Image img = Gradient(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      Rgba c = img.At(x, y);
      c.a = static_cast<uint8_t>(x % 3 == 0 ? 255 : 40 + 7 * y);
      img.Set(x, y, c);
    }
  return img;
}

template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : T{};
}

struct Fixture {
  std::string name;
  std::string format;
  std::string data;
  Image want;
  int tolerance;  // largest channel difference allowed (lossy formats)
};

std::vector<Fixture> Fixtures() {
  const Image opaque = Gradient(21, 13);
  const Image alpha = WithAlpha(21, 13);
  Image few(9, 5);  // eight colours for a palette
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 9; x++)
      few.Set(x, y, {static_cast<uint8_t>(x % 2 * 255), static_cast<uint8_t>(y % 2 * 200), static_cast<uint8_t>(x % 4 * 60), 255});
  Image grey = Gradient(21, 13);
  for (int y = 0; y < 13; y++)
    for (int x = 0; x < 21; x++) {
      uint8_t g = grey.At(x, y).g;
      grey.Set(x, y, {g, g, g, 255});
    }
  return {
      {"png", "png", Must(EncodePNG(alpha)), alpha, 0},
      {"jpeg", "jpeg", Must(testing::EncodeJPEG(opaque, 100)), opaque, 12},
      {"jpeg-progressive", "jpeg", Must(testing::EncodeJPEG(opaque, 100, false, testing::JpegScans::kProgressive)), opaque, 12},
      {"jpeg-grey", "jpeg", Must(testing::EncodeJPEG(opaque, 100, true)), grey, 3},
      // libtiff premultiplies unassociated alpha; undoing it loses a little at low alpha.
      {"tiff-rgba", "tiff", Must(testing::EncodeTIFF(alpha)), alpha, 4},
      {"tiff-rgb-deflate", "tiff", Must(testing::EncodeTIFF(opaque, false, true)), opaque, 0},
      {"bmp-24", "bmp", Must(testing::EncodeBMP(opaque, 24)), opaque, 0},
      {"bmp-32-top-down", "bmp", Must(testing::EncodeBMP(alpha, 32, true)), alpha, 0},
      {"bmp-8", "bmp", Must(testing::EncodeBMP(few, 8)), few, 0},
  };
}

TEST(Decode, EveryFormatByContent) {
  for (const Fixture& f : Fixtures()) {
    EXPECT_EQ(FormatOf(f.data), f.format) << f.name;
    Result<Image> got = Decode(f.data);
    ASSERT_TRUE(got.ok()) << f.name << ": " << got.error().message();
    EXPECT_LE(MaxDiff(*got, f.want), f.tolerance) << f.name;
  }
}

TEST(Decode, UnknownContent) {
  for (std::string data : {std::string(), std::string("GIF89a...."), std::string("icns\0\0\0\x08", 8)}) {
    Result<Image> got = Decode(data);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "image: unknown format");
  }
}

// Cut short anywhere, a file gives an error: never a crash, a hang, or a
// half-grey picture reported as good.
TEST(Decode, TruncatedFilesFail) {
  for (const Fixture& f : Fixtures()) {
    for (size_t keep : {f.data.size() * 3 / 4, f.data.size() / 2, size_t{40}, size_t{9}, size_t{3}}) {
      Result<Image> got = Decode(f.data.substr(0, keep));
      EXPECT_FALSE(got.ok()) << f.name << " cut to " << keep;
    }
  }
}

TEST(Decode, GarbageAfterTheMagicFails) {
  const std::string magics[] = {std::string("\x89PNG\r\n\x1a\n", 8), "\xff\xd8\xff", std::string("II*\0", 4),
                                std::string("MM\0*", 4), "BM"};
  for (const std::string& magic : magics) {
    std::string data = magic;
    for (int i = 0; i < 200; i++) data.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    EXPECT_NE(FormatOf(data), "") << magic;
    EXPECT_FALSE(Decode(data).ok()) << magic;
  }
}

TEST(PNG, RoundTripIsExact) {
  Image img = WithAlpha(64, 33);
  std::string file = Must(EncodePNG(img));
  EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(Must(DecodePNG(file)), img);
  Size size = Must(PNGSize(file));
  EXPECT_EQ(size.width, 64);
  EXPECT_EQ(size.height, 33);
  EXPECT_TRUE(Is(EncodePNG(Image()).error(), ErrInvalid));
}

TEST(PNG, LargePictureNeedsTheSecondEncodeAttempt) {
  // Noise does not compress: the first buffer guess is too small.
  Image img(300, 300);
  uint32_t seed = 12345;
  for (uint8_t& b : img.Pix()) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 24);
  }
  EXPECT_EQ(Must(DecodePNG(Must(EncodePNG(img)))), img);
}

// A file of a few dozen bytes claiming 100000 by 100000 pixels (40 GB of RGBA) is refused
// from the header alone.
TEST(PNG, OversizedHeaderFailsBeforeAllocating) {
  const std::string bomb = testing::PNGClaiming(100000, 100000);
  Result<Image> got = Decode(bomb);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrTooLarge)) << got.error().message();
  EXPECT_EQ(got.error().message(), "png: 100000 by 100000 pixels: image too large");
  EXPECT_TRUE(Is(PNGSize(bomb).error(), ErrTooLarge));
  // Within each side but too many in all.
  EXPECT_TRUE(Is(DecodePNG(testing::PNGClaiming(16384, 16384)).error(), ErrTooLarge));
  // A header that fits but has no pixel data.
  Result<Image> empty = DecodePNG(testing::PNGClaiming(100, 100));
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(Is(empty.error(), ErrTooLarge));
}

// Rewrites the frame size of a baseline JPEG (the SOF0 segment).
std::string WithJpegSize(std::string jpeg, int width, int height) {
  size_t sof = jpeg.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xff);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xff);
  return jpeg;
}

TEST(JPEG, OversizedFrameFailsBeforeAllocating) {
  const std::string small = Must(testing::EncodeJPEG(Gradient(16, 16)));
  for (auto [w, h] : {std::pair{60000, 60000}, std::pair{16385, 8}, std::pair{16384, 16384}}) {
    Result<Image> got = DecodeJPEG(WithJpegSize(small, w, h));
    ASSERT_FALSE(got.ok()) << w;
    EXPECT_TRUE(Is(got.error(), ErrTooLarge)) << got.error().message();
  }
  // Claiming a larger picture than the data holds: the data runs out.
  EXPECT_FALSE(DecodeJPEG(WithJpegSize(small, 2000, 2000)).ok());
}

// Each scan is a pass over the whole picture: a file of hundreds of scans is
// refused instead of keeping the decoder busy.
TEST(JPEG, TooManyScans) {
  const Image grey = Gradient(64, 64);
  Result<std::string> file = testing::EncodeJPEG(grey, 90, true, testing::JpegScans::kOnePerBit);
  ASSERT_TRUE(file.ok()) << file.error().message();
  Result<Image> got = DecodeJPEG(*file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "jpeg: more than 500 scans");
}

// A hand-made little-endian TIFF directory with the given tags (SHORT or LONG values).
std::string TinyTiff(std::vector<std::pair<uint16_t, uint32_t>> tags) {
  std::string s("II*\0\x08\0\0\0", 8);
  auto put16 = [&s](uint32_t v) { s.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); };
  auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put16(static_cast<uint32_t>(tags.size()));
  for (auto [tag, value] : tags) {
    put16(tag);
    put16(4);  // LONG
    put32(1);
    put32(value);
  }
  put32(0);
  return s;
}

TEST(TIFF, OversizedDirectoryFailsBeforeAllocating) {
  // width, length, bits, compression none, RGB, strip offset, samples, rows per strip, strip bytes
  std::string tiff = TinyTiff({{256, 100000}, {257, 100000}, {258, 8}, {259, 1}, {262, 2}, {273, 8}, {277, 3},
                               {278, 100000}, {279, 16}});
  Result<Image> got = DecodeTIFF(tiff);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrTooLarge)) << got.error().message();
}

TEST(TIFF, UnsupportedLayoutIsAnError) {
  // 1 by 1 with 3 bits a sample: libtiff's RGBA reader refuses it.
  std::string tiff = TinyTiff({{256, 1}, {257, 1}, {258, 3}, {259, 1}, {262, 2}, {273, 8}, {277, 3}, {278, 1}, {279, 2}});
  Result<Image> got = DecodeTIFF(tiff);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("tiff: ", 0), 0u) << got.error().message();
}

// A BMP with a 40-byte header, BI_RGB, and the given fields.
std::string BmpHeader(int32_t width, int32_t height, uint16_t bpp, uint32_t compression = 0, uint32_t colours = 0) {
  std::string s = "BM";
  auto put16 = [&s](uint32_t v) { s.append({static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}); };
  auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put32(0), put32(0), put32(54 + 4 * colours);
  put32(40), put32(static_cast<uint32_t>(width)), put32(static_cast<uint32_t>(height));
  put16(1), put16(bpp), put32(compression), put32(0), put32(0), put32(0), put32(colours), put32(0);
  return s;
}

TEST(BMP, HostileHeaders) {
  struct Case {
    std::string name;
    std::string data;
    bool too_large;
  } cases[] = {
      {"huge", BmpHeader(100000, 100000, 24), true},
      {"too many pixels", BmpHeader(16384, -16384, 32, 0), true},
      {"most negative height", BmpHeader(10, INT32_MIN, 24), true},
      {"negative width", BmpHeader(-5, 5, 24), false},
      {"no pixel data", BmpHeader(100, 100, 24), false},
      {"rle8", BmpHeader(2, 2, 8, 1) + std::string(64, '\0'), false},
      {"palette bigger than depth", BmpHeader(2, 2, 1, 0, 3) + std::string(64, '\0'), false},
      {"bit fields at 24 bits", BmpHeader(2, 2, 24, 3) + std::string(64, '\0'), false},
      {"depth 7", BmpHeader(2, 2, 7) + std::string(64, '\0'), false},
      {"truncated masks", BmpHeader(2, 2, 32, 3) + std::string(4, '\0'), false},
  };
  for (const Case& c : cases) {
    Result<Image> got = DecodeBMP(c.data);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(Is(got.error(), ErrTooLarge), c.too_large) << c.name << ": " << got.error().message();
  }
}

TEST(BMP, SixteenBitMasksAndOneBitPalette) {
  // 2 by 1, 16 bits, 5-6-5 bit fields: pure red and pure green.
  std::string rgb565 = BmpHeader(2, 1, 16, 3);
  rgb565.replace(10, 4, std::string("\x42\0\0\0", 4));  // pixels after the three masks
  for (uint32_t m : {0xf800u, 0x07e0u, 0x001fu}) rgb565.append({static_cast<char>(m & 0xff), static_cast<char>(m >> 8), 0, 0});
  rgb565.append({'\x00', '\xf8', '\xe0', '\x07'});
  Image got = Must(DecodeBMP(rgb565));
  EXPECT_EQ(got.At(0, 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(got.At(1, 0), (Rgba{0, 255, 0, 255}));

  // 3 by 2, 1 bit, two palette colours; rows bottom-up, each padded to 4 bytes.
  std::string mono = BmpHeader(3, 2, 1, 0, 2);
  mono.append({'\x00', '\x00', '\xff', '\x00'});  // index 0: red
  mono.append({'\xff', '\x00', '\x00', '\x00'});  // index 1: blue
  mono.append({'\xa0', 0, 0, 0});                 // bottom row: 1 0 1
  mono.append({'\x40', 0, 0, 0});                 // top row: 0 1 0
  got = Must(DecodeBMP(mono));
  const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  EXPECT_EQ(got.At(0, 0), red);
  EXPECT_EQ(got.At(1, 0), blue);
  EXPECT_EQ(got.At(2, 0), red);
  EXPECT_EQ(got.At(0, 1), blue);
  EXPECT_EQ(got.At(1, 1), red);
  EXPECT_EQ(got.At(2, 1), blue);
}

}  // namespace
}  // namespace velmora::image
