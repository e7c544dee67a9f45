// The installed app as a user gets it from `cmake --install`: every program
// the app starts lies in the installed tree, and the installed app's Location
// presenter shows a registered, enabled Location at its folder.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "graph/testing/fake_graph.h"
#include "mount/mountinfo.h"
#include "provider/services.h"
#include "provider/shared_folder.h"
#include "provider/system.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using graph::testing::FakeGraph;

constexpr char kProvider[] = "Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS/VelmoraProvider";

// Polls `done` until it holds or 20 s have passed.
bool Until(const std::function<bool()>& done) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  while (!done()) {
    if (ctx.Err()) return false;
    ::usleep(20 * 1000);
  }
  return true;
}

class InstalledApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("velmora-installed-app-test-");
    process::Output out;
    process::Options o;
    o.split_stderr = true;
    (void)process::Run(Context::Background(),  // its exit status is kept for the tests
                       {VELMORA_CMAKE, "--install", VELMORA_BINARY_DIR, "--prefix", dir_->Path("My Apps")}, &out, o);
    install_status_ = out.exit_code;
    install_err_ = out.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_status_, 0) << install_err_; }
  static std::string App(std::string_view rel = "") {
    return dir_->Path("My Apps/Velmora.app") + (rel.empty() ? "" : "/") + std::string(rel);
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline int install_status_ = -1;
  static inline std::string install_err_;
};

TEST_F(InstalledApp, HoldsEveryProgramTheAppStarts) {
  std::set<std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(App())) tree.insert(fs::relative(e.path(), App()).string());
  std::set<std::string> want = {
      "Contents",
      "Contents/Info.plist",
      "Contents/MacOS",
      "Contents/MacOS/velmora",
      "Contents/MacOS/tsy-domains",
      "Contents/MacOS/velmora-attach",
      "Contents/PlugIns",
      "Contents/PlugIns/VelmoraProvider.appex",
      "Contents/PlugIns/VelmoraProvider.appex/Contents",
      "Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS",
      kProvider,
  };
#ifdef VELMORA_WITH_GUI
  want.insert("Contents/MacOS/velmora-tray");  // the window and tray, a program of their own
#endif
  EXPECT_EQ(tree, want);
  for (const char* p :
       {"Contents/MacOS/velmora", "Contents/MacOS/tsy-domains", "Contents/MacOS/velmora-attach", kProvider})
    EXPECT_EQ(::access(App(p).c_str(), X_OK), 0) << p << " is not a program";
}

// The process whose program is `exe`, or 0.
pid_t FindProcess(const std::string& exe) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && target == exe) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return 0;
}

TEST_F(InstalledApp, PresentsARegisteredEnabledLocation) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  testutil::TempDir home("velmora-installed-home-");
  FakeGraph graph;
  graph.AddSampleDrive();
  testutil::ScopedEnv home_env("HOME", home.Dir()), state("XDG_STATE_HOME", home.Path("state")),
      cache("XDG_CACHE_HOME", home.Path("cache")), url("VELMORA_GRAPH_URL", graph.BaseURL());

  // The installed tool registers the domain, the installed host enables it.
  auto run = [](std::vector<std::string> argv) {
    process::Output out;
    process::Options o;
    o.split_stderr = true;
    (void)process::Run(Context::Background(), argv, &out, o);  // its exit code is checked next
    EXPECT_EQ(out.exit_code, 0) << argv[0] << " " << argv[1] << ": " << out.err;
  };
  run({App("Contents/MacOS/tsy-domains"), "add", "team-files", "Team Files"});
  run({App(kProvider), "enable-extension"});
  run({App(kProvider), "enable", "team-files"});
  config::Profile p;
  p.label = "Team Files";
  p.drive_id = FakeGraph::kDriveID;
  ASSERT_FALSE(provider::WriteToken("tsy-acct-1", FakeGraph::kToken, SysTime{}));
  ASSERT_TRUE(provider::WriteDrive("tsy-acct-1", p));

  // The app starts its presenter as it does when it runs from the install.
  provider::Services before =
      provider::UseServices({.executable = [] { return Result<std::string>(App("Contents/MacOS/velmora")); }});
  Error started = provider::StartPresenter();
  provider::UseServices(before);
  ASSERT_FALSE(started) << started.message();

  const std::string dir = home.Path("Library/CloudStorage/Velmora-TeamFiles");
  const std::string want = graph.Content("Documents/Report 2024.docx", 0, 12345);
  std::string got;
  bool shown = Until([&] {
    got = files::ReadFile(dir + "/Documents/Report 2024.docx").value_or("");
    return got == want;
  });
  pid_t pid = FindProcess(App(kProvider));
  EXPECT_TRUE(shown) << "the Location's file reads " << got.size() << " bytes";
  ASSERT_NE(pid, 0) << "the installed presenter does not run";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(Until([&] { return !mount::FindMount(dir) && FindProcess(App(kProvider)) == 0; }))
      << "the presenter did not stop and unmount";
}

}  // namespace
}  // namespace velmora
