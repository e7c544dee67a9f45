// The uninstall worker with a fake world, the dialog texts, and the Trash in a
// temporary home folder.
#include "app/uninstall/uninstall.h"

#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "app/uninstall/leftovers.h"
#include "app/uninstall/trash.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"

namespace velmora::app {
namespace {

// Gives each test a temporary home with settings, a log and an app bundle, and an UninstallEnv
// whose outside calls are fakes. The fakes append to `calls_`, progress texts go to `labels_`, and
// log lines to `logs_`, so a test can compare whole sequences. Files are real: the worker deletes
// and renames below `tmp_`. A test makes one fake fail by putting its call name in `fail_`, or
// replaces a field of the environment before running the worker.
class UninstallTest : public ::testing::Test {
 protected:
  // `tz_` has set TZ by now, as members are built before SetUp runs. localtime_r need not read TZ
  // itself, so tzset makes the DeletionDate come out in UTC.
  void SetUp() override {
    ::tzset();
    ASSERT_FALSE(files::MkdirAll(tmp_ / "home/.config/Velmora", 0755));
    ASSERT_FALSE(files::WriteFile(tmp_ / "home/.config/Velmora/config.json", "{}", 0600));
    ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Library/Logs/Velmora", 0755));
    ASSERT_FALSE(files::WriteFile(tmp_ / "home/Library/Logs/Velmora/app.log", "x", 0600));
    ASSERT_FALSE(files::MkdirAll(tmp_ / "Apps/Velmora.app/Contents/MacOS", 0755));
  }
  void TearDown() override { ::tzset(); }

  UninstallEnv Env() {
    UninstallEnv e;
    e.log = log::Logger(logs_, log::Level::kDebug);
    e.stop_drives = [this](const Context& ctx) {
      calls_.push_back("stop drives");
      EXPECT_TRUE(ctx.Deadline().has_value()) << "the worker's own 120 s limit";
      // Two accounts with separate remotes, so the order of signing out shows in `calls_` and the
      // problem texts can be told apart by email.
      return std::vector<config::Account>{{.id = "a1", .email = "ann@example.com", .remote = "tsy-a1"},
                                          {.id = "a2", .email = "bob@example.com", .remote = "tsy-a2"}};
    };
    e.sidebar_places = [] { return std::vector<std::string>{"/home/ann/Mounts/Demo", "/home/ann/Library/CloudStorage/Velmora-Work"}; };
    e.remove_sidebar_entry = [this](const std::string& dir) { return Fail("sidebar " + dir); };
    e.tool_present = true;
    e.remove_locations = [this](const Context&) { return Fail("locations"); };
    e.delete_remote = [this](const Context&, const std::string& r) { return Fail("delete " + r); };
    e.list_remotes = [this](const Context&) -> Result<std::vector<std::string>> {
      calls_.push_back("list remotes");
      if (fail_.count("list remotes")) return Error::New("rclone is missing");
      // "tsy-auth" and "tsy-acct-7" carry the prefix the worker deletes by. "photos" stands for a
      // remote of the user's, and "tessa" is a near miss that a looser match on the first letter
      // would take. The accounts' own remotes are left out, so each is deleted once.
      return std::vector<std::string>{"tsy-auth", "photos", "tsy-acct-7", "tessa"};
    };
    // The flag becomes part of the recorded name, so a worker that switched the item on instead of
    // off would fail the comparison of calls.
    e.set_login_item = [this](const Context&, bool on) { return Fail(on ? "login on" : "login off"); };
    e.set_service = [this](const Context&, bool on) { return Fail(on ? "service on" : "service off"); };
    e.remove_open_entry = [this] { return Fail("open entry"); };
    e.stop_helpers = [this](const Context& ctx) {
      EXPECT_TRUE(ctx.Deadline().has_value());
      return Fail("stop helpers");
    };
    e.runtime_dir = [this]() -> Result<std::string> { return tmp_ / "run/velmora"; };
    e.settings_path = [this]() -> Result<std::string> { return tmp_ / "home/.config/Velmora/config.json"; };
    e.log_dir = [this]() -> Result<std::string> { return tmp_ / "home/Library/Logs/Velmora"; };
    e.cache_dir = [this]() -> Result<std::string> { return tmp_ / "home/.cache"; };
    e.state_dir = [this]() -> Result<std::string> { return tmp_ / "home/.local/state"; };
    e.home = [this]() -> Result<std::string> { return tmp_ / "home"; };
    e.mount_folders = [this] {
      // The worker is told of three drive folders, but each test makes just those it needs. For
      // one that does not exist rmdir fails and the result is ignored, so it gives no problem.
      return std::vector<std::string>{tmp_ / "home/Mounts/Demo", tmp_ / "home/Mounts/Busy", tmp_ / "home/Mounts/Empty"};
    };
    e.bundle = tmp_ / "Apps/Velmora.app";
    e.trash = [this]() -> Result<std::string> { return tmp_ / "home/.local/share/Trash"; };
    // A fixed moment makes the DeletionDate and the seconds added on a name clash predictable.
    e.now = [] { return *ParseRFC3339("2026-03-05T14:07:09Z"); };
    e.label = [this](const std::string& l) { labels_.push_back(l); };
    return e;
  }
  // The call is recorded before the outcome is chosen, so `calls_` also proves that a failing step
  // was reached. The error text is the call name plus " failed", which is what the problem lists
  // below are built from.
  Error Fail(const std::string& call) {
    calls_.push_back(call);
    return fail_.count(call) ? Error::New(call + " failed") : Error();
  }

  testutil::TempDir tmp_{"velmora-uninstall-test-"};
  // Declared as a member so that TZ is already UTC when SetUp runs, and stays so for the whole
  // test.
  testutil::ScopedEnv tz_{"TZ", "UTC"};
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::vector<std::string> calls_, labels_;
  std::set<std::string> fail_;
};

// Every path below `dir`, relative to it.
std::set<std::string> Tree(const std::string& dir) {
  // A set, because the directory iterator gives entries in no fixed order and the trees are
  // compared as a whole.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.insert(std::filesystem::relative(e.path(), dir).string());
  return out;
}

// The full run with nothing failing: the order of outside calls, the progress texts, and then what
// is left on disk. `home_as_found` and `made_places` stay unset, so this also covers the worker's
// path for a home without a record.
TEST_F(UninstallTest, EveryStepInOrder) {
  // An empty drive folder, the sole entry of Mounts. Once it is removed Mounts is empty too, and
  // the rmdir that follows takes it.
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Mounts/Demo", 0755));
  // A file several levels down shows that the app's cache folder is removed with its contents, not
  // just when empty.
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/.cache/velmora/updates/velmora-update-1", 0700));
  ASSERT_FALSE(files::WriteFile(tmp_ / "home/.cache/velmora/updates/velmora-update-1/a.tar.gz", "x", 0600));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/.local/state/velmora", 0700));
  ASSERT_FALSE(files::WriteFile(tmp_ / "home/.local/state/velmora/file-provider.json.lock", "", 0600));
  // A neighbour in the same cache folder. It must outlive the run even though it is empty, since
  // the worker deletes the "velmora" child and not the folder around it.
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/.cache/fontconfig", 0700));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "run/velmora", 0700));
  // Plain files stand in for the lock and the socket; unlink treats them alike. Both have to go
  // before the runtime folder can be removed as empty.
  ASSERT_FALSE(files::WriteFile(tmp_ / "run/velmora/app.lock", "", 0600));
  ASSERT_FALSE(files::WriteFile(tmp_ / "run/velmora/app.sock", "", 0600));
  // Taken after all the setup, so any path found later that is not in this set was made by the
  // uninstall itself.
  std::set<std::string> before = Tree(tmp_ / "home");
  auto problems = Uninstall(Env());
  EXPECT_EQ(problems, std::vector<std::string>{});
  // The order matters: drives stop before their sign-ins are deleted, and the helpers stop before
  // the files go, so that nothing writes them again. The accounts' remotes come before the list is
  // asked for, and the two listed "tsy-" remotes after it.
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop drives", "sidebar /home/ann/Mounts/Demo",
                                               "sidebar /home/ann/Library/CloudStorage/Velmora-Work", "locations",
                                               "delete tsy-a1", "delete tsy-a2",
                                               "list remotes", "delete tsy-auth", "delete tsy-acct-7", "login off",
                                               "service off", "open entry", "stop helpers"}))
      << "photos and tessa are not ours";
  EXPECT_EQ(labels_, (std::vector<std::string>{"Removing the Locations…", "Signing out…",
                                                "Removing the login item…", "Stopping Velmora's helpers…",
                                                "Deleting settings and logs…",
                                                "Moving the app to the Trash…"}));
  EXPECT_FALSE(files::Exists(tmp_ / "home/.config/Velmora"));
  EXPECT_TRUE(files::Exists(tmp_ / "home/.config")) << "only the settings' own folder goes";
  // Removing the log folder leaves Library/Logs empty. Without a record the worker then tries
  // Library/Logs and, last, Library itself, so each is empty by its turn.
  EXPECT_FALSE(files::Exists(tmp_ / "home/Library")) << "the logs' folders go when nothing else is in them";
  EXPECT_FALSE(files::Exists(tmp_ / "home/.cache/velmora")) << "update leftovers and caches";
  EXPECT_FALSE(files::Exists(tmp_ / "home/.local/state/velmora")) << "the registry and its lock";
  EXPECT_TRUE(files::IsDir(tmp_ / "home/.cache/fontconfig")) << "only Velmora's own cache";
  EXPECT_FALSE(files::Exists(tmp_ / "home/Mounts"));
  EXPECT_FALSE(files::Exists(tmp_ / "run/velmora")) << "the running app's lock and socket";
  EXPECT_TRUE(files::IsDir(tmp_ / "run"));
  EXPECT_FALSE(files::Exists(tmp_ / "Apps/Velmora.app"));
  // Deleting may not leave new things behind. The Trash is the one exception, as it is made on
  // demand below .local/share.
  for (const auto& p : Tree(tmp_ / "home"))
    EXPECT_TRUE(HasPrefix(p, ".local/share") || before.count(p)) << "uninstalling made " << p;  // the Trash
  EXPECT_TRUE(files::IsDir(tmp_ / "home/.local/share/Trash/files/Velmora.app"));
  // The expected path goes through TrashInfoPath because the temporary folder's name is not known
  // here. With TZ at UTC the local time in the record equals the 14:07:09 of the fake clock.
  EXPECT_EQ(files::ReadFile(tmp_ / "home/.local/share/Trash/info/Velmora.app.trashinfo").value_or(""),
            "[Trash Info]\nPath=" + TrashInfoPath(tmp_ / "Apps/Velmora.app") +
                "\nDeletionDate=2026-03-05T14:07:09\n");
}

TEST_F(UninstallTest, EveryProblemIsListedAndTheStepsGoOn) {
  // Nine failures spread over the steps, while "open entry" and the listing of remotes still work.
  // The listing has to succeed, or the two "remove remote" problems could not arise.
  fail_ = {"sidebar /home/ann/Mounts/Demo", "locations", "delete tsy-a1", "delete tsy-a2", "delete tsy-auth", "delete tsy-acct-7", "login off",
           "service off", "stop helpers"};
  UninstallEnv env = Env();
  // Unlike the other failures this one leaves no entry in the list: the worker skips a folder
  // whose path it cannot get, without reporting it.
  env.log_dir = []() -> Result<std::string> { return Error::New("no home folder"); };  // passed over
  // The Trash cannot be found at all, so no move is tried. The worker still wraps the error with
  // the place where the app stays.
  env.trash = []() -> Result<std::string> { return Error::New("home folder is not an absolute path: \"x\""); };
  auto problems = Uninstall(env);
  // Ten entries in step order, each made of the step name, a colon and the error. The sign-out
  // entries name the email rather than the remote, while the leftover remotes have just their own
  // name.
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "sidebar /home/ann/Mounts/Demo: sidebar /home/ann/Mounts/Demo failed",
                          "locations: locations failed",
                          "sign out ann@example.com: delete tsy-a1 failed",
                          "sign out bob@example.com: delete tsy-a2 failed",
                          "remove remote tsy-auth: delete tsy-auth failed",
                          "remove remote tsy-acct-7: delete tsy-acct-7 failed",
                          "login item: login off failed",
                          "background service: service off failed",
                          "helpers: stop helpers failed",
                          "trash app: the app stays at " + tmp_ / "Apps/Velmora.app" +
                              ": home folder is not an absolute path: \"x\"",
                      }));
  EXPECT_TRUE(files::Exists(tmp_ / "Apps/Velmora.app")) << "a bundle that cannot be moved stays";
  std::string text = logs_->Text();
  // The log keeps the step in the message and the error in a separate field, whereas the problem
  // list joins them with a colon.
  EXPECT_NE(text.find("level=WARN msg=\"uninstall: sign out ann@example.com\" err=\"delete tsy-a1 failed\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"uninstall: trash app\""), std::string::npos);

  // Ties the worker's list to the dialog text: its last entry starts with "trash app: ", which is
  // what switches the headline. The blank line, the heading and the first entries then follow in
  // list order.
  EXPECT_TRUE(HasPrefix(UninstallResultText(problems),
                        "Velmora's drives, sign-ins, settings and logs have been removed, but the app itself is "
                        "still on this computer: delete it yourself (where it is and why it stayed are below).\n\n"
                        "Some steps did not complete:\nsidebar /home/ann/Mounts/Demo: sidebar /home/ann/Mounts/Demo "
                        "failed\nlocations: locations failed\nsign out "));
  EXPECT_TRUE(HasSuffix(UninstallResultText(problems), "\nbackground service: service off failed\nhelpers: stop helpers failed\ntrash app: the app "
                                                        "stays at " + tmp_ / "Apps/Velmora.app" +
                                                        ": home folder is not an absolute path: \"x\""));
}

// The headline says whether the app itself is gone; the other problems
// leave it true.
TEST(UninstallResult, TheHeadlineSaysWhetherTheAppIsGone) {
  const std::string gone = "Velmora has been removed from this computer. Thanks for trying it.";
  const std::string stays = "Velmora's drives, sign-ins, settings and logs have been removed, but the app itself is "
                            "still on this computer";
  struct Case {
    std::vector<std::string> problems;
    bool app_stays;
  } cases[] = {
      {{}, false},
      {{"login item: failed", "helpers: velmora-attach (pid 7) did not stop"}, false},
      {{"trash app: the app stays at /mnt/Apps/Velmora.app: rename …: Invalid cross-device link"}, true},
      {{"settings: failed", "trash app: the app stays at /a: gone"}, true},
      {{"remove remote trash app: failed"}, false},
  };
  for (const Case& c : cases) {
    std::string text = UninstallResultText(c.problems);
    EXPECT_TRUE(HasPrefix(text, c.app_stays ? stays : gone)) << text;
    // With problems the heading starts right after the first blank line, hence the 2 for the two
    // newlines. Without any it must be missing, and find gives npos.
    EXPECT_EQ(text.find("Some steps did not complete"), c.problems.empty() ? std::string::npos : text.find("\n\n") + 2);
  }
}

// A bare binary without the helper tool: the Locations, login item, service and Trash steps drop
// out, and the rest still run. It also checks which folders in ~/Mounts count as the app's.
TEST_F(UninstallTest, WithoutTheToolOrABundle) {
  fail_ = {"list remotes"};
  UninstallEnv env = Env();
  env.tool_present = false;
  env.bundle = "";
  // Busy is on the worker's list but not empty, so rmdir refuses it. Empty is on the list and
  // goes.
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Mounts/Busy/inside", 0755));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Mounts/Empty", 0755));
  // What the user put in ~/Mounts is theirs: a file, an empty folder, and a
  // folder named like a drive that is no longer in the settings.
  ASSERT_FALSE(files::WriteFile(tmp_ / "home/Mounts/notes.txt", "mine", 0644));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Mounts/Mine", 0755));
  // Empty as well, but not among the folders the worker is given. Being empty is not enough for
  // removal.
  ASSERT_FALSE(files::MkdirAll(tmp_ / "home/Mounts/Old Drive", 0755));
  auto problems = Uninstall(env);
  EXPECT_EQ(problems, std::vector<std::string>{}) << "a failing remote list is passed over";
  // The list is still asked for and fails, so no "delete" call follows it. Removing the open entry
  // and stopping the helpers do not depend on the tool and are still called.
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop drives", "sidebar /home/ann/Mounts/Demo",
                                               "sidebar /home/ann/Library/CloudStorage/Velmora-Work", "delete tsy-a1",
                                               "delete tsy-a2", "list remotes", "open entry", "stop helpers"}));
  // "Removing the login item…" appears though neither call behind it is made, because the worker
  // sets that label before it looks at `tool_present`.
  EXPECT_EQ(labels_, (std::vector<std::string>{"Signing out…", "Removing the login item…",
                                                "Stopping Velmora's helpers…", "Deleting settings and logs…"}));
  EXPECT_TRUE(files::Exists(tmp_ / "Apps/Velmora.app"));
  EXPECT_TRUE(files::IsDir(tmp_ / "home/Mounts/Busy/inside")) << "a folder still in use stays, and Mounts with it";
  EXPECT_FALSE(files::Exists(tmp_ / "home/Mounts/Empty"));
  EXPECT_EQ(files::ReadFile(tmp_ / "home/Mounts/notes.txt").value_or(""), "mine");
  EXPECT_TRUE(files::IsDir(tmp_ / "home/Mounts/Mine"));
  EXPECT_TRUE(files::IsDir(tmp_ / "home/Mounts/Old Drive"));

  // The text for a bare binary in full; the bundle variant below differs in its last line, so
  // checking the ending is enough there.
  EXPECT_EQ(UninstallStepsText(false),
            "•  Remove every drive from the file manager\n"
            "•  Sign out of all accounts (the saved sign-ins and keys are deleted; nothing in the cloud changes)\n"
            "•  Delete Velmora settings, logs and caches\n"
            "•  Remove the empty folders of Velmora's drives in ~/Mounts (anything else there stays)\n"
            "•  Stop opening at login, remove the background service and the \"Open live in Office\" entry\n"
            "•  Quit\n");
  EXPECT_TRUE(HasSuffix(UninstallStepsText(true), "•  Move the Velmora app to the Trash and quit\n"));
}

// An app on another file system cannot be renamed into the Trash: the result
// gives the real reason and where the app stays.
TEST_F(UninstallTest, AppOnAnotherFileSystemStaysWithTheRealReason) {
  struct stat shm{}, home{};
  // Needs two different device numbers, because the move is refused on st_dev alone. Where
  // /dev/shm is missing or shares the file system of the temporary folder, the case cannot be set
  // up and is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp_.Dir().c_str(), &home) != 0 || shm.st_dev == home.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  // Lies outside `tmp_`, so the fixture does not clean it up and the test removes it itself at the
  // end.
  auto other = files::MkdirTemp("/dev/shm", "velmora-uninstall-test-");
  ASSERT_TRUE(other) << other.error().message();
  std::string bundle = *other + "/Velmora.app";
  ASSERT_FALSE(files::MkdirAll(bundle + "/Contents/MacOS", 0700));
  UninstallEnv env = Env();
  env.bundle = bundle;
  auto problems = Uninstall(env);
  // The bundle never gets here, but the path is part of the message, which reads like that of a
  // rename that was tried.
  const std::string dest = tmp_ / "home/.local/share/Trash/files/Velmora.app";
  EXPECT_EQ(problems, std::vector<std::string>{"trash app: the app stays at " + bundle + ": rename " + bundle + " " +
                                               dest + ": " + Error::FromErrno(EXDEV).message()});
  EXPECT_TRUE(files::IsDir(bundle + "/Contents/MacOS"));
  // The file systems are compared before any folder is made, so .local/share, which was not there
  // at the start, must still be missing. Comparing after making them would need an undo to pass
  // this.
  EXPECT_FALSE(files::Exists(tmp_ / "home/.local/share")) << "a Trash made for nothing";
  EXPECT_TRUE(HasPrefix(UninstallResultText(problems), "Velmora's drives, sign-ins, settings and logs have been "
                                                       "removed, but the app itself is still on this computer"));
  (void)files::RemoveAll(*other);
}

// With the record of the home folder as found, only what the app made goes,
// and only while nothing else is in it; without one, none of it.
TEST_F(UninstallTest, OnlyTheFoldersTheAppMadeGo) {
  const std::string home = tmp_ / "home";
  // MadePlaces and HomeAsFoundPath go by the environment. HOME is pointed at the temporary home
  // and the XDG variables are unset, so the defaults below it apply and the real home of whoever
  // runs the test is not touched.
  testutil::ScopedEnv h("HOME", home), c("XDG_CONFIG_HOME", std::nullopt), d("XDG_DATA_HOME", std::nullopt),
      st("XDG_STATE_HOME", std::nullopt), ca("XDG_CACHE_HOME", std::nullopt);
  // The user's before the first start: an empty autostart folder and a cache.
  ASSERT_FALSE(files::MkdirAll(home + "/.config/autostart", 0700));
  ASSERT_FALSE(files::MkdirAll(home + "/.cache/thumbnails", 0700));
  // SetUp has made Library/Logs. Left in place, it could be recorded as the user's and then kept
  // at the end.
  ASSERT_FALSE(files::RemoveAll(home + "/Library"));  // the logs come later
  const std::string record = HomeAsFoundPath();
  ASSERT_EQ(record, home + "/.local/state/velmora/home-as-found");
  // From here on the record is fixed: what appears later counts as made by the app, provided
  // MadePlaces names it.
  ASSERT_FALSE(NoteHomeAsFound(record));
  // What the app and its programs made while it ran; the user added a file to one.
  for (const char* dir : {".config/rclone", ".config/gtk-3.0", ".cache/rclone", ".local/share/applications",
                          "Library/Logs/Velmora", ".config/systemd/user"})
    ASSERT_FALSE(files::MkdirAll(home + "/" + dir, 0700));
  // A lone newline counts as blank just like the empty bookmarks file below, so both files go and
  // their folders become empty and follow.
  ASSERT_FALSE(files::WriteFile(home + "/.config/rclone/rclone.conf", "\n", 0600));
  ASSERT_FALSE(files::WriteFile(home + "/.config/gtk-3.0/bookmarks", "", 0600));
  // Real content. The file stays, and with it the folders above it, although those were made after
  // the record.
  ASSERT_FALSE(files::WriteFile(home + "/.config/systemd/user/mine.service", "[Unit]\n", 0600));
  // By now the new folders exist. A record written afresh would list them as found, and the
  // uninstall would then keep them.
  ASSERT_FALSE(NoteHomeAsFound(record)) << "a later start keeps the first record";

  UninstallEnv env = Env();
  env.made_places = MadePlaces;
  // The record lies in the state folder that the worker deletes, so this run also depends on its
  // being read before that happens.
  env.home_as_found = record;
  EXPECT_EQ(Uninstall(env), std::vector<std::string>{});
  std::set<std::string> left = Tree(home);
  // autostart stays though empty, because the record lists it. .local/state is absent: it came
  // with the record itself and is empty once the app's state is deleted. .local/share stays
  // because the Trash inside it now holds the app, while the empty applications folder beside it
  // goes.
  std::set<std::string> want = {".config", ".config/autostart", ".config/systemd", ".config/systemd/user",
                                ".config/systemd/user/mine.service", ".cache", ".cache/thumbnails", ".local",
                                ".local/share", ".local/share/Trash", ".local/share/Trash/files",
                                ".local/share/Trash/files/Velmora.app", ".local/share/Trash/files/Velmora.app/Contents",
                                ".local/share/Trash/files/Velmora.app/Contents/MacOS", ".local/share/Trash/info",
                                ".local/share/Trash/info/Velmora.app.trashinfo"};
  EXPECT_EQ(left, want);

  // Without a record nothing outside the app's own folders is touched.
  ASSERT_FALSE(files::MkdirAll(home + "/.config/gtk-3.0", 0700));
  // gtk-3.0 is empty and was made after the first start, so with the record it would go. With
  // nullopt nobody can tell whose it is, and nothing is removed.
  EXPECT_TRUE(RemoveMadePlaces(MadePlaces(), std::nullopt).empty());
  EXPECT_TRUE(files::IsDir(home + "/.config/gtk-3.0"));
}

// Calls MoveToTrash directly, with three sources of the same base name in different folders, then
// with names taken by a record alone, and ends with moves that fail.
TEST_F(UninstallTest, TrashNameClash) {
  std::string trash = tmp_ / "home/.local/share/Trash";
  const SysTime now = *ParseRFC3339("2026-03-05T14:07:09Z");
  ASSERT_FALSE(files::MkdirAll(tmp_ / "a/Velmora.app", 0755));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "b/Velmora.app", 0755));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "c/Velmora.app", 0755));
  auto first = MoveToTrash(tmp_ / "a/Velmora.app", trash, now);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, trash + "/files/Velmora.app");
  // The trailing slash has to be dropped before the base name is taken, or the clash with the
  // first bundle would not be seen.
  auto second = MoveToTrash(tmp_ / "b/Velmora.app/", trash, now);
  ASSERT_TRUE(second) << second.error().message();
  // 1772719629 is 2026-03-05T14:07:09Z in Unix seconds, the `now` passed in. The record below gets
  // the same suffix, so the pair still matches by name.
  EXPECT_EQ(*second, trash + "/files/Velmora.app 1772719629");
  EXPECT_TRUE(files::Exists(trash + "/info/Velmora.app 1772719629.trashinfo"));
  // Only a record left by someone else also counts as taken.
  ASSERT_FALSE(files::WriteFile(trash + "/info/Other.app.trashinfo", "x", 0600));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "d/Other.app", 0755));
  auto other = MoveToTrash(tmp_ / "d/Other.app", trash, now);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, trash + "/files/Other.app 1772719629");

  // A failed move leaves the path where it was and no record behind.
  auto missing = MoveToTrash(tmp_ / "gone/Velmora 2.app", trash, now);
  ASSERT_FALSE(missing);
  // The source is looked up before the record is opened, so in this case there is nothing to take
  // back.
  EXPECT_FALSE(files::Exists(trash + "/info/Velmora 2.app.trashinfo"));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "e/Velmora.app", 0755));
  ASSERT_FALSE(files::MkdirAll(tmp_ / "e/Velmora.app/Velmora.app", 0755));
  // Into itself: the rename fails after the folders are made; they go again.
  EXPECT_FALSE(MoveToTrash(tmp_ / "e/Velmora.app", tmp_ / "e/Velmora.app/Trash", now));
  // Trash, files and info were made inside the bundle before the rename was refused. The record is
  // unlinked first, then the folders go in reverse order; with the record still there info could
  // not be removed, nor Trash above it.
  EXPECT_FALSE(files::Exists(tmp_ / "e/Velmora.app/Trash"));
  // The slashes stay as they are and the space becomes %20. "é" is two bytes in UTF-8, so it gives
  // two escapes, %C3%A9.
  EXPECT_EQ(TrashInfoPath("/home/ann/My Apps/Vélmora.app"), "/home/ann/My%20Apps/V%C3%A9lmora.app");

  // UserTrash just builds a path from the variable, so /data/x need not exist.
  testutil::ScopedEnv data("XDG_DATA_HOME", "/data/x");
  EXPECT_EQ(UserTrash().value_or(""), "/data/x/Trash");
}

}  // namespace
}  // namespace velmora::app
