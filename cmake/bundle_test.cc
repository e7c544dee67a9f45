// The installed app as a user gets it from `cmake --install`: every program
// the app starts lies in the installed tree, the installed app's Location
// presenter shows a registered, enabled Location at its folder, a newer
// install's app takes the Locations over, and uninstalling leaves no process
// of the app and nothing in the home folder that the user did not make.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include "app/uninstall/helpers.h"
#include "app/uninstall/leftovers.h"
#include "app/uninstall/trash.h"
#include "app/uninstall/uninstall.h"
#include "base/files.h"
#include "base/process.h"
#include "base/processes.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "graph/testing/fake_graph.h"
#include "mount/mountinfo.h"
#include "provider/services.h"
#include "provider/platform/open_entry.h"
#include "provider/platform/sidebar.h"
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
    process::Output out = Install(dir_->Path("My Apps"));
    install_status_ = out.exit_code;
    install_err_ = out.err;
  }
  // `cmake --install` into `prefix`; its exit status is checked by the caller.
  static process::Output Install(const std::string& prefix) {
    process::Output out;
    process::Options o;
    o.split_stderr = true;
    (void)process::Run(Context::Background(), {VELMORA_CMAKE, "--install", VELMORA_BINARY_DIR, "--prefix", prefix},
                       &out, o);
    return out;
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
  for (const auto& p : process::ListRunning())
    if (p.exe == exe) return p.pid;
  return 0;
}

// The processes whose program lies in `dir`.
std::vector<std::string> ProcessesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& p : process::ListRunning())
    if (process::Inside(p.exe, dir)) out.push_back(p.exe + " (pid " + std::to_string(p.pid) + ")");
  return out;
}

// The app's start as far as the Locations go: the presenter of the app at `app`.
Error StartPresenterOf(const std::string& app) {
  provider::Services before = provider::UseServices(
      {.executable = [app] { return Result<std::string>(app + "/Contents/MacOS/velmora"); }});
  Error started = provider::StartPresenter();
  provider::UseServices(before);
  return started;
}

TEST_F(InstalledApp, PresentsARegisteredEnabledLocation) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  testutil::TempDir home("velmora-installed-home-");
  FakeGraph graph;
  graph.AddSampleDrive();
  testutil::ScopedEnv home_env("HOME", home.Dir()), state("XDG_STATE_HOME", home.Path("state")),
      cache("XDG_CACHE_HOME", home.Path("cache")), url("VELMORA_GRAPH_URL", graph.BaseURL()),
      conf("XDG_CONFIG_HOME", home.Path("config"));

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
  Error started = StartPresenterOf(App());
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
  // The sidebar's bookmark exists exactly while the folder is shown.
  const std::string bookmarks = home.Path("config/gtk-3.0/bookmarks");
  const std::string mark = provider::platform::FileURI(dir) + " Team Files\n";
  EXPECT_NE(files::ReadFile(bookmarks).value_or("").find(mark), std::string::npos);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(Until([&] { return !mount::FindMount(dir) && FindProcess(App(kProvider)) == 0; }))
      << "the presenter did not stop and unmount";
  EXPECT_EQ(files::ReadFile(bookmarks).value_or("").find(mark), std::string::npos) << "a bookmark to nothing";
}

// After an update the new app's start hands the Locations over: the old
// app's host (its program renamed away and deleted, as the update does) stops
// and the new app's own host serves them.
TEST_F(InstalledApp, TheNewAppsHostTakesOverAfterAnUpdate) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  testutil::TempDir home("velmora-installed-home-");
  testutil::ScopedEnv home_env("HOME", home.Dir()), state("XDG_STATE_HOME", home.Path("state")),
      cache("XDG_CACHE_HOME", home.Path("cache"));
  const std::string app = home.Path("Apps/Velmora.app"), old_app = home.Path("Apps/Velmora.app.old");
  ASSERT_EQ(Install(home.Path("Apps")).exit_code, 0);
  ASSERT_FALSE(StartPresenterOf(app));
  pid_t old_pid = 0;
  ASSERT_TRUE(Until([&] { return (old_pid = provider::PresenterPid()) != 0; })) << "the old host does not run";
  // An earlier version's host wrote no process id into its lock.
  ASSERT_EQ(::truncate(provider::PresenterLockPath()->c_str(), 0), 0);
  ASSERT_EQ(provider::PresenterPid(), 0);
  ASSERT_TRUE(provider::PresenterRunning());
  // The update: the old app is renamed away and deleted, the new one takes its place.
  ASSERT_EQ(::rename(app.c_str(), old_app.c_str()), 0);
  ASSERT_FALSE(files::RemoveAll(old_app));
  ASSERT_EQ(Install(home.Path("Apps")).exit_code, 0);
  auto old_host = process::FindRunning(old_pid);
  ASSERT_TRUE(old_host);
  EXPECT_TRUE(old_host->exe_deleted) << old_host->exe;

  Error started = StartPresenterOf(app);
  ASSERT_FALSE(started) << started.message();
  pid_t new_pid = 0;
  EXPECT_TRUE(Until([&] {
    new_pid = provider::PresenterPid();
    return new_pid != 0 && new_pid != old_pid;
  })) << "the new app's host did not take over";
  auto host = process::FindRunning(new_pid);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->exe, app + "/" + kProvider);
  EXPECT_FALSE(host->exe_deleted);
  EXPECT_TRUE(Until([&] { return !process::FindRunning(old_pid); })) << "the old host still runs";
  // Started again, the current host stays.
  EXPECT_FALSE(StartPresenterOf(app));
  EXPECT_EQ(provider::PresenterPid(), new_pid);

  ASSERT_FALSE(provider::StopPresenter(Context::Background(), true));
  EXPECT_FALSE(process::FindRunning(new_pid));
}

// What uninstalling does outside the app's own folders, with the system's parts.
app::UninstallEnv SystemParts(const std::string& home, const std::string& bundle) {
  app::UninstallEnv env;
  env.stop_drives = [](const Context&) { return std::vector<config::Account>{}; };
  env.delete_remote = [](const Context&, const std::string&) { return Error(); };
  env.list_remotes = [](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  env.sidebar_places = [home] { return std::vector<std::string>{home + "/Mounts/Demo"}; };
  env.remove_sidebar_entry = [](const std::string& dir) { return provider::platform::FileSidebar().Remove(dir); };
  env.remove_open_entry = provider::platform::RemoveOpenEntry;
  env.stop_helpers = [bundle](const Context& ctx) { return app::StopHelpers(ctx, bundle); };
  env.settings_path = [home]() -> Result<std::string> { return home + "/.config/Velmora/config.json"; };
  env.log_dir = [home]() -> Result<std::string> { return home + "/Library/Logs/Velmora"; };
  env.cache_dir = files::UserCacheDir;
  env.state_dir = files::UserStateDir;
  env.home = files::HomeDir;
  env.mount_folders = [home] { return std::vector<std::string>{home + "/Mounts/Demo"}; };
  env.made_places = app::MadePlaces;
  env.home_as_found = app::HomeAsFoundPath();
  env.bundle = bundle;
  env.trash = app::UserTrash;
  env.now = [] { return std::chrono::system_clock::now(); };
  return env;
}

// Every path below `dir` (relative), links not followed.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// Install, start, uninstall: afterwards no process of the app runs, the app
// is in the Trash, and the home folder holds what it held before plus what
// the user made meanwhile (and the Trash).
TEST_F(InstalledApp, UninstallLeavesNoProcessAndOnlyWhatTheUserMade) {
  testutil::TempDir home("velmora-installed-home-");
  testutil::ScopedEnv home_env("HOME", home.Dir()), conf("XDG_CONFIG_HOME", std::nullopt),
      data("XDG_DATA_HOME", std::nullopt), state("XDG_STATE_HOME", std::nullopt),
      cache("XDG_CACHE_HOME", std::nullopt);
  // The user's own: a dotfile, a config folder of another program.
  ASSERT_FALSE(files::WriteFile(home.Path(".profile"), "export A=1\n", 0644));
  ASSERT_FALSE(files::MkdirAll(home.Path(".config/git"), 0700));
  const std::set<std::string> before = Listing(home.Dir());

  const std::string bundle = home.Path("Applications/Velmora.app");
  ASSERT_EQ(Install(home.Path("Applications")).exit_code, 0);
  const std::set<std::string> installed = Listing(home.Dir());
  // The app's start: the record, its settings and logs, the open entry, a
  // drive's mount folder and bookmark, and its helpers.
  ASSERT_FALSE(app::NoteHomeAsFound(app::HomeAsFoundPath()));
  ASSERT_FALSE(files::MkdirAll(home.Path(".config/Velmora"), 0700));
  ASSERT_FALSE(files::WriteFile(home.Path(".config/Velmora/config.json"), "{}", 0600));
  ASSERT_FALSE(files::MkdirAll(home.Path("Library/Logs/Velmora"), 0700));
  ASSERT_FALSE(provider::platform::InstallOpenEntry(bundle + "/Contents/MacOS/velmora"));
  ASSERT_FALSE(files::MkdirAll(home.Path("Mounts/Demo"), 0700));
  ASSERT_FALSE(provider::platform::FileSidebar().Add(home.Path("Mounts/Demo"), "Demo"));
  const bool fuse = ::access("/dev/fuse", R_OK | W_OK) == 0;
  if (fuse) {
    ASSERT_FALSE(StartPresenterOf(bundle));
    ASSERT_TRUE(Until([] { return provider::PresenterPid() != 0; }));
  }
  // A helper of the app run from the bundle, and a child of the app (as the rclone daemon is).
  ASSERT_FALSE(files::WriteFile(bundle + "/Contents/MacOS/helper", files::ReadFile("/bin/sleep").value_or(""), 0755));
  auto helper = process::StartDetached({bundle + "/Contents/MacOS/helper", "60"});
  ASSERT_TRUE(helper);
  auto child = process::Child::Start({"/bin/sleep", "60"});
  ASSERT_TRUE(child);
  // The user makes something meanwhile.
  ASSERT_FALSE(files::WriteFile(home.Path("notes.txt"), "mine", 0600));

  auto problems = app::Uninstall(SystemParts(home.Dir(), bundle));
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(app::UninstallResultText(problems), "Velmora has been removed from this computer. Thanks for trying it.");
  const std::string trashed = home.Path(".local/share/Trash/files/Velmora.app");
  EXPECT_TRUE(files::IsDir(trashed));
  EXPECT_EQ(ProcessesIn(bundle), std::vector<std::string>{});
  EXPECT_EQ(ProcessesIn(trashed), std::vector<std::string>{}) << "a helper runs on from the Trash";
  EXPECT_EQ(provider::PresenterPid(), 0);
  EXPECT_TRUE((*child)->WaitFor(std::chrono::seconds(5))) << "the app's child still runs";

  std::set<std::string> after;
  for (const auto& p : Listing(home.Dir()))
    if (!HasPrefix(p, ".local/share/Trash")) after.insert(p);
  std::set<std::string> want = before;
  want.insert("notes.txt");
  // The install folder the user chose stays, empty; the Trash holds the app.
  want.insert("Applications");
  want.insert(".local");
  want.insert(".local/share");
  EXPECT_EQ(after, want);
  (void)installed;
}

// An app installed on another file system than the home folder cannot go to
// the Trash: the result says it stays, and no Trash folder is made for it.
TEST_F(InstalledApp, UninstallFromAnotherFileSystemSaysTheAppStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a second file system needs root";
  testutil::TempDir home("velmora-installed-home-");
  testutil::ScopedEnv home_env("HOME", home.Dir()), conf("XDG_CONFIG_HOME", std::nullopt),
      data("XDG_DATA_HOME", std::nullopt), state("XDG_STATE_HOME", std::nullopt),
      cache("XDG_CACHE_HOME", std::nullopt);
  testutil::TempDir other("velmora-installed-tmpfs-");
  if (::mount("velmora-test", other.Dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << Error::FromErrno(errno).message();
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{other.Dir()};
  ASSERT_EQ(Install(other.Path("Apps")).exit_code, 0);
  const std::string bundle = other.Path("Apps/Velmora.app");
  auto problems = app::Uninstall(SystemParts(home.Dir(), bundle));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(HasPrefix(problems[0], "trash app: the app stays at " + bundle + ": ")) << problems[0];
  EXPECT_NE(problems[0].find(Error::FromErrno(EXDEV).message()), std::string::npos) << problems[0];
  EXPECT_TRUE(HasPrefix(app::UninstallResultText(problems),
                        "Velmora's drives, sign-ins, settings and logs have been removed, but the app itself is "
                        "still on this computer"));
  EXPECT_TRUE(files::IsDir(bundle + "/Contents/MacOS"));
  EXPECT_FALSE(files::Exists(home.Path(".local"))) << "an empty Trash made for nothing";
}

}  // namespace
}  // namespace velmora
