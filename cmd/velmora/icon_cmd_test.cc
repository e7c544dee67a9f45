// `velmora icon`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "cli_fixture.h"
#include "commands.h"
#include "config/config.h"
#include "doctor.h"
#include "graph/testing/fake_graph.h"
#include "image/codec.h"
#include "mount/system.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using cli::testing::Velmora;

// The icon files `velmora icon` writes: ICO by the output's extension in any
// case, ICNS otherwise; from the logo or from -from; replaced only on success.
TEST_F(Velmora, IconWritesICOOrICNS) {
  const fs::path dir = root_ / "icons";
  fs::create_directories(dir / "v1.0");
  image::Image red(40, 30);
  for (int y = 0; y < 30; y++)
    for (int x = 0; x < 40; x++) red.Set(x, y, {200, 20, 30, 255});
  const std::string png = *image::EncodePNG(red);
  ASSERT_FALSE(files::WriteFile((dir / "red.png").string(), png, 0644));
  ASSERT_FALSE(files::WriteFile((dir / "bad.png").string(), "not a picture", 0644));
  const std::string ico_magic("\0\0\1\0\5\0", 6);

  struct Case {
    std::string out, from, magic;
  } cases[] = {
      {"logo.ico", "", ico_magic},
      {"Logo.ICO", "", ico_magic},
      {"logo.icns", "", "icns"},
      {"v1.0/logo", "", "icns"},  // the last "." lies before the last "/"
      {"red.Ico", "red.png", ico_magic},
      {"red.icns", "red.png", "icns"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"icon", "-o", (dir / c.out).string()};
    if (!c.from.empty()) args.insert(args.end(), {"-from", (dir / c.from).string()});
    auto out = Run(args);
    ASSERT_EQ(out.exit_code, 0) << c.out << ": " << out.output;
    auto data = files::ReadFile((dir / c.out).string());
    ASSERT_TRUE(data.ok()) << c.out;
    EXPECT_EQ(data->substr(0, c.magic.size()), c.magic) << c.out;
    struct stat st{};
    ASSERT_EQ(::stat((dir / c.out).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.out;
  }

  // The 16-pixel frame of the ICO made from red.png is that picture, straight.
  const std::string ico = *files::ReadFile((dir / "red.Ico").string());
  auto le32 = [&](size_t off) {
    return uint32_t{static_cast<uint8_t>(ico[off])} | uint32_t{static_cast<uint8_t>(ico[off + 1])} << 8 |
           uint32_t{static_cast<uint8_t>(ico[off + 2])} << 16 | uint32_t{static_cast<uint8_t>(ico[off + 3])} << 24;
  };
  auto frame = image::DecodePNG(std::string_view(ico).substr(le32(6 + 16 * 4 + 12), le32(6 + 16 * 4 + 8)));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->Width(), 16);
  EXPECT_EQ(frame->At(8, 8), (image::Rgba{200, 20, 30, 255}));

  // An ICNS -from is copied unchanged into an ICNS output.
  const std::string icns = *files::ReadFile((dir / "red.icns").string());
  ASSERT_EQ(Run({"icon", "-o", (dir / "copy.icns").string(), "-from", (dir / "red.icns").string()}).exit_code, 0);
  EXPECT_EQ(*files::ReadFile((dir / "copy.icns").string()), icns);

  // A source that does not decode fails with the decoder's error and leaves
  // the old file and no temporary one.
  ASSERT_FALSE(files::WriteFile((dir / "keep.ico").string(), "old", 0644));
  for (const char* name : {"keep.ico", "keep.icns"}) {
    auto out = Run({"icon", "-o", (dir / name).string(), "-from", (dir / "bad.png").string()});
    EXPECT_EQ(out.exit_code, 1) << name;
    EXPECT_EQ(out.output, "error: image: unknown format\n") << name;
  }
  EXPECT_EQ(*files::ReadFile((dir / "keep.ico").string()), "old");
  EXPECT_FALSE(fs::exists(dir / "keep.icns"));
  auto missing = Run({"icon", "-o", (dir / "x.ico").string(), "-from", (dir / "none.png").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("No such file or directory"), std::string::npos) << missing.output;

  // An output folder that does not exist.
  auto nowhere = Run({"icon", "-o", (dir / "no" / "x.ico").string()});
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_NE(nowhere.output.find("No such file or directory"), std::string::npos) << nowhere.output;

  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

}  // namespace
