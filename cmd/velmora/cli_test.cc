// The main program as its users meet it: the built binary run as a child
// process with its home and configuration folders in a temporary folder.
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
#include "commands.h"
#include "config/config.h"
#include "doctor.h"
#include "graph/testing/fake_graph.h"
#include "image/codec.h"
#include "mount/system.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

const std::string kUsage =
    "Velmora 0.3.3\n"
    "\n"
    "Usage:\n"
    "  velmora                      run the system tray app (default)\n"
    "  velmora tray [-show drives|add|accounts|settings] [-v]\n"
    "  velmora mount -label NAME [-drive DRIVEID -path FOLDER | -rclone REMOTE:PATH] [-dir PATH] [-ro] [-v]\n"
    "  velmora open FILE            open a drive file live in Word/Excel/PowerPoint\n"
    "  velmora icon -o FILE.icns|.ico  write the app icon\n"
    "  velmora service install|uninstall|status|run   Windows only: a service that mounts drives for every session\n"
    "  velmora shell register|unregister               Windows only: Explorer integration\n"
    "  velmora doctor\n"
    "  velmora version\n";

class Velmora : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Dir();
    fs::create_directories(Home());
    fs::create_directories(root_ / "xdg");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // No display: the menu-bar app stops before anything shows. A runtime
    // folder of its own: no app run by another test takes over its start.
    env_ = {{"HOME", Home().string()},
            {"XDG_CONFIG_HOME", (root_ / "xdg").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt}};
  }

  fs::path Home() const { return root_ / "home"; }
  fs::path LogDir() const { return Home() / "Library" / "Logs" / "Velmora"; }

  // Runs the program; `redirect` ("2>/dev/null" or ">/dev/null") keeps one stream only.
  process::Output Run(std::vector<std::string> args, const std::string& redirect = "") {
    std::vector<std::string> argv;
    if (redirect.empty()) {
      argv.push_back(VELMORA_BIN);
    } else {
      argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, VELMORA_BIN};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    process::Output out;
    process::Options opts;
    opts.env = env_;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    (void)process::Run(ctx, argv, &out, opts);
    return out;
  }

  testutil::TempDir tmp_{"velmora-cli-"};
  fs::path root_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(Velmora, VersionAndUsage) {
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"version", "extra", "-x"}}) {
    auto out = Run(args, "2>/dev/null");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.output, "velmora 0.3.3\n");
  }
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    auto err = Run({word}, ">/dev/null");
    EXPECT_EQ(err.exit_code, 0);
    EXPECT_EQ(err.output, kUsage);
    EXPECT_EQ(Run({word}, "2>/dev/null").output, "");  // nothing on standard output
  }
  for (const char* word : {"nosuch", "", "Version", "help2"}) {
    SCOPED_TRACE(word);
    auto out = Run({word, "-h"});
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.output, kUsage);
  }
}

TEST_F(Velmora, FlagHelpAndFailuresEndWithErrorLine) {
  auto out = Run({"mount", "-h"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.output,
            "Usage of mount:\n"
            "  -dir string\n    \tmount point (default ~/Mounts/<label>)\n"
            "  -drive string\n    \tserve this Graph drive id (read-only, live) instead of the demo tree\n"
            "  -icon string\n    \tserve this .icns/.png as the volume icon\n"
            "  -label string\n    \tvolume label shown in the file manager (required)\n"
            "  -path string\n    \tfolder within the Graph drive (with -drive)\n"
            "  -rclone string\n    \tserve this rclone REMOTE:PATH instead of the demo tree\n"
            "  -ro\n    \tmount read-only\n"
            "  -sidecar string\n    \tdebug: serve this file as the root folder-info sidecar instead of the "
            "generated one\n"
            "  -v\tdebug logging\n"
            "error: flag: help requested\n");

  out = Run({"mount", "-label"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasPrefix(out.output, "flag needs an argument: -label\nUsage of mount:\n")) << out.output;

  // Leading-dash arguments and no arguments go to the menu-bar app with everything.
  out = Run({"-bogus"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasPrefix(out.output, "flag provided but not defined: -bogus\nUsage of tray:\n")) << out.output;
#ifdef VELMORA_WITH_GUI
  const std::string no_app = "error: no display to show the app on: DISPLAY and WAYLAND_DISPLAY are not set\n";
#else
  const std::string no_app = "error: system tray is not supported on this platform\n";
#endif
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-v"}, {"-psn_0_1234567"}, {"tray", "-show", "add"}}) {
    out = Run(args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(HasSuffix(out.output, no_app)) << out.output;
  }

  // Settings that do not decode stop the app before anything else.
  fs::create_directories(root_ / "xdg" / "Velmora");
  {
    std::ofstream(root_ / "xdg" / "Velmora" / "config.json") << "{not json";
  }
  out = Run({"tray"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasPrefix(out.output, "error: ")) << out.output;
  EXPECT_EQ(out.output.find("no display"), std::string::npos) << out.output;
}

TEST_F(Velmora, CommandErrorsAndTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"mount"}, 1, "error: -label is required\n"},
      {{"shell"}, 1, "error: Windows only\n"},
      {{"shell", "register"}, 1, "error: Windows only\n"},
      {{"open"}, 1, "error: usage: velmora open FILE\n"},
      {{"open", "a", "b"}, 1, "error: usage: velmora open FILE\n"},
      {{"service"}, 1, "error: usage: velmora service install|uninstall|status|run\n"},
      {{"service", "status"}, 0, "not available on this platform\n"},
      {{"service", "start"}, 1, "error: unknown service command \"start\"\n"},
      {{"service", "install"}, 1,
       "error: the background service is Windows only; on Linux use Settings › Run as a background service\n"},
  };
  for (const auto& c : cases) {
    auto out = Run(c.args);
    EXPECT_EQ(out.exit_code, c.status) << c.args[0];
    EXPECT_EQ(out.output, c.output) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(Home() / "Library"));  // "-label is required" comes before any log file
}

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

TEST_F(Velmora, LogFileAndUnwritableLogFolder) {
  auto out = Run({"mount", "-label", "Demo:1"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.output, "error: mount: label \"Demo:1\" may not contain / : or \\\n");
  EXPECT_TRUE(fs::is_regular_file(LogDir() / "app.log"));
  struct stat st{};
  ASSERT_EQ(::stat(LogDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the logs are the user's alone";

  // ~/Library/Logs that cannot hold a folder (a plain file, so that this holds for root too).
  fs::remove_all(Home() / "Library");
  fs::create_directories(Home() / "Library");
  ASSERT_FALSE(files::WriteFile((Home() / "Library" / "Logs").string(), "", 0644));
  out = Run({"mount", "-label", "Demo:1"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.output, "error: mount: label \"Demo:1\" may not contain / : or \\\n");
}

TEST_F(Velmora, DoctorAlwaysSucceeds) {
  auto out = Run({"doctor", "ignored"});
  EXPECT_EQ(out.exit_code, 0);
  auto lines = SplitLines(out.output);
  ASSERT_EQ(lines.size(), 8u) << out.output;
  EXPECT_EQ(lines[0], "Velmora doctor");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("  os: linux/(amd64|arm64|386|arm|riscv64)  \\S.*"))) << lines[1];
  // The route this machine attaches by, and what it needs.
  const bool kernel = mount::LinuxSystem::Kernel().All();
  std::vector<std::string> names = kernel ? std::vector<std::string>{"attach: kernel nfs", "mount.nfs", "root"}
                                          : std::vector<std::string>{"attach: velmora-attach", "fusermount3", "/dev/fuse"};
  names.push_back(process::LookPath("dns-sd") ? "dns-sd" : "avahi-publish");
  names.push_back("~/Mounts");
  for (int i = 0; i < 5; i++) {
    std::string want = fmt::format("  (ok|!!) {:<24} \\S.*", names[i]);
    EXPECT_TRUE(std::regex_match(lines[2 + i], std::regex(want))) << lines[2 + i];
  }
  if (!kernel) {
    EXPECT_EQ(lines[4].substr(0, 4), ::access("/dev/fuse", R_OK | W_OK) == 0 ? "  ok" : "  !!") << lines[4];
  }
  EXPECT_EQ(lines[6], "  ok ~/Mounts                 mount point parent");
  // The road of Google Drive and S3 volumes with the rclone found.
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(
      "  (ok|!!) rclone                   (rclone \\d+\\.\\d+: network volumes through rclone (mount|serve nfs).*|not installed.*)")))
      << lines[7];
  EXPECT_TRUE(fs::is_directory(Home() / "Mounts"));

  // Failing checks change the marks, never the status.
  fs::remove_all(Home() / "Mounts");
  ASSERT_FALSE(files::WriteFile((Home() / "Mounts").string(), "", 0644));
  fs::create_directories(root_ / "emptybin");
  env_["PATH"] = (root_ / "emptybin").string();
  out = Run({"doctor"});
  EXPECT_EQ(out.exit_code, 0);
  lines = SplitLines(out.output);
  ASSERT_EQ(lines.size(), 8u) << out.output;
  if (!kernel) {
    EXPECT_EQ(lines[3], "  !! fusermount3              mounts and unmounts velmora-attach's volumes");
  }
  EXPECT_EQ(lines[5], "  !! avahi-publish            not installed (avahi-utils); volumes show as localhost");
  EXPECT_EQ(lines[6], "  !! ~/Mounts                 mount point parent");
}

TEST(Doctor, TheRoadOfRcloneDrives) {
  cli::Platform fuse;
  fuse.fusermount3 = fuse.dev_fuse = true;
  struct Case {
    const char* what;
    cli::Platform p;
    std::string line;
  } cases[] = {
      {"no rclone", fuse,
       "  !! rclone                   not installed (sudo apt install rclone); Google Drive and S3 drives need it"},
      {"Debian's 1.60", fuse, "  ok rclone                   rclone 1.60: network volumes through rclone mount"},
      {"1.60 without FUSE", cli::Platform{},
       "  !! rclone                   rclone 1.60: network volumes through rclone mount (needs fusermount3 and "
       "/dev/fuse)"},
      {"1.65", cli::Platform{}, "  ok rclone                   rclone 1.65: network volumes through rclone serve nfs"},
  };
  cases[1].p.rclone = cases[2].p.rclone = cases[3].p.rclone = true;
  cases[1].p.rclone_version = cases[2].p.rclone_version = "1.60.1-DEV";
  cases[3].p.rclone_version = "1.65.0";
  cases[3].p.rclone_serves_nfs = true;
  for (const auto& c : cases) {
    auto lines = SplitLines(cli::DoctorReport(cli::ChecksFor(c.p)));
    ASSERT_EQ(lines.size(), 8u) << c.what;
    EXPECT_EQ(lines[7], c.line) << c.what;
  }
}

TEST(Doctor, TheAttachRouteAndWhatItNeeds) {
  cli::Platform kernel;
  kernel.nfs_in_kernel = kernel.mount_nfs = kernel.root = true;
  kernel.dns_sd = true;
  kernel.mounts = true;
  cli::Platform not_root = kernel;
  not_root.root = false;
  not_root.attach = not_root.fusermount3 = true;
  not_root.dns_sd = false;
  not_root.avahi_publish = not_root.avahi_daemon = true;
  cli::Platform bare;
  bare.avahi_publish = true;
  struct Case {
    const char* what;
    cli::Platform p;
    std::vector<std::string> lines;
  } cases[] = {
      {"kernel client", kernel,
       {"  ok attach: kernel nfs       the kernel NFS client attaches the loopback server",
        "  ok mount.nfs                its mount helper", "  ok root                     the kernel client mounts only for root",
        "  ok dns-sd                   names the network entry the file manager shows", "  ok ~/Mounts                 mount point parent"}},
      {"FUSE without root", not_root,
       {"  ok attach: velmora-attach   our NFS client on FUSE attaches the loopback server (kernel client unused: not "
        "root)",
        "  ok fusermount3              mounts and unmounts velmora-attach's volumes",
        "  !! /dev/fuse                the FUSE device velmora-attach serves",
        "  ok avahi-publish            names the volume through the Avahi daemon",
        "  ok ~/Mounts                 mount point parent"}},
      {"nothing", bare,
       {"  !! attach: velmora-attach   our NFS client on FUSE attaches the loopback server (kernel client unused: no "
        "nfs in the kernel, no mount.nfs, not root)",
        "  !! fusermount3              mounts and unmounts velmora-attach's volumes",
        "  !! /dev/fuse                the FUSE device velmora-attach serves",
        "  !! avahi-publish            the Avahi daemon does not answer; volumes show as localhost",
        "  !! ~/Mounts                 mount point parent"}},
  };
  for (auto& k : cases) {
    auto lines = SplitLines(cli::DoctorReport(cli::ChecksFor(k.p)));
    ASSERT_EQ(lines.size(), 8u) << k.what;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 1), k.lines) << k.what;
  }
}

TEST(Doctor, ReportOfFailedChecks) {
  std::vector<cli::Check> failed = {
      {"mount_nfs", false, "system NFS client; attaches the loopback server"},
      {"dns-sd", false, "names the network entry the file manager shows"},
      {"/Volumes writable", false, "expected to fail on macOS 26; mounts go under ~/Mounts"},
      {"macFUSE absent", false, "not used; a kext-based FUSE install is harmless if present"},
      {"~/Mounts", false, "mount point parent"},
  };
  std::string report = cli::DoctorReport(failed);
  EXPECT_TRUE(HasPrefix(report, "Velmora doctor\n  os: "));
  auto lines = SplitLines(report);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "  !! mount_nfs                system NFS client; attaches the loopback server");
  EXPECT_EQ(lines[4], "  !! /Volumes writable        expected to fail on macOS 26; mounts go under ~/Mounts");
  for (int i = 2; i < 7; i++) EXPECT_TRUE(HasPrefix(lines[i], "  !! ")) << lines[i];
  // A name longer than the column still keeps one blank before the detail.
  EXPECT_EQ(SplitLines(cli::DoctorReport({{std::string(30, 'n'), true, "d"}}))[2],
            "  ok " + std::string(30, 'n') + " d");
}

TEST(FileLogger, FileFirstThenClosed) {
  testutil::TempDir tmp("velmora-log-");
  fs::path root = tmp.Dir();
  testutil::ScopedEnv home("HOME", root.string());

  auto path = root / "Library" / "Logs" / "Velmora" / "test.log";
  ASSERT_FALSE(files::MkdirAll(path.parent_path().string(), 0755));
  ASSERT_FALSE(files::WriteFile(path.string(), "earlier\n", 0644));  // appended to, never truncated
  {
    auto [logger, close_log] = cli::FileLogger("test.log", log::Level::kInfo);
    logger.Debug("dropped");
    logger.Info("kept", {{"k", "v"}});
    close_log();
    logger.Info("after close");  // standard error only
  }
  auto lines = SplitLines(*files::ReadFile(path.string()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_NE(lines[1].find("level=INFO msg=kept k=v"), std::string::npos) << lines[1];

  // Log files are their owner's alone: made 0600, and one left readable by
  // others is narrowed when it is opened again.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(path), 0600u);
  auto fresh = path.parent_path() / "fresh.log";
  cli::FileLogger("fresh.log", log::Level::kInfo).second();
  EXPECT_EQ(mode(fresh), 0600u);

  // The folder cannot be made: a logger all the same, on standard error.
  fs::remove_all(root / "Library");
  ASSERT_FALSE(files::WriteFile((root / "Library").string(), "", 0644));
  auto [logger, close_log] = cli::FileLogger("test.log", log::Level::kInfo);
  logger.Info("to standard error");
  close_log();
  EXPECT_FALSE(fs::is_directory(root / "Library"));
}

// `open` against a Graph server on loopback, with rclone holding the sign-in
// and a stand-in for xdg-open that records what it was given.
class Open : public Velmora {
 protected:
  void SetUp() override {
    Velmora::SetUp();
    graph_.AddFolder("Reports");
    graph_.AddFolder("Reports/Q1");
    graph_.AddFile("Reports/Q1/plan.xlsx", 100);

    config::Config settings;
    config::Account acct;
    acct.id = "a1";
    acct.remote = "tsy-acct-1";
    settings.accounts = {acct};
    config::Profile team;
    team.label = "Team";
    team.backend = "graph";
    team.account = "a1";
    team.drive_id = graph::testing::FakeGraph::kDriveID;
    team.path = "Reports";
    config::Profile gone = team;
    gone.label = "Gone";
    gone.account = "a9";
    settings.profiles = {team, gone};
    fs::create_directories(root_ / "xdg" / "Velmora");
    ASSERT_FALSE(files::WriteFile((root_ / "xdg" / "Velmora" / "config.json").string(), config::Encode(settings), 0600));

    std::string token = R"({"access_token":"fake-token","token_type":"Bearer","refresh_token":"r","expiry":"2999-01-01T00:00:00Z"})";
    ASSERT_FALSE(files::WriteFile((root_ / "rclone.conf").string(),
                                  "[tsy-acct-1]\ntype = onedrive\ntoken = " + token + "\n", 0600));
    fs::create_directories(root_ / "bin");
    ASSERT_FALSE(files::WriteFile((root_ / "bin" / "xdg-open").string(),
                                  "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n", 0755));
    env_["PATH"] = (root_ / "bin").string() + ":/usr/bin:/bin";
    env_["RCLONE_CONFIG"] = (root_ / "rclone.conf").string();
    env_["VELMORA_GRAPH_URL"] = graph_.BaseURL();
  }

  std::string Opened() { return files::ReadFile((root_ / "bin" / "opened").string()).value_or(""); }
  std::string Log() { return files::ReadFile((LogDir() / "opener.log").string()).value_or(""); }
  fs::path Mounts() const { return Home() / "Mounts" / "Team"; }

  graph::testing::FakeGraph graph_;
};

TEST_F(Open, DocumentOnAMountedDriveOpensItsWebAddress) {
  auto out = Run({"open", (Mounts() / "Q1" / "plan.xlsx").string()}, "2>/dev/null");
  EXPECT_EQ(out.exit_code, 0);
  std::string url = "https://contoso.example/Shared%20Documents/Reports/Q1/plan.xlsx";
  EXPECT_EQ(out.output, "Opening " + url + "\n  in Microsoft Excel\n");
  EXPECT_EQ(Opened(), url + "\n");
  std::string log = Log();
  for (std::string want : std::vector<std::string>{"level=INFO msg=open path=", "msg=resolved url=" + url + " app=\"Microsoft Excel\"",
                           "msg=\"no Office app on this system; using the default handler\" app=\"Microsoft Excel\"",
                           "msg=launched app=\"Microsoft Excel\""})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  EXPECT_EQ(graph_.RequestsMatching("plan.xlsx").at(0).Header("authorization"), "Bearer fake-token");
}

TEST_F(Open, FilesOffTheDriveOrUnknownThereOpenLocally) {
  // On no drive, named like an option: handed on by its absolute path.
  auto out = Run({"open", "-notes.docx"});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  // Known to the drive's folder but not to the server: the drive copy.
  out = Run({"open", (Mounts() / "Q1" / "gone.docx").string()});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Opened(), std::string(cwd) + "/-notes.docx\n" + (Mounts() / "Q1" / "gone.docx").string() + "\n");
  std::string log = Log();
  EXPECT_NE(log.find("msg=\"not on a drive; opening locally\" path=-notes.docx"), std::string::npos) << log;
  EXPECT_NE(log.find("level=WARN msg=\"not found in SharePoint; opening the drive copy\""), std::string::npos) << log;

  // A local file without an Office type.
  out = Run({"open", "/tmp/photo.jpg"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasSuffix(out.output, "error: no Office app for photo.jpg\n")) << out.output;
}

TEST_F(Open, ADriveLabelThatIsNoFolderNameIsNotThisDrive) {
  auto settings = config::Decode(*files::ReadFile((root_ / "xdg" / "Velmora" / "config.json").string()));
  ASSERT_TRUE(settings) << settings.error().message();
  config::Profile odd = settings->profiles[0];
  odd.label = "Sales/EU";
  settings->profiles.insert(settings->profiles.begin(), odd);
  ASSERT_FALSE(files::WriteFile((root_ / "xdg" / "Velmora" / "config.json").string(), config::Encode(*settings), 0600));

  auto out = Run({"open", "/tmp/a.docx"});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(Opened(), "/tmp/a.docx\n");
  out = Run({"open", (Mounts() / "Q1" / "plan.xlsx").string()}, "2>/dev/null");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(Opened(), "/tmp/a.docx\nhttps://contoso.example/Shared%20Documents/Reports/Q1/plan.xlsx\n");
}

TEST_F(Open, FailuresAreLoggedAndExplained) {
  // Standard error is no terminal here, so the texts are the explained ones.
  auto out = Run({"open", (Home() / "Mounts" / "Gone" / "a.docx").string()}, ">/dev/null");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasSuffix(out.output,
                        "error: This drive's Microsoft account is signed out. Open Velmora and sign in again.\n"))
      << out.output;
  EXPECT_NE(Log().find("level=ERROR msg=\"open failed\" path="), std::string::npos);
  EXPECT_NE(Log().find("err=\"the drive's Microsoft account is signed out\""), std::string::npos) << Log();

  // No opener on this system.
  fs::remove(root_ / "bin" / "xdg-open");
  out = Run({"open", (Mounts() / "Q1" / "plan.xlsx").string()}, ">/dev/null");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasSuffix(out.output,
                        "error: launching Microsoft Excel: no program to open files and addresses with: xdg-open is "
                        "not installed (Debian package xdg-utils): exec: \"xdg-open\": executable file not found in "
                        "$PATH\n"))
      << out.output;

  // The server cannot be reached.
  graph_.Stop();
  out = Run({"open", (Mounts() / "Q1" / "plan.xlsx").string()}, ">/dev/null");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasSuffix(out.output,
                        "error: Velmora can't reach Microsoft 365 right now, so the document can't be opened. Check "
                        "your connection and try again.\n"))
      << out.output;
  EXPECT_EQ(Opened(), "");
}

// `service run` on this platform: every drive fails to mount, is retried on
// the back-off schedule, and the command ends at SIGTERM with status 0.
TEST_F(Velmora, ServiceRunRetriesUntilTerminated) {
  config::Config settings;
  config::Account acct;
  acct.id = "a1";
  acct.remote = "tsy-acct-1";
  settings.accounts = {acct};
  auto drive = [](std::string label, std::string backend, bool auto_mount, bool manual) {
    config::Profile p;
    p.label = std::move(label);
    p.backend = std::move(backend);
    p.account = "a1";
    p.remote = "tsy-acct-2";
    p.drive_id = "b!x";
    p.auto_mount = auto_mount;
    p.manual_remount = manual;
    return p;
  };
  settings.profiles = {drive("Team", "graph", true, false), drive("Demo", "demo", true, false),
                       drive("Manual", "rclone", true, true), drive("Off", "rclone", false, false)};
  auto file = root_ / "service.json";
  ASSERT_FALSE(files::WriteFile(file.string(), config::Encode(settings), 0600));
  auto profile = root_ / "profile";

  process::StartOptions opts;
  opts.env = env_;
  opts.stdio = process::Stdio::kPipe;
  auto child = process::Child::Start({VELMORA_BIN, "service", "run", "-config", file.string(), "-home",
                                      profile.string(), "-rclone-config", (root_ / "rclone.conf").string()},
                                     opts);
  ASSERT_TRUE(child) << child.error().message();
  auto log_path = profile / "Library" / "Logs" / "Velmora" / "service.log";
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 1200; i++) {  // up to 60 s
      if (files::ReadFile(log_path.string()).value_or("").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // The first retry comes 10 s after the first failure; the manual drive is not retried.
  ASSERT_TRUE(wait_for("msg=\"re-mounting automatically\" label=Demo"));
  ASSERT_TRUE(wait_for("msg=\"mount failed\" label=Demo err=\"backend \\\"demo\\\" cannot be mounted by rclone\" "
                       "retry_in=30s"));

  ASSERT_FALSE((*child)->Signal(SIGTERM));
  EXPECT_FALSE((*child)->Wait());  // exit status 0
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read((*child)->OutputFd(), buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(HasPrefix(output, "Running the drive engine in the foreground. Press Ctrl-C to stop.\n")) << output;

  std::string log = *files::ReadFile(log_path.string());
  for (std::string want : std::vector<std::string>{
           "level=INFO msg=\"service starting\" drives=4 version=0.3.3\n",
           "level=ERROR msg=\"mount failed\" label=Team err=\"WinFsp mounts are Windows only\" retry_in=10s\n",
           "level=ERROR msg=\"mount failed\" label=Manual err=\"WinFsp mounts are Windows only\" retry_in=10s\n",
           "level=INFO msg=\"re-mounting automatically\" label=Team\n",
           "level=INFO msg=\"service stopped\" err=\"context canceled\"\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  EXPECT_EQ(log.find("label=Off"), std::string::npos) << log;
  EXPECT_EQ(log.find("msg=\"re-mounting automatically\" label=Manual"), std::string::npos) << log;
}

TEST_F(Velmora, ServiceRunSettingsComeFromTheProfileFolder) {
  // Without -config the settings file lies in the -home folder's configuration folder.
  auto profile = root_ / "profile";
  fs::create_directories(profile / ".config" / "Velmora");
  ASSERT_FALSE(files::WriteFile((profile / ".config" / "Velmora" / "config.json").string(), "{not json", 0600));
  env_["XDG_CONFIG_HOME"] = std::nullopt;
  auto out = Run({"service", "run", "-home", profile.string()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasSuffix(out.output, "\n") && out.output.find("error: ") != std::string::npos) << out.output;
  auto log = files::ReadFile((profile / "Library" / "Logs" / "Velmora" / "service.log").string()).value_or("");
  EXPECT_NE(log.find("level=ERROR msg=\"load settings\" err="), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(Home() / "Library"));

  out = Run({"service", "run", "-bogus"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasPrefix(out.output, "flag provided but not defined: -bogus\nUsage of service run:\n")) << out.output;
}

// In-process, so that the environment that children would inherit can be read.
TEST(Service, RunSetsTheProfileEnvironmentAndEndsAtSigterm) {
  testutil::TempDir tmp("velmora-service-");
  fs::path root = tmp.Dir();
  const char* names[] = {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "RCLONE_CONFIG"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) saved[n] = std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt;
  ASSERT_FALSE(files::WriteFile((root / "config.json").string(), "{}", 0600));
  auto profile = root / "profile";

  Error result = Error::New("still running");
  std::thread th([&] {
    result = cli::RunService({"run", "-config", (root / "config.json").string(), "-home", profile.string(),
                              "-rclone-config", (root / "rclone.conf").string()});
  });
  auto log_path = profile / "Library" / "Logs" / "Velmora" / "service.log";
  bool started = false;
  for (int i = 0; i < 1200 && !started; i++) {
    started = files::ReadFile(log_path.string()).value_or("").find("msg=\"service starting\" drives=0") !=
              std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(std::getenv("HOME"), profile.string());
  EXPECT_EQ(std::getenv("USERPROFILE"), profile.string());
  EXPECT_EQ(std::getenv("APPDATA"), (profile / "AppData" / "Roaming").string());
  EXPECT_EQ(std::getenv("LOCALAPPDATA"), (profile / "AppData" / "Local").string());
  EXPECT_EQ(std::getenv("RCLONE_CONFIG"), (root / "rclone.conf").string());

  ::kill(::getpid(), SIGTERM);  // caught by the command while it runs
  th.join();
  EXPECT_FALSE(result) << result.message();
  EXPECT_NE(files::ReadFile(log_path.string()).value_or("").find("msg=\"service stopped\" err=\"context canceled\""),
            std::string::npos);

  config::SetPath("");
  for (auto& [n, v] : saved) {
    if (v) ::setenv(n.c_str(), v->c_str(), 1);
    else ::unsetenv(n.c_str());
  }
}

}  // namespace
