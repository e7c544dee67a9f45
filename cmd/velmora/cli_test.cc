// The program as a whole: its usage, flags and errors, and its log files.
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

// Compared whole with the program's output, so a change to the wording, the spacing or the version
// number in the usage text has to be made here too.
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

// The version goes to standard output and the usage text to standard error. The redirect passed to
// Run drops the other stream, so text on the wrong one would fail the comparison.
TEST_F(Velmora, VersionAndUsage) {
  // The second row shows that whatever follows the command word is ignored, even an argument that
  // looks like a flag.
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
  // Command words match whole and by case, so "Version" and "help2" are unknown. An empty word is
  // unknown too, unlike no word at all, which starts the tray app. The "-h" after the word does
  // not make it a request for help: the status stays 2, not 0.
  for (const char* word : {"nosuch", "", "Version", "help2"}) {
    SCOPED_TRACE(word);
    auto out = Run({word, "-h"});
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.output, kUsage);
  }
}

// A known command that fails, even over its flags, ends with status 1 and an "error:" line. Status
// 2 with the usage text is for unknown command words.
TEST_F(Velmora, FlagHelpAndFailuresEndWithErrorLine) {
  auto out = Run({"mount", "-h"});
  EXPECT_EQ(out.exit_code, 1);
  // The listing is sorted by flag name. A description goes on a line of its own, except for the
  // one-letter switch -v, where it follows a tab. The closing "error:" line is there because the
  // flag parser hands back "-h" as an error.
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
  // Here the message comes before the listing. Checking only the start avoids repeating the flag
  // list spelled out above.
  EXPECT_TRUE(HasPrefix(out.output, "flag needs an argument: -label\nUsage of mount:\n")) << out.output;

  // Leading-dash arguments and no arguments go to the menu-bar app with everything.
  out = Run({"-bogus"});
  // "Usage of tray" shows that the tray command's own flag set turned the argument down. Had it
  // been taken for a command word, the status would be 2 and the output the usage text.
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasPrefix(out.output, "flag provided but not defined: -bogus\nUsage of tray:\n")) << out.output;
#ifdef VELMORA_WITH_GUI
  const std::string no_app = "error: no display to show the app on: DISPLAY and WAYLAND_DISPLAY are not set\n";
#else
  const std::string no_app = "error: system tray is not supported on this platform\n";
#endif
  // Each row has to get past flag parsing, since a flag error would end the output differently.
  // "-psn_0_1234567" has the form of the process serial number that macOS may pass to an app it
  // launches. Only the end is compared, which leaves room for log lines before the error.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-v"}, {"-psn_0_1234567"}, {"tray", "-show", "add"}}) {
    out = Run(args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(HasSuffix(out.output, no_app)) << out.output;
  }

  // Settings that do not decode stop the app before anything else.
  fs::create_directories(root_ / "xdg" / "Velmora");
  {
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // the child reads it. The child looks here because the fixture points XDG_CONFIG_HOME at root_
    // / "xdg".
    std::ofstream(root_ / "xdg" / "Velmora" / "config.json") << "{not json";
  }
  out = Run({"tray"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasPrefix(out.output, "error: ")) << out.output;
  // In a GUI build, an app that looked for a display first would fail with the no-display error;
  // its absence shows that the settings are read earlier.
  EXPECT_EQ(out.output.find("no display"), std::string::npos) << out.output;
}

// The window and tray live in velmora-tray: the commands load no GUI library,
// and without that program beside it the app runs as on a system without a tray.
TEST_F(Velmora, OnlyTheTrayProgramLoadsTheGui) {
  // With LD_TRACE_LOADED_OBJECTS set, the dynamic loader prints the shared libraries a program
  // needs and exits without running it, as ldd does.
  auto loaded = [&](const std::string& program) {
    process::Output out;
    process::Options opts;
    opts.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    // An Error is true when something failed, so EXPECT_FALSE means success. ASSERT_FALSE would
    // not compile here, because it returns without a value and this lambda returns a string.
    EXPECT_FALSE(process::Run(ctx, {program}, &out, opts)) << out.output;
    return out.output;
  };
  std::string main = loaded(VELMORA_BIN);
  // This has to hold for the next check to mean anything: an empty trace would contain no "libQt"
  // either.
  EXPECT_NE(main.find("libfmt"), std::string::npos) << main;  // the trace lists libraries
  EXPECT_EQ(main.find("libQt"), std::string::npos) << main;
#ifdef VELMORA_WITH_GUI
  const std::string tray = files::JoinPath(files::Dir(VELMORA_BIN), "velmora-tray");
  EXPECT_NE(loaded(tray).find("libQt6Widgets"), std::string::npos);
#endif

  // In a GUI build velmora-tray lies beside VELMORA_BIN, so the binary is copied into a folder
  // where it is alone.
  const fs::path alone = root_ / "alone" / "velmora";
  fs::create_directories(alone.parent_path());
  fs::copy_file(VELMORA_BIN, alone);
  process::Output out;
  process::Options opts;
  // The fixture's Run starts only VELMORA_BIN, so the copy is started directly, with the same
  // environment.
  opts.env = env_;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  EXPECT_TRUE(process::Run(ctx, {alone.string(), "tray"}, &out, opts));
  EXPECT_TRUE(HasSuffix(out.output, "error: system tray is not supported on this platform\n")) << out.output;
}

// The execute bits given to root_ let the other user pass through it to the shared folder without
// being able to list it.
TEST_F(Velmora, TheAppDoesNotStartWithoutAPrivateRuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The runtime folder points at a shared folder like /tmp, where another user
  // made "velmora" first: running there would leave the one-running-app guard
  // to them.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  // Everyone may create entries here, but with the sticky bit a user can't remove or rename those
  // of others, as in /tmp.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  process::Output made;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  // User 65534 makes the folder, so it belongs to neither root nor the program's user. "-m 0777"
  // applies whatever the umask is, so the folder is also open to everyone.
  Error e = process::Run(
      ctx, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "mkdir", "-m", "0777", shared / "velmora"},
      &made);
  cancel();
  ASSERT_FALSE(e) << e.message() << made.output;
  // Replaces the fixture's owner-only folder for this test. The program uses the "velmora" entry
  // below it, which now exists already.
  env_["XDG_RUNTIME_DIR"] = shared.string();
  auto out = Run({"tray"});
  EXPECT_EQ(out.exit_code, 1);
  // The whole output is compared, so the refusal has to come before the missing display is
  // reported.
  EXPECT_EQ(out.output, "error: the app's runtime folder: " + (shared / "velmora").string() +
                            ": not a private folder of this user\n");
}

// Each row gives the arguments, the exit status and the complete output. A missing subcommand gets
// the usage line, while an unknown one is named in the error. "service status" is the one row that
// succeeds, since it only reports.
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
  // All rows share one home folder, so a log file opened by any of them would show here.
  EXPECT_FALSE(fs::exists(Home() / "Library"));  // "-label is required" comes before any log file
}

// The label "Demo:1" satisfies the -label requirement but is refused by the mount step, so the
// command gets as far as opening its log without mounting anything.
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
  // Output and status equal those of the first run: a log that can't be opened neither stops the
  // command nor adds a message.
  EXPECT_EQ(out.output, "error: mount: label \"Demo:1\" may not contain / : or \\\n");
}

TEST(FileLogger, FileFirstThenClosed) {
  testutil::TempDir tmp("velmora-log-");
  fs::path root = tmp.Dir();
  // FileLogger runs inside the test process here, so HOME has to change in this process and not in
  // a child's environment.
  testutil::ScopedEnv home("HOME", root.string());

  auto path = root / "Library" / "Logs" / "Velmora" / "test.log";
  ASSERT_FALSE(files::MkdirAll(path.parent_path().string(), 0755));
  // The wide mode is deliberate as well: the mode check further down needs a file that starts out
  // readable by others.
  ASSERT_FALSE(files::WriteFile(path.string(), "earlier\n", 0644));  // appended to, never truncated
  {
    auto [logger, close_log] = cli::FileLogger("test.log", log::Level::kInfo);
    logger.Debug("dropped");
    logger.Info("kept", {{"k", "v"}});
    close_log();
    logger.Info("after close");  // standard error only
  }
  auto lines = SplitLines(*files::ReadFile(path.string()));
  // One line from before and one from the logger. A third would mean that the debug record, or the
  // one logged after closing, had reached the file.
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
  // Calls the returned close function at once, so the file is made and closed without a record.
  cli::FileLogger("fresh.log", log::Level::kInfo).second();
  EXPECT_EQ(mode(fresh), 0600u);

  // The folder cannot be made: a logger all the same, on standard error.
  fs::remove_all(root / "Library");
  ASSERT_FALSE(files::WriteFile((root / "Library").string(), "", 0644));
  // The return type has no place for an error, so the caller gets a working logger and a close
  // function that can be called even with no file open.
  auto [logger, close_log] = cli::FileLogger("test.log", log::Level::kInfo);
  logger.Info("to standard error");
  close_log();
  // The plain file that blocks the path is still there and was not replaced by a folder.
  EXPECT_FALSE(fs::is_directory(root / "Library"));
}

}  // namespace
