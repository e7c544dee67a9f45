// A installed in a temporary folder finds B on a loopback web site, updates
// itself, and B runs from the same place and reports the update.
#include <httplib.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"

namespace velmora::app {
namespace {

std::string Plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n</dict>\n</plist>\n";
}

// Lays out a bundle whose main program is the stand-in app.
void MakeBundle(const std::string& app, const std::string& version) {
  ASSERT_FALSE(files::MkdirAll(app + "/Contents/MacOS", 0755));
  ASSERT_FALSE(files::WriteFile(app + "/Contents/Info.plist", Plist(version), 0644));
  auto bin = files::ReadFile(STANDIN_APP);
  ASSERT_TRUE(bin);
  ASSERT_FALSE(files::WriteFile(app + "/Contents/MacOS/velmora", *bin, 0755));
}

TEST(EndToEnd, InstalledAppUpdatesItself) {
  testutil::TempDir tmp("velmora-e2e-");
  MakeBundle(tmp / "home/Applications/Velmora.app", "1.0.0");
  MakeBundle(tmp / "build/Velmora.app", "2.0.0");

  ASSERT_FALSE(files::MkdirAll(tmp / "site", 0755));
  httplib::Server srv;
  ASSERT_TRUE(srv.set_mount_point("/download", tmp / "site"));
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string site = "http://127.0.0.1:" + std::to_string(port);

  process::Output rel;
  ASSERT_FALSE(process::Run(Context::Background(),
                            {RELEASE_SCRIPT, "-bundle", tmp / "build/Velmora.app", "-out", tmp / "site", "-url",
                             site + "/download"},
                            &rel))
      << rel.output;

  process::Options opts;
  opts.env = {{"HOME", tmp / "home"},
              {"XDG_CONFIG_HOME", tmp / "home/.config"},
              {"TMPDIR", tmp.Dir()},
              {"VELMORA_UPDATE_SITE", site},
              {"VELMORA_STANDIN_OUT", tmp / "out"},
              {"VELMORA_STANDIN_STOP", tmp / "stop"}};
  std::string app = tmp / "home/Applications/Velmora.app";
  process::Output a;
  Error e = process::Run(Context::Background(), {app + "/Contents/MacOS/velmora"}, &a, opts);
  ASSERT_FALSE(e) << e.message() << ": " << a.output;

  // The hand-over waits for A to be gone, swaps, starts B and checks after 6 s.
  std::string log = tmp / "home/Library/Logs/Velmora/update.log";
  bool started = false;
  for (int i = 0; i < 300 && !started; i++) {
    for (const auto& l : SplitLines(files::ReadFile(log).value_or(""))) started = started || l == "started 2.0.0";
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)files::WriteFile(tmp / "stop", "", 0644);
  srv.stop();
  t.join();
  ASSERT_TRUE(started) << files::ReadFile(log).value_or("") << "\n" << a.output;

  auto out = SplitLines(files::ReadFile(tmp / "out").value_or(""));
  ASSERT_EQ(out.size(), 5u) << files::ReadFile(tmp / "out").value_or("");
  EXPECT_EQ(out[0], "1.0.0 running from " + app);
  EXPECT_EQ(out[1], "1.0.0 status: Installing Velmora 2.0.0… the app restarts in a moment.");
  EXPECT_EQ(out[2], "2.0.0 running from " + app);
  EXPECT_TRUE(std::regex_match(out[3], std::regex(R"(2\.0\.0 outcome: Updated to 2\.0\.0 on \d{1,2} [A-Z][a-z]{2} \d{4}\.)")))
      << out[3];
  EXPECT_TRUE(HasPrefix(out[4], "2.0.0 status: You are up to date (checked ")) << out[4];
  EXPECT_FALSE(files::Exists(app + ".update"));
  EXPECT_FALSE(files::Exists(app + ".old"));
  EXPECT_FALSE(files::Exists(tmp / "home/.config/Velmora/update.json")) << "the marker is gone once reported";
}

}  // namespace
}  // namespace velmora::app
