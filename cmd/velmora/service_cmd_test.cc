// `velmora service run`.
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

// `service run` on this platform: every drive fails to mount, is retried on
// the back-off schedule, and the command ends at SIGTERM with status 0.
TEST_F(Velmora, ServiceRunRetriesUntilTerminated) {
  // Runs the real program as a child, because the exit status after a signal is part of what is
  // checked.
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
  // Team and Demo fail and are retried, each for a different reason. Manual fails once and waits
  // for the user; Off has auto_mount false and must not be tried.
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
  // Reads the whole log again every 50 ms. A log that does not exist yet reads as empty, so the
  // wait may begin before the child has created it.
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 1200; i++) {  // up to 60 s
      if (files::ReadFile(log_path.string()).value_or("").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // The first retry comes 10 s after the first failure; the manual drive is not retried.
  ASSERT_TRUE(wait_for("msg=\"re-mounting automatically\" label=Demo"));
  // A delay of 30 s is expected from the second failure, after 10 s for the first. Seeing it
  // proves that the retry really ran and that the delay grew. The test thus takes at least 10 s.
  ASSERT_TRUE(wait_for("msg=\"mount failed\" label=Demo err=\"backend \\\"demo\\\" cannot be mounted by rclone\" "
                       "retry_in=30s"));

  ASSERT_FALSE((*child)->Signal(SIGTERM));
  EXPECT_FALSE((*child)->Wait());  // exit status 0
  std::string output;
  char buf[4096];
  // Reading after Wait works because the child prints little: output beyond the pipe's capacity
  // would block it before it could exit. The loop ends once the write end is closed.
  for (ssize_t n; (n = ::read((*child)->OutputFd(), buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(HasPrefix(output, "Running the drive engine in the foreground. Press Ctrl-C to stop.\n")) << output;

  std::string log = *files::ReadFile(log_path.string());
  // The count of 4 includes Off, as it is the number of profiles and not of mounts. The version is
  // written out here and has to follow kVersion.
  for (std::string want : std::vector<std::string>{
           "level=INFO msg=\"service starting\" drives=4 version=0.3.3\n",
           "level=ERROR msg=\"mount failed\" label=Team err=\"WinFsp mounts are Windows only\" retry_in=10s\n",
           "level=ERROR msg=\"mount failed\" label=Manual err=\"WinFsp mounts are Windows only\" retry_in=10s\n",
           "level=INFO msg=\"re-mounting automatically\" label=Team\n",
           "level=INFO msg=\"service stopped\" err=\"context canceled\"\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  EXPECT_EQ(log.find("label=Off"), std::string::npos) << log;
  // Manual's failure is logged with retry_in=10s like the others, so only the absence of this line
  // shows that it was left alone.
  EXPECT_EQ(log.find("msg=\"re-mounting automatically\" label=Manual"), std::string::npos) << log;
}

// Checks that -home takes effect before anything is looked up: settings and log must both come
// from the given folder.
TEST_F(Velmora, ServiceRunSettingsComeFromTheProfileFolder) {
  // Without -config the settings file lies in the -home folder's configuration folder.
  auto profile = root_ / "profile";
  fs::create_directories(profile / ".config" / "Velmora");
  // Broken JSON makes loading fail, and that failure is the proof that this very file was read.
  ASSERT_FALSE(files::WriteFile((profile / ".config" / "Velmora" / "config.json").string(), "{not json", 0600));
  // While this variable is set, it decides the configuration folder instead of the home folder,
  // and the file above would not be found.
  env_["XDG_CONFIG_HOME"] = std::nullopt;
  auto out = Run({"service", "run", "-home", profile.string()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(HasSuffix(out.output, "\n") && out.output.find("error: ") != std::string::npos) << out.output;
  auto log = files::ReadFile((profile / "Library" / "Logs" / "Velmora" / "service.log").string()).value_or("");
  EXPECT_NE(log.find("level=ERROR msg=\"load settings\" err="), std::string::npos) << log;
  // The log must not have been opened under the caller's own home first.
  EXPECT_FALSE(fs::exists(Home() / "Library"));

  // An unknown flag ends the command inside Parse, before the environment is changed or a log
  // opened, so the message is the first output.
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
  // Copies the values, since a later setenv may invalidate what getenv returned. An empty optional
  // marks a variable that was not set, as distinct from one set to an empty text.
  for (const char* n : names) saved[n] = std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt;
  // Settings without drives, hence "drives=0" below: the engine has nothing to mount and just
  // waits for the signal.
  ASSERT_FALSE(files::WriteFile((root / "config.json").string(), "{}", 0600));
  auto profile = root / "profile";

  // Starts as an error, so the check after the join passes only if the command really returned
  // success. The thread writes it, so it may be read only after the join.
  Error result = Error::New("still running");
  std::thread th([&] {
    result = cli::RunService({"run", "-config", (root / "config.json").string(), "-home", profile.string(),
                              "-rclone-config", (root / "rclone.conf").string()});
  });
  auto log_path = profile / "Library" / "Logs" / "Velmora" / "service.log";
  bool started = false;
  // The log line is written after the environment is set and the signals are caught. Reading the
  // variables earlier would race with the thread, and an earlier SIGTERM would kill the test
  // program.
  for (int i = 0; i < 1200 && !started; i++) {
    started = files::ReadFile(log_path.string()).value_or("").find("msg=\"service starting\" drives=0") !=
              std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Not an ASSERT: leaving the test here would destroy a thread that has not been joined, which
  // ends the whole program.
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

  // The settings path and the environment belong to the whole process, so both are put back for
  // later tests. This has to follow the join, when the command no longer reads them.
  config::SetPath("");
  for (auto& [n, v] : saved) {
    if (v) ::setenv(n.c_str(), v->c_str(), 1);
    else ::unsetenv(n.c_str());
  }
}

}  // namespace
