/*
 * Tests the platform layer: the domain registry, login item, Finder icons, systemd agents, sidebar
 * bookmarks and the Open With entry. Tests that touch files run in a temporary folder from the
 * fixture, and small shell scripts stand in for gio and systemctl, logging their arguments or
 * failing on demand. An Error converts to true when something failed, so ASSERT_FALSE around a
 * call means that it must succeed. Expected texts are mostly compared whole, so a change of
 * wording or layout in the code has to be repeated here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "provider/platform/agents.h"
#include "provider/platform/testing/fake_registry.h"
#include "provider/platform/finder_icons.h"
#include "provider/platform/settings_pane.h"
#include "provider/platform/login_item.h"
#include "provider/platform/registry.h"
#include "provider/platform/open_entry.h"
#include "provider/platform/sidebar.h"

using namespace velmora;
using namespace velmora::provider::platform;
namespace fs = std::filesystem;

namespace {

// A fresh folder under /tmp, removed at the end.
class PlatformFiles : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running; with an empty root, Path would give
  // relative names and the tests would write into the working folder.
  void SetUp() override {
    ASSERT_FALSE(tmp_.Dir().empty());
    root_ = tmp_.Dir();
  }

  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }
  // The marker "<missing>" keeps an unreadable file distinct from an empty one when a comparison
  // fails.
  std::string Read(const std::string& rel) const {
    auto r = files::ReadFile(Path(rel));
    return r ? *r : "<missing>";
  }
  // An executable shell script at `rel`.
  std::string Script(const std::string& rel, const std::string& body) const {
    std::string path = Path(rel);
    EXPECT_FALSE(testutil::WriteScript(path, body));
    return path;
  }
  // Permission bits only, without the file type. A failed stat gives 0, which matches none of the
  // modes expected below.
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testutil::TempDir tmp_{"velmora-platform-"};
  fs::path root_;
};

// Walks one state through its whole life, each step building on the last. The numbers in a
// DomainRecord are the pending re-imports, then the pending signals.
TEST(RegistryState, DomainRules) {
  RegistryState s;
  ASSERT_FALSE(s.Add("team-files", "Team Files"));
  ASSERT_FALSE(s.Add("b", "B"));
  EXPECT_EQ(s.domains[0], (DomainRecord{"team-files", "Team Files", false, 0, 0})) << "new domains start disabled";

  // The user's choice and the pending requests survive a second add, which renames.
  ASSERT_FALSE(s.SetEnabled("team-files", true));
  // One signal and two re-imports: the unequal counts show that requests add up and that the two
  // fields are not mixed up.
  EXPECT_TRUE(s.Signal("team-files"));
  EXPECT_TRUE(s.Reimport("team-files"));
  EXPECT_TRUE(s.Reimport("team-files"));
  ASSERT_FALSE(s.Add("team-files", "Renamed"));
  ASSERT_EQ(s.domains.size(), 2u);
  EXPECT_EQ(s.domains[0], (DomainRecord{"team-files", "Renamed", true, 2, 1}));

  // Unknown domains: no manager for signal and re-import; remove and enable fail.
  EXPECT_FALSE(s.Signal("nope"));
  EXPECT_FALSE(s.Reimport("nope"));
  EXPECT_EQ(s.Remove("nope").message(), "no such File Provider domain \"nope\"");
  EXPECT_TRUE(Is(s.SetEnabled("nope", true), ErrNotExist));

  // Taking hands out the old counts and clears the stored ones in one step, so a request is not
  // served twice.
  auto taken = s.TakePending("team-files");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->pending_reimports, 2);
  EXPECT_EQ(s.domains[0].pending_reimports, 0);
  EXPECT_EQ(s.domains[0].pending_signals, 0);
  EXPECT_FALSE(s.TakePending("nope"));

  ASSERT_FALSE(s.Remove("team-files"));
  ASSERT_EQ(s.domains.size(), 1u);
  EXPECT_EQ(s.domains[0].id, "b");

  // Encoding and decoding must give back an equal state; by now it holds only the disabled domain
  // "b".
  auto back = RegistryState::Decode(s.Encode());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

// Two Locations never share a folder: a name whose folder is another
// domain's is refused, for a new domain and for a rename alike; the domain
// already there keeps its folder and may take any name of that folder.
TEST(RegistryState, OneFolderPerLocation) {
  RegistryState s;
  ASSERT_FALSE(s.Add("team-files", "Team Files"));
  ASSERT_FALSE(s.Add("photos", "Photos"));
  // A copy to compare with after each refusal, since a refused Add must change nothing, not even
  // the name of an existing domain.
  const RegistryState before = s;
  struct Case {
    // The id and name go to Add; `owner` is the name of the domain that already holds the folder,
    // as the error quotes it.
    std::string id, name, owner;
  } refused[] = {
      {"teamfiles", "TeamFiles", "Team Files"},
      {"other", " Team  Files ", "Team Files"},
      {"photos", "Team Files", "Team Files"},  // a rename onto another's folder
      {"team-files", "Pho tos", "Photos"},
  };
  // Blanks do not count in a folder name, so " Team  Files " lands on the folder of "Team Files",
  // and "Pho tos" on that of "Photos".
  for (const auto& c : refused) {
    Error e = s.Add(c.id, c.name);
    EXPECT_EQ(e.message(), "the name \"" + c.name + "\" is too close to the Location \"" + c.owner +
                               "\": both would show as the same Location")
        << c.id;
    EXPECT_EQ(s, before) << c.id;
  }
  EXPECT_EQ(FolderName("Team Files"), "Velmora-TeamFiles");
  ASSERT_FALSE(s.Add("team-files", "TeamFiles")) << "its own folder under another name";
  ASSERT_FALSE(s.Add("team-docs", "Team files")) << "another folder: names differ in case";
  // The two original domains plus "team-docs"; the rename in between added none.
  EXPECT_EQ(s.domains.size(), 3u);
}

TEST(RegistryState, IdentifiersMustBeOneFileName) {
  // Each identifier with its exact error. Control characters appear escaped in the message, and
  // the NUL case needs an explicit length of 3, or the string would end after "a".
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid domain identifier \"\": empty"},
      {".", "invalid domain identifier \".\": not a file name"},
      {"..", "invalid domain identifier \"..\": not a file name"},
      {"a/b", "invalid domain identifier \"a/b\": contains \"/\""},
      {std::string("a\0b", 3), "invalid domain identifier \"a\\x00b\": contains NUL"},
      {"a\tb", "invalid domain identifier \"a\\tb\": contains a tab or line break"},
      {"a\nb", "invalid domain identifier \"a\\nb\": contains a tab or line break"},
  };
  // One state serves every row, so the check for emptiness after the loop covers all the refusals
  // together.
  RegistryState s;
  for (const auto& [id, text] : bad) {
    Error e = s.Add(id, "X");
    EXPECT_EQ(e.message(), text);
    EXPECT_TRUE(Is(e, ErrInvalid)) << text;
  }
  EXPECT_TRUE(s.domains.empty());
  EXPECT_FALSE(s.Add("...", "dots are fine")) << "only . and .. are special";
}

TEST_F(PlatformFiles, FileRegistryPersistsWithPrivateModes) {
  std::string path = Path("state/velmora/file-provider.json");
  {
    // This registry lives only inside the block, so what the second one lists below must have come
    // from the file.
    FileDomainRegistry r(path);
    ASSERT_FALSE(r.Add("a", "A"));
    ASSERT_FALSE(r.Add("b", "B"));
    ASSERT_FALSE(r.SetEnabled("b", true));
    ASSERT_FALSE(r.SetExtensionEnabled(true));
    // The outer result tells whether the registry could be used, the bool inside it whether the
    // domain is known.
    ASSERT_TRUE(*r.Reimport("a"));
  }
  FileDomainRegistry again(path);
  auto list = again.List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The re-import requested before the reopening is still pending, so the counts are stored along
  // with the names.
  EXPECT_EQ((*list)[0], (DomainRecord{"a", "A", false, 1, 0}));
  EXPECT_EQ((*list)[1], (DomainRecord{"b", "B", true, 0, 0}));
  EXPECT_TRUE(*again.ExtensionEnabled());
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(Path("state/velmora")), 0700u);
  // Only the file and its lock: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("state/velmora")), fs::directory_iterator()), 2);

  // A missing registry is empty; a broken one is an error and stays as it is.
  EXPECT_TRUE(FileDomainRegistry(Path("other.json")).List()->empty());
  // Overwrites the good registry with text that does not parse. The Add after it must fail without
  // replacing the file, or the user's domains would be lost for good.
  ASSERT_FALSE(files::WriteFile(path, "{broken", 0600));
  Error e = again.Add("c", "C");
  // Only the start of the message is fixed; the cause after the path is left open.
  EXPECT_NE(e.message().find("File Provider registry " + path + ": "), std::string::npos) << e.message();
  EXPECT_EQ(Read("state/velmora/file-provider.json"), "{broken");
}

// Four threads and a second process add domains to one file at once. A read and write without a
// common lock would let one writer overwrite another's domain, and the final count would fall
// short.
TEST_F(PlatformFiles, FileRegistryLosesNoConcurrentChange) {
  std::string path = Path("reg.json");
  // Names must differ in their folders too, where blanks do not count. With a thread 11, "D 11 0"
  // and "D 1 10" would collide and be refused, so keep the thread numbers to one digit.
  constexpr int kThreads = 4, kEach = 15;
  // Another process too: the lock is the file's, not the program's.
  pid_t child = ::fork();
  if (child == 0) {
    FileDomainRegistry r(path);
    int bad = 0;
    // The child counts its failures and returns them as its exit status, because a failed
    // expectation in it would not reach the parent's test result. At most 15, the count fits an
    // exit status.
    for (int i = 0; i < kEach; i++) bad += r.Add(fmt::format("p-{}", i), fmt::format("P {}", i)) ? 1 : 0;
    ::_exit(bad);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      // Each thread opens its own registry, so a mutex inside one object would not be enough to
      // pass.
      FileDomainRegistry r(path);
      for (int i = 0; i < kEach; i++) EXPECT_FALSE(r.Add(fmt::format("d{}-{}", t, i), fmt::format("D {} {}", t, i)));
    });
  for (auto& th : threads) th.join();
  int status = 0;
  // The child must have ended before the domains are counted, or some of its additions could still
  // be on the way.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 4 * 15 from the threads and 15 from the child make 75.
  EXPECT_EQ(FileDomainRegistry(path).List()->size(), size_t(kThreads * kEach + kEach));
}

TEST(DesktopEntry, ExecArgumentQuoting) {
  // Two layers of escaping add up. Inside the quotes one backslash becomes two, and the string
  // escaping doubles these to four; a double quote becomes two backslashes and the quote. A line
  // break passes the first layer unchanged and is written as \n by the second. A percent sign is
  // doubled but needs no quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/velmora/velmora", "/opt/velmora/velmora"},
      {"/opt/My Apps/velmora", "\"/opt/My Apps/velmora\""},
      {"/opt/100%/velmora", "/opt/100%%/velmora"},
      {"/opt/a\"b$c`d/v", "\"/opt/a\\\\\"b\\\\$c\\\\`d/v\""},
      {"/opt/back\\slash/v", "\"/opt/back\\\\\\\\slash/v\""},
      {"/opt/new\nline/v", "\"/opt/new\\nline/v\""},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(DesktopExecArg(arg), want) << arg;
}

TEST_F(PlatformFiles, AutostartLoginItem) {
  // The blank in the folder name makes the Exec line need quotes, which the text comparison below
  // relies on.
  std::string app = Path("My Apps/velmora");
  std::string entry = Path("config/autostart/one.quorvel.velmora.desktop");
  // An explicit entry path keeps the test away from the real autostart folder.
  AutostartLoginItem item(app, entry);

  // No main program beside the tool: not found, and it cannot be registered.
  EXPECT_EQ(item.Status(), LoginStatus::kNotFound);
  EXPECT_EQ(item.Register().message(), "login item: no main program at " + app);
  EXPECT_FALSE(fs::exists(entry));

  // Once the program exists, the status moves from not found to not registered, though nothing has
  // been written yet.
  Script("My Apps/velmora", "exit 0\n");
  EXPECT_EQ(item.Status(), LoginStatus::kNotRegistered);
  ASSERT_FALSE(item.Register());
  EXPECT_EQ(item.Status(), LoginStatus::kEnabled);
  EXPECT_EQ(Read("config/autostart/one.quorvel.velmora.desktop"),
            "[Desktop Entry]\nType=Application\nName=Velmora\nComment=Cloud folders as local drives\n"
            "Exec=\"" + app + "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(Mode(entry), 0600u);

  // An entry that the user switched off, or one for another program, is not ours being on.
  ASSERT_FALSE(files::WriteFile(entry, AutostartLoginItem::EntryText(app) + "Hidden=true\n", 0644));
  EXPECT_EQ(item.Status(), LoginStatus::kNotRegistered);
  // Here nothing is switched off, but the entry starts another program, so its mere existence must
  // not count.
  ASSERT_FALSE(files::WriteFile(entry, AutostartLoginItem::EntryText("/elsewhere/velmora"), 0644));
  EXPECT_EQ(item.Status(), LoginStatus::kNotRegistered);

  // Registering replaces the foreign entry. After unregistering the program is still there, hence
  // not registered instead of not found.
  ASSERT_FALSE(item.Register());
  ASSERT_FALSE(item.Unregister());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(item.Status(), LoginStatus::kNotRegistered);
  EXPECT_FALSE(item.Unregister()) << "switching off what is off is no error";
}

TEST_F(PlatformFiles, FinderIconsThroughGio) {
  // Images are recognised by their first bytes.
  ASSERT_FALSE(files::WriteFile(Path("icon.png"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 0644));
  // Only the first three bytes decide for a JPEG; the rest need not be a real image.
  ASSERT_FALSE(files::WriteFile(Path("icon.jpg"), "\xff\xd8\xff\xe0rest", 0644));
  ASSERT_FALSE(files::WriteFile(Path("notes.txt"), "hello", 0644));
  // The name promises a PNG, but the read returns no bytes, so the file is refused.
  ASSERT_FALSE(files::WriteFile(Path("empty.png"), "", 0644));
  // The program path does not exist, which loading must not mind: it only reads the file and never
  // runs gio.
  GioFinderIcons none(Path("no-such-gio"));
  EXPECT_TRUE(none.LoadImage(Path("icon.png")));
  EXPECT_TRUE(none.LoadImage(Path("icon.jpg")));
  EXPECT_FALSE(none.LoadImage(Path("notes.txt")));
  EXPECT_FALSE(none.LoadImage(Path("empty.png")));
  EXPECT_FALSE(none.LoadImage(Path("missing.png")));

  // Without gio the icon is refused, never reported as set.
  EXPECT_FALSE(none.SetIcon(Path("notes.txt"), Path("icon.png")));

  // gio gets the target and the image's file URI as separate arguments.
  std::string log = Path("gio.log");
  // The script writes each argument on its own line, so the log shows where one argument ends and
  // the next begins, even with blanks in them.
  GioFinderIcons ok(Script("bin/gio", "for a in \"$@\"; do echo \"$a\" >> '" + log + "'; done\n"));
  // The blank, "#" and "%" are the point of these names: in the URI they must become %20, %23 and
  // %25, or the part after "#" would be read as a fragment.
  fs::create_directories(Path("a dir#1"));
  ASSERT_FALSE(files::WriteFile(Path("a dir#1/p%.png"), std::string("\x89PNG\r\n\x1a\n", 8), 0644));
  EXPECT_TRUE(ok.SetIcon(Path("-target"), Path("a dir#1/p%.png")));
  EXPECT_EQ(Read("gio.log"), "set\n" + Path("-target") + "\nmetadata::custom-icon\nfile://" + root_.string() +
                                 "/a%20dir%231/p%25.png\n");

  // A gio that runs but exits with 1 must give false as well, not just a missing one.
  GioFinderIcons refusing(Script("bin/gio-fails", "echo 'gio: Setting attribute not supported' >&2; exit 1\n"));
  EXPECT_FALSE(refusing.SetIcon(Path("notes.txt"), Path("icon.png")));
}

TEST(SettingsPane, NoneOnThisSystem) {
  NoSettingsPane pane;
  EXPECT_EQ(pane.OpenExtensionSettings().message(),
            "File Provider extension settings: no such settings pane on this system");
}

TEST(SystemdUnit, ArgumentQuoting) {
  // systemd expands both "%" and "$" in a command line, so each is doubled, without needing
  // quotes. Unlike the desktop entry there is one layer of escaping: a backslash becomes two, not
  // four. An empty argument needs its quotes, or it would vanish from the command.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/velmora", "/usr/bin/velmora"},
      {"tray", "tray"},
      {"/opt/My Apps/velmora", "\"/opt/My Apps/velmora\""},
      {"/opt/100%/$HOME/v", "/opt/100%%/$$HOME/v"},
      {"/opt/q\"b\\s/v", "\"/opt/q\\\"b\\\\s/v\""},
      {"/opt/new\nline", "\"/opt/new\\nline\""},
      {"", "\"\""},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(SystemdArg(arg), want) << arg;
}

// systemd itself reads the unit of an app installed under awkward folder
// names, and finds the program.
TEST_F(PlatformFiles, SystemdTakesTheUnitOfAnyInstallFolder) {
  // Machines without systemd skip the test instead of failing it.
  auto analyze = process::LookPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "no systemd-analyze here";
  // Each folder name carries a character that needs care in a unit: an apostrophe, double quotes,
  // a backslash, then a percent and a dollar sign.
  for (const std::string dir : {"Ann's Apps", "My \"Apps\"", "back\\slash", "100% $HOME"}) {
    std::string exe = Path(dir + "/Velmora.app/Contents/MacOS/velmora");
    // The program must really exist and be executable, because systemd-analyze verify checks the
    // command it finds in the unit.
    ASSERT_FALSE(testutil::WriteScript(exe, "exit 0\n"));
    std::string unit = Path("check/velmora-check.service");
    std::string text = SystemdAgents::UnitText("one.quorvel.velmora", {exe, "tray"});
    ASSERT_FALSE(files::MkdirAll(files::Dir(unit), 0700));
    ASSERT_FALSE(files::WriteFile(unit, text, 0600));
    process::Output verified;
    process::Options o;
    // Keeps the error output apart, so that a failure can print systemd's own complaint beside the
    // unit text.
    o.split_stderr = true;
    EXPECT_FALSE(process::Run(Context::Background(), {*analyze, "verify", unit}, &verified, o))
        << dir << ":\n" << text << verified.err;
  }
}

TEST_F(PlatformFiles, SystemdAgents) {
  std::string log = Path("systemctl.log");
  std::string units = Path("units");
  // Logs one line for each call, with the arguments joined by blanks. The log is never cleared, so
  // later expectations repeat the earlier lines.
  SystemdAgents ok(Script("bin/systemctl", "echo \"$@\" >> '" + log + "'\n"), units);
  auto ctx = Context::Background();
  ASSERT_FALSE(ok.Enable(ctx, "one.quorvel.velmora", {"/opt/My Apps/velmora", "tray"}));
  // The order matters: the user manager has to reload before it can enable a unit that was just
  // written.
  EXPECT_EQ(Read("systemctl.log"), "--user daemon-reload\n--user enable one.quorvel.velmora.service\n");
  EXPECT_EQ(Read("units/one.quorvel.velmora.service"),
            "[Unit]\nDescription=Velmora background agent (one.quorvel.velmora)\n"
            "PartOf=graphical-session.target\nAfter=graphical-session.target\n\n[Service]\n"
            "ExecStart=\"/opt/My Apps/velmora\" tray\nRestart=on-failure\nRestartSec=10\n\n"
            "[Install]\nWantedBy=graphical-session.target\n");
  EXPECT_EQ(Mode(units + "/one.quorvel.velmora.service"), 0600u);
  EXPECT_TRUE(ok.Installed("one.quorvel.velmora"));

  ASSERT_FALSE(ok.Bootout(ctx, "one.quorvel.velmora"));
  EXPECT_FALSE(fs::exists(units + "/one.quorvel.velmora.service"));
  EXPECT_FALSE(ok.Installed("one.quorvel.velmora"));
  // The last two lines are new: the agent is stopped and disabled, then the manager reloads to
  // forget the unit.
  EXPECT_EQ(Read("systemctl.log"),
            "--user daemon-reload\n--user enable one.quorvel.velmora.service\n"
            "--user disable --now one.quorvel.velmora.service\n--user daemon-reload\n");
  EXPECT_FALSE(ok.Bootout(ctx, "one.quorvel.velmora")) << "a missing agent is no error";
  // A program path with an apostrophe is started through sh, which gets the path as $0 and the
  // remaining arguments as $@. The dollar signs are doubled so that systemd passes them on, and
  // exec lets the program take the shell's place as the service's process.
  EXPECT_NE(SystemdAgents::UnitText("l", {"/opt/Ann's Apps/velmora", "tray"})
                .find("\nExecStart=/bin/sh -c \"exec \\\"$$0\\\" \\\"$$@\\\"\" \"/opt/Ann's Apps/velmora\" tray\n"),
            std::string::npos);

  // Without a user manager there is no agent: said so, and no unit left behind.
  SystemdAgents nobus(Script("bin/systemctl-nobus", "echo 'Failed to connect to bus: No medium found' >&2; exit 1\n"),
                      units);
  // The first systemctl call already fails, so enabling stops there, and the message carries both
  // the exit status and what systemctl printed.
  EXPECT_EQ(nobus.Enable(ctx, "one.quorvel.velmora", {"/v", "tray"}).message(),
            "the background agent is not available on this system: systemctl --user daemon-reload: exit status 1: "
            "Failed to connect to bus: No medium found");
  EXPECT_FALSE(fs::exists(units + "/one.quorvel.velmora.service"));

  SystemdAgents none(Path("bin/no-systemctl"), units);
  // rfind from position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(none.Enable(ctx, "x", {"/v"}).message().rfind("the background agent is not available on this system: ", 0),
            0u);
}

}  // namespace

namespace {

TEST_F(PlatformFiles, SidebarBookmarksComeAndGoLeavingTheUsersOwn) {
  const std::string gtk = Path("config/gtk-3.0/bookmarks"), kde = Path("data/user-places.xbel");
  // Kept to compare byte for byte at the end: adding and removing must restore the user's file
  // exactly, down to blanks and line breaks.
  const std::string kde_before =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel xmlns:bookmark=\"http://www.freedesktop.org/standards/"
      "desktop-bookmarks\">\n <bookmark href=\"file:///home/ann\">\n  <title>Home</title>\n </bookmark>\n</xbel>\n";
  ASSERT_FALSE(files::MkdirAll(Path("data"), 0700));
  // Written beforehand, since the sidebar edits KDE's file only where there is one.
  ASSERT_FALSE(files::WriteFile(kde, kde_before, 0600));
  FileSidebar sidebar(gtk, kde);

  // No GTK file yet: made, private.
  ASSERT_FALSE(sidebar.Add("/home/ann/Mounts/Team Files", "Team Files"));
  // A line is the URI, a blank and the label. Blanks in the path are escaped because the first one
  // ends the URI.
  EXPECT_EQ(Read("config/gtk-3.0/bookmarks"), "file:///home/ann/Mounts/Team%20Files Team Files\n");
  EXPECT_EQ(Mode(gtk), 0600u);
  // The user's own lines stay; adding again relabels instead of doubling;
  // a label cannot break the line.
  ASSERT_FALSE(files::WriteFile(gtk, "file:///home/ann/Music Music\n" + Read("config/gtk-3.0/bookmarks"), 0600));
  // The line break in the label becomes a blank; written as it is, it would start a second, broken
  // bookmark.
  ASSERT_FALSE(sidebar.Add("/home/ann/Mounts/Team Files", "Team\nFiles"));
  // The label goes unchanged into the GTK file but needs its "&", "<" and ">" escaped in KDE's
  // XML.
  ASSERT_FALSE(sidebar.Add("/home/ann/Library/CloudStorage/Velmora-Board", "Board & <Co>"));
  EXPECT_EQ(Read("config/gtk-3.0/bookmarks"),
            "file:///home/ann/Music Music\nfile:///home/ann/Mounts/Team%20Files Team Files\n"
            "file:///home/ann/Library/CloudStorage/Velmora-Board Board & <Co>\n");
  std::string places = Read("data/user-places.xbel");
  EXPECT_NE(places.find("<bookmark href=\"file:///home/ann/Mounts/Team%20Files\">\n  <title>Team Files</title>"),
            std::string::npos)
      << places;
  EXPECT_NE(places.find("<title>Board &amp; &lt;Co&gt;</title>"), std::string::npos) << places;
  // The first and the last match are the same place, so the drive stands there once although it
  // was added twice.
  EXPECT_EQ(places.find("Team%20Files"), places.rfind("Team%20Files")) << "one entry a drive";

  ASSERT_FALSE(sidebar.Remove("/home/ann/Mounts/Team Files"));
  ASSERT_FALSE(sidebar.Remove("/home/ann/Library/CloudStorage/Velmora-Board"));
  // Removing a drive that was never added succeeds and changes nothing.
  ASSERT_FALSE(sidebar.Remove("/home/ann/Mounts/Gone"));
  EXPECT_EQ(Read("config/gtk-3.0/bookmarks"), "file:///home/ann/Music Music\n");
  EXPECT_EQ(Read("data/user-places.xbel"), kde_before);

  // Without KDE's file nothing of KDE's is made.
  FileSidebar gtk_only(gtk, Path("nokde/user-places.xbel"));
  // A missing KDE file is no error; the bookmark still goes to the GTK file.
  ASSERT_FALSE(gtk_only.Add("/m/D", "D"));
  EXPECT_FALSE(fs::exists(Path("nokde")));
}

TEST_F(PlatformFiles, OpenLiveInOfficeEntry) {
  // Must come before the first call, because the entry's path is looked up from this variable each
  // time; otherwise the test would write into the real data folder.
  testutil::ScopedEnv data("XDG_DATA_HOME", Path("data"));
  // Nothing is created at this path: installing the entry does not check that the program exists.
  const std::string app = Path("Ann's Apps/Velmora.app/Contents/MacOS/velmora");
  EXPECT_EQ(OpenEntryPath().value_or(""), Path("data/applications/one.quorvel.velmora.open.desktop"));
  ASSERT_FALSE(InstallOpenEntry(app));
  std::string text = Read("data/applications/one.quorvel.velmora.open.desktop");
  EXPECT_EQ(text, OpenEntryText(app));
  EXPECT_NE(text.find("\nName=Open live in Office\n"), std::string::npos);
  // The %f stands outside the quoted program. Passed through DesktopExecArg it would become %%f,
  // and no file would be handed over.
  EXPECT_NE(text.find("\nExec=" + DesktopExecArg(app) + " open %f\n"), std::string::npos) << text;
  EXPECT_NE(text.find("application/vnd.openxmlformats-officedocument.wordprocessingml.document;"), std::string::npos);
  EXPECT_EQ(Mode(Path("data/applications/one.quorvel.velmora.open.desktop")), 0600u);
  ASSERT_FALSE(RemoveOpenEntry());
  EXPECT_FALSE(fs::exists(Path("data/applications/one.quorvel.velmora.open.desktop")));
  EXPECT_FALSE(RemoveOpenEntry()) << "a missing entry is no error";
}

}  // namespace
