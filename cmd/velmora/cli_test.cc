// The main program as its users meet it: the built binary run as a child
// process with its home and configuration folders in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "commands.h"
#include "doctor.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

const std::string kUsage =
    "Velmora 0.3.3\n"
    "\n"
    "Usage:\n"
    "  velmora                      run the menubar/tray app (default)\n"
    "  velmora tray [-show account|add|drives] [-v]\n"
    "  velmora mount -label NAME [-drive DRIVEID -path FOLDER | -rclone REMOTE:PATH] [-dir PATH] [-ro] [-v]\n"
    "  velmora open FILE            open a drive file live in Word/Excel/PowerPoint\n"
    "  velmora icon -o FILE.icns|.ico  write the app icon\n"
    "  velmora service install|uninstall|status|run   Windows service (mounts drives for every session)\n"
    "  velmora shell register|unregister               Windows Explorer integration\n"
    "  velmora doctor\n"
    "  velmora version\n";

class Velmora : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() / ("velmora-cli-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(home());
    fs::create_directories(root_ / "xdg");
    env_ = {{"HOME", home().string()}, {"XDG_CONFIG_HOME", (root_ / "xdg").string()}};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }
  fs::path log_dir() const { return home() / "Library" / "Logs" / "Velmora"; }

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
            "  -icon string\n    \tserve this .icns/.png as the Finder volume icon\n"
            "  -label string\n    \tvolume label shown in Finder (required)\n"
            "  -path string\n    \tfolder within the Graph drive (with -drive)\n"
            "  -rclone string\n    \tserve this rclone REMOTE:PATH instead of the demo tree\n"
            "  -ro\n    \tmount read-only\n"
            "  -sidecar string\n    \tdebug: serve this file as the root Finder-info sidecar instead of the "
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
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-v"}, {"-psn_0_1234567"}, {"tray", "-show", "add"}}) {
    out = Run(args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.output, "error: tray: not available in this build yet\n");
  }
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
       "error: the background service is Windows only; on macOS use Settings › Run as a background service\n"},
      {{"icon", "-o", "x.ico"}, 1, "error: icon: not available in this build yet\n"},
  };
  for (const auto& c : cases) {
    auto out = Run(c.args);
    EXPECT_EQ(out.exit_code, c.status) << c.args[0];
    EXPECT_EQ(out.output, c.output) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(home() / "Library"));  // "-label is required" comes before any log file
}

TEST_F(Velmora, LogFileAndUnwritableLogFolder) {
  auto out = Run({"mount", "-label", "Demo"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.output, "error: mount: not available in this build yet\n");
  EXPECT_TRUE(fs::is_regular_file(log_dir() / "app.log"));
  struct stat st{};
  ASSERT_EQ(::stat(log_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // ~/Library/Logs that cannot hold a folder (a plain file, so that this holds for root too).
  fs::remove_all(home() / "Library");
  fs::create_directories(home() / "Library");
  ASSERT_FALSE(files::WriteFile((home() / "Library" / "Logs").string(), "", 0644));
  out = Run({"mount", "-label", "Demo"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.output, "error: mount: not available in this build yet\n");
}

TEST_F(Velmora, DoctorAlwaysSucceeds) {
  auto out = Run({"doctor", "ignored"});
  EXPECT_EQ(out.exit_code, 0);
  auto lines = SplitLines(out.output);
  ASSERT_EQ(lines.size(), 7u) << out.output;
  EXPECT_EQ(lines[0], "Velmora doctor");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("  os: linux/(amd64|arm64|386|arm|riscv64)  \\S.*"))) << lines[1];
  const char* names[] = {"mount_nfs", "dns-sd", "/Volumes writable", "macFUSE absent", "~/Mounts"};
  for (int i = 0; i < 5; i++) {
    std::string want = fmt::format("  (ok|!!) {:<24} \\S.*", names[i]);
    EXPECT_TRUE(std::regex_match(lines[2 + i], std::regex(want))) << lines[2 + i];
  }
  EXPECT_EQ(lines[5], "  ok macFUSE absent           not used; a kext-based FUSE install is harmless if present");
  EXPECT_EQ(lines[6], "  ok ~/Mounts                 mount point parent");
  EXPECT_TRUE(fs::is_directory(home() / "Mounts"));

  // Failing checks change the marks, never the status.
  fs::remove_all(home() / "Mounts");
  ASSERT_FALSE(files::WriteFile((home() / "Mounts").string(), "", 0644));
  fs::create_directories(root_ / "emptybin");
  env_["PATH"] = (root_ / "emptybin").string();
  out = Run({"doctor"});
  EXPECT_EQ(out.exit_code, 0);
  lines = SplitLines(out.output);
  ASSERT_EQ(lines.size(), 7u) << out.output;
  EXPECT_EQ(lines[3], "  !! dns-sd                   names the Finder sidebar entry");
  EXPECT_EQ(lines[6], "  !! ~/Mounts                 mount point parent");
}

TEST(Doctor, ReportOfFailedChecks) {
  std::vector<cli::Check> failed = {
      {"mount_nfs", false, "system NFS client; attaches the loopback server"},
      {"dns-sd", false, "names the Finder sidebar entry"},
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
  auto root = fs::temp_directory_path() / ("velmora-log-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", root.c_str(), 1);

  auto path = root / "Library" / "Logs" / "Velmora" / "test.log";
  ASSERT_FALSE(files::MkdirAll(path.parent_path().string(), 0755));
  ASSERT_FALSE(files::WriteFile(path.string(), "earlier\n", 0644));  // appended to, never truncated
  {
    auto [logger, close_log] = cli::FileLogger("test.log", log::Level::Info);
    logger.Debug("dropped");
    logger.Info("kept", {{"k", "v"}});
    close_log();
    logger.Info("after close");  // standard error only
  }
  auto lines = SplitLines(*files::ReadFile(path.string()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_NE(lines[1].find("level=INFO msg=kept k=v"), std::string::npos) << lines[1];

  // The folder cannot be made: a logger all the same, on standard error.
  fs::remove_all(root / "Library");
  ASSERT_FALSE(files::WriteFile((root / "Library").string(), "", 0644));
  auto [logger, close_log] = cli::FileLogger("test.log", log::Level::Info);
  logger.Info("to standard error");
  close_log();
  EXPECT_FALSE(fs::is_directory(root / "Library"));

  ::setenv("HOME", old_home.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
