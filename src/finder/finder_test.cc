/*
 * Tests the bytes of the AppleDouble companion, the building and reading of ICNS files, and the
 * loading of icon files from disk. AppleDouble fields are compared with literal offsets and
 * values, so a changed layout constant fails here. IcnsOf assembles ICNS input by hand, including
 * malformed files, while Elements takes finished files apart without using the code under test.
 * Must unwraps results, and TempDir holds the files that the LoadIconFile tests read back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "finder/apple_double.h"
#include "finder/icns.h"
#include "finder/volume_icon.h"
#include "image/codec.h"
#include "image/scale.h"
#include "image/testing/pictures.h"

namespace velmora::finder {
namespace {

using image::Image;
using image::Rgba;

// Each byte goes through uint8_t first, because a signed char of 0x80 or more would otherwise
// spread its sign over the higher bits. Bytes 00 00 0E E2 give 3810. The caller must make sure
// that four bytes exist at the offset.
uint32_t BE32(std::string_view d, size_t off) {
  return uint32_t{static_cast<uint8_t>(d[off])} << 24 | uint32_t{static_cast<uint8_t>(d[off + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(d[off + 2])} << 8 | static_cast<uint8_t>(d[off + 3]);
}
// Returns 32 bits, so results compare with unsigned literals such as 0xFFFFu without a sign
// mismatch.
uint32_t BE16(std::string_view d, size_t off) {
  return uint32_t{static_cast<uint8_t>(d[off])} << 8 | static_cast<uint8_t>(d[off + 1]);
}
// An empty view also counts as all zero, so callers rely on the size having been asserted first.
bool AllZero(std::string_view d) { return d.find_first_not_of('\0') == std::string_view::npos; }

// Unwraps a result inside an expression. A failure is recorded without ending the test, which goes
// on with a default-constructed T; checks that index into the value therefore need an ASSERT of
// their own.
template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : T{};
}

// An ICNS file from (type, payload) pairs; `total` overrides the header's length.
std::string IcnsOf(std::vector<std::pair<std::string, std::string>> elements, int64_t total = -1) {
  std::string body;
  for (auto& [type, payload] : elements) {
    body += type;
    // The big-endian length counts the element's own 8-byte header: a payload of 100 bytes is
    // stored as 108, or 00 00 00 6C.
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<char>(((payload.size() + 8) >> s) & 0xff));
    body += payload;
  }
  // Only a negative total means "compute it", so 0 can be forced too. The computed length includes
  // the 8 bytes of the file header.
  const uint32_t length = total >= 0 ? static_cast<uint32_t>(total) : static_cast<uint32_t>(body.size() + 8);
  std::string out = "icns";
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((length >> s) & 0xff));
  return out + body;
}

std::string Png(const Image& img) { return Must(image::EncodePNG(img)); }

// A temporary folder removed with the test.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("velmora-finder-") {}
  // Returns the full path, ready for LoadIconFile. A name may contain a subfolder, which the test
  // creates beforehand. WriteFile's result is true on failure, hence EXPECT_FALSE.
  std::string Write(const std::string& name, std::string_view data) const {
    std::string p = Dir() + "/" + name;
    EXPECT_FALSE(files::WriteFile(p, data, 0600));
    return p;
  }
};

// ---- AppleDouble "._."

TEST(AppleDouble, LayoutMatchesTheFormat) {
  const std::string f = AppleDoubleFinderInfo(CustomIconFinderInfo());
  // Asserted and not merely expected, since the fixed offsets below would read out of range in a
  // shorter string.
  ASSERT_EQ(f.size(), 4096u);
  EXPECT_EQ(BE32(f, 0), 0x00051607u);
  EXPECT_EQ(BE32(f, 4), 0x00020000u);
  EXPECT_EQ(f.substr(8, 16), "Mac OS X        ");
  EXPECT_EQ(BE16(f, 24), 2u);
  EXPECT_EQ(BE32(f, 26), 9u);
  EXPECT_EQ(BE32(f, 30), 50u);
  EXPECT_EQ(BE32(f, 34), 3760u);
  EXPECT_EQ(BE32(f, 38), 2u);
  EXPECT_EQ(BE32(f, 42), 3810u);
  EXPECT_EQ(BE32(f, 46), 286u);
  // Finder information: zero but for the flags word at 58.
  EXPECT_TRUE(AllZero(f.substr(50, 8)));
  // The flags word is at 50 + 8 = 58, and 0x0400 in big-endian order is 04 then 00.
  EXPECT_EQ(static_cast<uint8_t>(f[58]), 0x04);
  EXPECT_EQ(f[59], 0);
  EXPECT_TRUE(AllZero(f.substr(60, 24)));  // rest of it and the padding at 82
  // Extended-attributes header.
  EXPECT_EQ(f.substr(84, 4), "ATTR");
  EXPECT_EQ(BE32(f, 88), 0u);
  EXPECT_EQ(BE32(f, 92), 3810u);
  // The attribute data would start right after the 36-byte header at 84, so at 120, and the length
  // checked next is 0.
  EXPECT_EQ(BE32(f, 96), 120u);
  EXPECT_EQ(BE32(f, 100), 0u);
  EXPECT_TRUE(AllZero(f.substr(104, 3810 - 104)));  // reserved, flags, count, zero fill
}

TEST(AppleDouble, EmptyResourceFork) {
  const std::string f = AppleDoubleFinderInfo(CustomIconFinderInfo());
  // A view into f, which has to stay alive as long as fork is used. The fork fills the file's
  // tail: 4096 - 3810 = 286.
  const std::string_view fork = std::string_view(f).substr(3810);
  ASSERT_EQ(fork.size(), 286u);
  EXPECT_EQ(BE32(fork, 0), 256u);
  EXPECT_EQ(BE32(fork, 4), 256u);
  EXPECT_EQ(BE32(fork, 8), 0u);
  EXPECT_EQ(BE32(fork, 12), 30u);
  // The text is 46 characters with its three trailing spaces, so it ends at 62, and 194 zero bytes
  // lead up to the map at 256.
  EXPECT_EQ(fork.substr(16, 46), "This resource fork intentionally left blank   ");
  EXPECT_TRUE(AllZero(fork.substr(62, 194)));
  // The map opens with a copy of the 16-byte fork header.
  EXPECT_EQ(fork.substr(256, 16), fork.substr(0, 16));
  EXPECT_EQ(BE32(fork, 272), 0u);
  EXPECT_EQ(BE16(fork, 276), 0u);
  EXPECT_EQ(BE16(fork, 278), 0u);
  // Counted from the start of the map: 256 + 28 = 284, where the type count is stored. The name
  // list offset of 30 is the end of the map, 286 in the fork.
  EXPECT_EQ(BE16(fork, 280), 28u);
  EXPECT_EQ(BE16(fork, 282), 30u);
  // The field holds the number of types minus one, so no types wraps round to 0xFFFF.
  EXPECT_EQ(BE16(fork, 284), 0xFFFFu);
}

TEST(AppleDouble, FinderInformationIsCopiedAtFifty) {
  FinderInfo info;
  // The values 1 to 32 are distinct and not zero, so a shifted, reordered or missing byte shows
  // up.
  for (size_t i = 0; i < info.size(); i++) info[i] = static_cast<uint8_t>(i + 1);
  const std::string f = AppleDoubleFinderInfo(info);
  EXPECT_EQ(f.substr(50, 32), std::string(reinterpret_cast<const char*>(info.data()), 32));
  // The bytes before 50 and from 82 on must not depend on the Finder information; an all-zero
  // block serves as the reference.
  EXPECT_EQ(f.substr(0, 50), AppleDoubleFinderInfo(FinderInfo{}).substr(0, 50));
  EXPECT_EQ(f.substr(82), AppleDoubleFinderInfo(FinderInfo{}).substr(82));
}

TEST(VolumeIconFiles, IconAndItsAppleDouble) {
  // The 4 by 4 picture does not match the usual size of its element type, which is no obstacle
  // here: the icon bytes are expected back unchanged.
  const std::string icns = IcnsOf({{"ic07", Png(image::testing::Gradient(4, 4))}});
  RootFiles files = VolumeIconFiles(icns);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, ".VolumeIcon.icns");
  EXPECT_EQ(files[0].second, icns);
  EXPECT_EQ(files[1].first, "._.");
  const std::string& dot = files[1].second;
  ASSERT_EQ(dot.size(), 4096u);
  EXPECT_EQ(static_cast<uint8_t>(dot[58]), 0x04);
  EXPECT_EQ(dot[59], 0);
  // The last 286 bytes are the resource fork, which is the same whatever the flags say.
  EXPECT_EQ(dot.substr(4096 - 286), AppleDoubleFinderInfo(FinderInfo{}).substr(3810));
}

// ---- ICNS

struct Element {
  std::string type;
  std::string payload;
};

// Splits an ICNS file into elements, starting after the 8-byte file header. It stops silently at a
// malformed length, so callers notice damage through the element count. The check for less than 8
// also keeps the loop moving, since a length of 0 would never advance it, and keeps len - 8 from
// wrapping.
std::vector<Element> Elements(const std::string& icns) {
  std::vector<Element> out;
  for (size_t off = 8; off + 8 <= icns.size();) {
    uint32_t len = BE32(icns, off + 4);
    if (len < 8 || off + len > icns.size()) break;
    out.push_back({icns.substr(off, 4), icns.substr(off + 8, len - 8)});
    off += len;
  }
  return out;
}

TEST(ICNS, ThreePngElementsAndTheTotalLength) {
  const Image src = image::testing::Gradient(512, 512);
  const std::string icns = Must(ICNS(src));
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(BE32(icns, 4), icns.size());
  std::vector<Element> els = Elements(icns);
  // The loop and the comparisons below index up to els[2], so a wrong count has to end the test
  // here.
  ASSERT_EQ(els.size(), 3u);
  // Starts with the file header and adds 8 bytes plus the payload for each element. Equality with
  // the file size at the end shows that no bytes are left over after the last element.
  size_t total = 8;
  for (size_t i = 0; i < els.size(); i++) {
    EXPECT_EQ(els[i].type, kIcnsElements[i].type);
    total += 8 + els[i].payload.size();
    Image got = Must(image::DecodePNG(els[i].payload));
    EXPECT_EQ(got.Width(), kIcnsElements[i].size);
    EXPECT_EQ(got.Height(), kIcnsElements[i].size);
  }
  EXPECT_EQ(total, icns.size());
  // 512 is kept as it is; the smaller ones are scaled from it.
  EXPECT_EQ(Must(image::DecodePNG(els[2].payload)), src);
  // PNG is lossless, so the decoded elements can be compared exactly with a direct scaling of the
  // source.
  EXPECT_EQ(Must(image::DecodePNG(els[0].payload)), image::Scale(src, 128, 128));
  EXPECT_EQ(Must(image::DecodePNG(els[1].payload)), image::Scale(src, 256, 256));
}

// 300 by 200 with red at the far left, blue at the far right and green
// between: cropping to a square would lose the red and blue edges.
Image Banded300x200() {
  // A centred square crop would keep x from 50 to 249, which is exactly the green band.
  Image img(300, 200);
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 300; x++) img.Set(x, y, x < 50 ? Rgba{255, 0, 0, 255} : x >= 250 ? Rgba{0, 0, 255, 255} : Rgba{0, 255, 0, 255});
  return img;
}

// Samples the left edge, the middle and the right edge in three rows. Exact colours can be
// expected because the samples lie well inside their bands: at size 128 the red band is about 21
// pixels wide. The ASSERTs leave only this helper, so the calling test carries on.
void ExpectStretched(const Image& got, int size) {
  ASSERT_EQ(got.Width(), size);
  ASSERT_EQ(got.Height(), size);
  for (int y : {0, size / 2, size - 1}) {
    EXPECT_EQ(got.At(0, y), (Rgba{255, 0, 0, 255})) << size;
    EXPECT_EQ(got.At(size - 1, y), (Rgba{0, 0, 255, 255})) << size;
    EXPECT_EQ(got.At(size / 2, y), (Rgba{0, 255, 0, 255})) << size;
  }
}

TEST(ICNS, NonSquareIsStretchedNotCropped) {
  const Image src = Banded300x200();
  for (const IcnsElement& e : kIcnsElements) ExpectStretched(Scale(src, e.size), e.size);
  TempDir dir;
  IconFile icon = Must(LoadIconFile(dir.Write("wide.png", Png(src))));
  // The loaded picture keeps its 300 by 200 shape; only the elements of the ICNS data are made
  // square.
  EXPECT_EQ(icon.image, src);
  std::vector<Element> els = Elements(icon.icns);
  ASSERT_EQ(els.size(), 3u);
  for (size_t i = 0; i < els.size(); i++) ExpectStretched(Must(image::DecodePNG(els[i].payload)), kIcnsElements[i].size);
}

TEST(ScaleSquare, KeepsASquareOfTheSizeUnchanged) {
  Image src = image::testing::Gradient(128, 128);
  // A nearly transparent pixel, whose colour could easily change if the picture were resampled
  // instead of returned as it is.
  src.Set(3, 3, {1, 2, 3, 4});
  EXPECT_EQ(Scale(src, 128), src);
  EXPECT_EQ(Scale(src, 64).Width(), 64);
}

// ---- LargestPNG

Image Filled(int size, Rgba c) { return image::testing::Flat(size, size, c); }

TEST(LargestPNG, WidestWhateverTheOrder) {
  const std::string small = Png(Filled(256, {1, 1, 1, 255})), big = Png(Filled(512, {2, 2, 2, 255}));
  // Both file orders are tried, so a reader that simply took the first or the last element would
  // fail one of them.
  for (auto icns : {IcnsOf({{"ic08", small}, {"ic09", big}}), IcnsOf({{"ic09", big}, {"ic08", small}})}) {
    Image got = Must(LargestPNG(icns));
    EXPECT_EQ(got.Width(), 512);
    EXPECT_EQ(got.At(0, 0).r, 2);
  }
}

TEST(LargestPNG, WalkRules) {
  const std::string a = Png(Filled(16, {10, 0, 0, 255})), b = Png(Filled(16, {20, 0, 0, 255}));
  const std::string wide = Png(Filled(32, {30, 0, 0, 255}));
  std::string corrupt = wide;
  // The damaged picture is the wider one, so it is tried first; once its decoding fails, the
  // 16-wide picture with red 10 must be returned.
  corrupt[corrupt.size() / 2] ^= 0x55;  // breaks the compressed data or its checksum
  // The red values tell the pictures apart: 10 is a, 20 is b and 30 is the wide one. In the two
  // cases that stop the walk, the lengths are 4, below the 8-byte header, and 65536, more than the
  // bytes left; a result of 30 would mean the walk had gone on. The bare four-byte magic makes an
  // element of length 12, which passes the magic check and is rejected because its header cannot
  // be parsed.
  struct Case {
    std::string name;
    std::string icns;
    int red;  // of the picture found; 0 for a failure with ErrInvalid
  } cases[] = {
      {"equal widths keep the earlier", IcnsOf({{"icp4", a}, {"icp5", b}}), 10},
      {"non-PNG elements are skipped", IcnsOf({{"TOC ", std::string(8, 'x')}, {"is32", std::string(100, '\x89')}, {"ic07", b}}), 20},
      {"an undecodable element is passed over", IcnsOf({{"ic07", a}, {"ic08", corrupt}}), 10},
      {"the header's length is not checked", IcnsOf({{"ic07", a}}, 3), 10},
      {"a short element stops the walk", IcnsOf({{"ic07", a}}) + "ic08" + std::string("\0\0\0\x04", 4) + wide, 10},
      {"an element past the end stops the walk", IcnsOf({{"ic07", a}}) + "ic08" + std::string("\0\1\0\0", 4) + wide, 10},
      {"trailing bytes under 8", IcnsOf({{"ic07", a}}) + "ic0", 10},
      {"only non-PNG elements", IcnsOf({{"is32", std::string(64, 'x')}, {"s8mk", std::string(16, '\0')}}), 0},
      {"a PNG magic with too short a payload", IcnsOf({{"ic07", "\x89PNG"}}), 0},
      {"no elements", IcnsOf({}), 0},
      {"not icns", "ICNS" + IcnsOf({{"ic07", a}}).substr(4), 0},
      {"under 8 bytes", "icns", 0},
  };
  for (const Case& c : cases) {
    Result<Image> got = LargestPNG(c.icns);
    if (c.red == 0) {
      // An ASSERT ends the whole test, so the cases after a failing one are not run; the name
      // tells which one it was.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(Is(got.error(), ErrInvalid)) << c.name << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->At(0, 0).r, c.red) << c.name;
    }
  }
}

// ---- LoadIconFile

TEST(LoadIconFile, IcnsByExtensionInAnyCase) {
  TempDir dir;
  // The wider picture comes first and has its own colour, so the checks below show which element
  // became the image.
  const std::string icns = IcnsOf({{"ic08", Png(Filled(256, {5, 6, 7, 255}))}, {"ic07", Png(Filled(128, {1, 1, 1, 255}))}});
  for (const char* name : {"a.icns", "B.ICNS", "c.IcNs"}) {
    IconFile icon = Must(LoadIconFile(dir.Write(name, icns)));
    EXPECT_EQ(icon.icns, icns) << name;  // the file's bytes unchanged
    EXPECT_EQ(icon.image.Width(), 256) << name;
    EXPECT_EQ(icon.image.At(0, 0), (Rgba{5, 6, 7, 255})) << name;
  }
  // The extension sends the file down the ICNS path, but without a PNG element there is no picture
  // to return.
  Result<IconFile> none = LoadIconFile(dir.Write("only-bitmaps.icns", IcnsOf({{"is32", std::string(300, 'x')}})));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrInvalid));
}

// Other files are recognised by content, whatever their name says.
TEST(LoadIconFile, EveryImageFormatByContent) {
  TempDir dir;
  const Image src = image::testing::Gradient(40, 30);
  struct Case {
    std::string name;
    std::string data;
    // Largest difference allowed in a single channel value: 0 for the lossless formats, 40 for
    // JPEG.
    int tolerance;
  } cases[] = {
      {"png-named.jpg", Png(src), 0},
      {"jpeg-named.png", Must(image::testing::EncodeJPEG(src, 100)), 40},  // chroma subsampling of a busy picture
      {"tiff.tif", Must(image::testing::EncodeTIFF(src)), 0},
      {"bitmap", Must(image::testing::EncodeBMP(src, 24)), 0},
      {"dotted.dir.icns/../bmp.BMP", Must(image::testing::EncodeBMP(src, 32)), 0},
  };
  // The folder has to exist before the loop, because the path with ".." passes through it, and the
  // last file of the test is written into it.
  std::filesystem::create_directory(dir.Dir() + "/dotted.dir.icns");
  for (const Case& c : cases) {
    IconFile icon = Must(LoadIconFile(dir.Write(c.name, c.data)));
    // Width and height are asserted before the pixel loop, which uses one index for both pictures.
    ASSERT_EQ(icon.image.Width(), 40) << c.name;
    ASSERT_EQ(icon.image.Height(), 30) << c.name;
    int most = 0;
    for (size_t i = 0; i < src.Pix().size(); i++) most = std::max(most, std::abs(icon.image.Pix()[i] - src.Pix()[i]));
    EXPECT_LE(most, c.tolerance) << c.name;
    Image largest = Must(LargestPNG(icon.icns));
    // A picture that was not an ICNS file gets one built from it. Its largest element is 512 by
    // 512, whatever the 40 by 30 source looked like, and must equal the stretched picture exactly.
    EXPECT_EQ(largest, Scale(icon.image, 512)) << c.name;
  }
  // A path whose last "." comes before its last "/" has no extension.
  IconFile icon = Must(LoadIconFile(dir.Write("dotted.dir.icns/noext", Png(src))));
  // Were "icns/noext" mistaken for an extension, or the folder's ".icns" for that of the file, the
  // PNG might not be recognised by its content.
  EXPECT_EQ(icon.image, src);
}

TEST(LoadIconFile, Failures) {
  TempDir dir;
  const std::string png = Png(image::testing::Gradient(64, 64));
  const std::string icns = IcnsOf({{"ic07", png}});

  Result<IconFile> missing = LoadIconFile(dir.Dir() + "/absent.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  // Only the failure itself is checked here, not which error it is.
  EXPECT_FALSE(LoadIconFile(dir.Dir()).ok());  // a folder

  Result<IconFile> truncated = LoadIconFile(dir.Write("cut.png", png.substr(0, png.size() / 2)));
  ASSERT_FALSE(truncated.ok());
  // Half a PNG still begins with the PNG signature, so it is recognised and the error comes from
  // the decoder. Searching backwards from position 0 makes rfind a test for the prefix.
  EXPECT_EQ(truncated.error().message().rfind("png: ", 0), 0u) << truncated.error().message();

  // The only element still declares its full length, which now runs past the end of the file. The
  // walk stops there with no picture found, which gives ErrInvalid.
  Result<IconFile> truncated_icns = LoadIconFile(dir.Write("cut.icns", icns.substr(0, icns.size() / 2)));
  ASSERT_FALSE(truncated_icns.ok());
  EXPECT_TRUE(Is(truncated_icns.error(), ErrInvalid));

  // A file past the cap (or one without end) is refused after reading just past the cap.
  Result<IconFile> endless = LoadIconFile("/dev/zero");
  ASSERT_FALSE(endless.ok());
  // The whole message is compared, with the path, the limit and the system's text for EFBIG, so a
  // change to its wording must be made here as well.
  EXPECT_EQ(endless.error().message(),
            "read /dev/zero: larger than " + std::to_string(kMaxIconFile) + " bytes: " + Error::FromErrno(EFBIG).message());

  // The header claims 10 billion pixels, about 40 GB at four bytes each, so the size has to be
  // refused rather than allocated.
  Result<IconFile> huge = LoadIconFile(dir.Write("huge.png", image::testing::PNGClaiming(100000, 100000)));
  ASSERT_FALSE(huge.ok());
  EXPECT_TRUE(Is(huge.error(), image::ErrTooLarge)) << huge.error().message();

  // An icns file under another name is not an image format.
  Result<IconFile> misnamed = LoadIconFile(dir.Write("icon.png", icns));
  ASSERT_FALSE(misnamed.ok());
  // Under a .png name the content decides, and the ICNS signature is not among the recognised
  // picture formats. The same bytes under an .icns name would take the other path.
  EXPECT_EQ(misnamed.error().message(), "image: unknown format");
}

}  // namespace
}  // namespace velmora::finder
