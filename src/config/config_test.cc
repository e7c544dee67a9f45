/*
 * Tests the settings file from its bytes up to the rules read off a Config. The fixture points the
 * home and configuration folders at a temporary folder, so Path, Load, Save, Update and LogDir run
 * on real files there. Tests write a file by hand or save one, then compare the exact bytes, the
 * mode and the folder's contents. One test forks processes that save and read at the same time.
 * The last test needs no files and checks the small lookups and defaults in memory.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/testing/temp_dir.h"

using namespace velmora;
using namespace velmora::config;
namespace fs = std::filesystem;

namespace {

// Points the configuration folder and the home folder at a fresh temporary folder.
class ConfigFiles : public ::testing::Test {
 protected:
  // Sets the environment before the path is reset, so that the default path is worked out from
  // this test's folders. Setting both variables again for each test also undoes a test that unset
  // one.
  void SetUp() override {
    root_ = tmp_.Dir();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "xdg");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", Xdg().c_str(), 1);
    SetPath("");
  }
  // A path set by a test would otherwise stay in force for later tests in the same process.
  void TearDown() override { SetPath(""); }
  fs::path Xdg() const { return root_ / "xdg"; }
  fs::path File() const { return Xdg() / "Velmora" / "config.json"; }
  // Makes the parent folders too, so a test can plant a file anywhere below the root. An Error is
  // true when something failed, hence ASSERT_FALSE. A failed assertion here leaves only this
  // helper: the test is marked failed but runs on.
  static void Write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    ASSERT_FALSE(files::WriteFile(p.string(), data, 0644));
  }
  // A file that can't be read gives a text that no settings file holds, so a comparison fails with
  // a readable message.
  static std::string Read(const fs::path& p) { return files::ReadFile(p.string()).value_or("<missing>"); }
  // Gives the permission bits without the file type, or 0 when the path can't be examined.
  static mode_t Mode(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testutil::TempDir tmp_{"velmora-config-"};
  fs::path root_;
};

// Every field filled, escapes that the file must carry, in the file's field order.
constexpr std::string_view kFull = R"({
  "accounts": [
    {
      "id": "a1",
      "name": "Ann \u003cWork\u003e",
      "email": "ann@example.com",
      "remote": "tsy-a1",
      "kind": "s3",
      "detail": "AWS \u0026 co",
      "root": "bucket"
    },
    {
      "id": "a2",
      "name": "",
      "remote": "tsy-a2"
    }
  ],
  "profiles": [
    {
      "label": "Team Files",
      "backend": "graph",
      "account": "a1",
      "remote": "r",
      "drive_id": "b!xyz",
      "source": "Contoso › Documents",
      "path": "Shared/2024 \"Q1\"",
      "icon": "cloud",
      "colour": "Teams purple",
      "icon_file": "/tmp/i.png",
      "mount_dir": "/mnt/x",
      "read_only": true,
      "auto_mount": true,
      "manual_remount": true
    },
    {
      "label": "Plain",
      "backend": "demo",
      "icon": "",
      "colour": "",
      "read_only": false,
      "auto_mount": false
    }
  ],
  "integration": "provider",
  "login_item_app": "/opt/Velmora",
  "hide_finder_icons": true,
  "hide_explorer_entries": true,
  "no_auto_update": true,
  "google_client_id": "id\ttab",
  "google_client_secret": "s"
})";

}  // namespace

// Saving what was loaded must give back the same bytes, which checks field order, indent and
// escapes together. The second account and the drive "Plain" leave optional fields empty, so the
// test also shows which keys are dropped and which stay as "" or false.
TEST_F(ConfigFiles, RoundTripIsByteExact) {
  Write(File(), kFull);
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->accounts.size(), 2u);
  EXPECT_EQ(c->accounts[0].name, "Ann <Work>");
  EXPECT_EQ(c->accounts[0].detail, "AWS & co");
  ASSERT_EQ(c->profiles.size(), 2u);
  EXPECT_EQ(c->profiles[0].path, "Shared/2024 \"Q1\"");
  EXPECT_EQ(c->profiles[0].source, "Contoso › Documents");
  EXPECT_TRUE(c->profiles[0].manual_remount);
  EXPECT_EQ(c->google_client_id, "id\ttab");
  ASSERT_FALSE(c->Save());
  EXPECT_EQ(Read(File()), kFull);

  // Built in code, the same settings give the same bytes.
  Config built = *c;
  built.profiles_null = true;  // irrelevant while the list holds drives
  EXPECT_EQ(Encode(built), kFull);
}

// A list that was never filled and one that was emptied must stay apart in the file. The last case
// also shows that keys read in another case are written back in the file's own spelling.
TEST_F(ConfigFiles, ProfilesNullUntilFilled) {
  Config empty;
  EXPECT_EQ(Encode(empty), "{\n  \"profiles\": null\n}");

  struct Case {
    std::string file;
    std::string saved;
  } cases[] = {
      {"{}", "{\n  \"profiles\": null\n}"},
      {R"({"profiles": null})", "{\n  \"profiles\": null\n}"},
      {R"({"profiles": []})", "{\n  \"profiles\": []\n}"},
      {R"({"PROFILES": [], "Integration": "nfs"})", "{\n  \"profiles\": [],\n  \"integration\": \"nfs\"\n}"},
  };
  for (const auto& tc : cases) {
    auto c = Decode(tc.file);
    ASSERT_TRUE(c) << tc.file;
    EXPECT_EQ(Encode(*c), tc.saved) << tc.file;
  }

  Config c;
  // SetFirst clears profiles_null and clear() leaves the flag alone, so the empty list is written
  // as [].
  c.SetFirst(Default());
  c.profiles.clear();  // filled, then emptied: written as a list
  EXPECT_EQ(Encode(c), "{\n  \"profiles\": []\n}");
}

TEST_F(ConfigFiles, DecodeIgnoresCaseAndUnknownKeys) {
  auto c = Decode(R"({"Accounts":[{"ID":"x","Remote":"r","extra":1}, null],
                      "profiles":[{"LABEL":"L","Read_Only":true,"auto_mount":null}],
                      "unknown":{"deep":[1,2]}, "NO_AUTO_UPDATE": true})");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->accounts.size(), 2u);
  EXPECT_EQ(c->accounts[0].id, "x");
  EXPECT_EQ(c->accounts[0].remote, "r");
  // The null element keeps its place as an empty account.
  EXPECT_EQ(c->accounts[1], Account{});
  ASSERT_EQ(c->profiles.size(), 1u);
  EXPECT_EQ(c->profiles[0].label, "L");
  EXPECT_TRUE(c->profiles[0].read_only);
  EXPECT_FALSE(c->profiles[0].auto_mount);
  EXPECT_FALSE(c->AutoUpdateOn());
  EXPECT_TRUE(Decode("null"));
}

// Each text must fail to load with an error that starts with the file's path, and a later save
// must not replace it. The empty text is the exception: loading it fails, yet saving over it
// works.
TEST_F(ConfigFiles, BrokenFileFailsAndIsNeverOverwritten) {
  const std::string broken[] = {
      "{\"profiles\": [",                           // cut short
      "",                                           // empty
      R"({"profiles": [{"label": 5}]})",             // wrong type inside a drive
      R"({"accounts": {"id": "a"}})",                // object where a list belongs
      R"({"hide_finder_icons": "yes"})",             // text where a switch belongs
      R"({"profiles": ["Team Files"]})",             // a drive that is not a record
      R"([1, 2])",                                   // not a record at all
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    Write(File(), text);
    auto c = Load();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with(File().string() + ": ")) << c.error().message();
    // Saving over an empty file succeeds, so this case leaves the loop here and is checked after
    // it.
    if (text.empty()) continue;
    // A caller that saves other settings anyway does not destroy the file.
    Config other;
    other.SetFirst(Default());
    // Save goes through Update, which reads the file before writing; that read is what fails here,
    // although `other` itself is valid.
    Error e = other.Save();
    EXPECT_TRUE(e);
    EXPECT_NE(e.message().find("does not decode"), std::string::npos) << e.message();
    EXPECT_EQ(Read(File()), text);
  }
  // An empty file (left by a crash of an older release) holds nothing to keep.
  Write(File(), "");
  EXPECT_FALSE(Config{}.Save());
  EXPECT_EQ(Read(File()), "{\n  \"profiles\": null\n}");

  auto wrong = Decode(R"({"profiles": [{"label": 5}]})");
  ASSERT_FALSE(wrong);
  // Decode knows no file, so its message lacks the path that Load puts in front.
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal number into field label of type string");
}

TEST_F(ConfigFiles, NewFileIs0600AndExistingKeepsItsMode) {
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, Config{});
  EXPECT_FALSE(fs::exists(Xdg() / "Velmora"));  // loading creates nothing

  ::umask(022);
  // With umask 022, a file created as 0666 would end up 0644 and a folder created as 0777 would
  // end up 0755, so the two checks below notice a save that relies on default modes.
  ASSERT_FALSE(c->Save());
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(File().parent_path()), 0700u) << "the settings' folder is the user's alone";
  EXPECT_EQ(Read(File()), "{\n  \"profiles\": null\n}");

  // 0640 differs from the 0600 of a new file, so a save that replaced the file without carrying
  // its mode over would show.
  fs::permissions(File(), fs::perms(0640));
  c->integration = "nfs";
  ASSERT_FALSE(c->Save());
  EXPECT_EQ(Mode(File()), 0640u);
  EXPECT_EQ(Load()->integration, "nfs");
  // Counts every entry in the folder: the settings file alone gives 1, and anything left beside it
  // gives more.
  EXPECT_EQ(std::distance(fs::directory_iterator(File().parent_path()), {}), 1);  // no temporary left behind
}

// Replacing the file at the link's own path would turn the link into a plain file and leave the
// target stale. The new content must therefore land in the target, with the link still in place.
TEST_F(ConfigFiles, SaveThroughSymlinkKeepsTheLink) {
  fs::path real = root_ / "dotfiles" / "velmora.json";
  Write(real, R"({"profiles": []})");
  fs::create_directories(File().parent_path());
  fs::create_symlink(real, File());
  Config c = *Load();
  c.integration = "provider";
  ASSERT_FALSE(c.Save());
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(Read(real), "{\n  \"profiles\": [],\n  \"integration\": \"provider\"\n}");
}

TEST_F(ConfigFiles, LegacyFolderMovesOnce) {
  const std::string legacy_text = R"({"profiles":[{"label":"Old","backend":"demo"}]})";

  // Only the legacy folder: the first Path moves it, Load reads what it held.
  Write(Xdg() / "Tessaly" / "config.json", legacy_text);
  auto p = Path();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, File().string());
  EXPECT_FALSE(fs::exists(Xdg() / "Tessaly"));
  EXPECT_EQ(Load()->First().label, "Old");

  // Both folders: neither moves.
  Write(Xdg() / "Tessaly" / "config.json", "{}");
  // The settings file from the first half still exists, so this call finds both folders and must
  // leave each with its own content.
  ASSERT_TRUE(Path());
  EXPECT_TRUE(fs::exists(Xdg() / "Tessaly" / "config.json"));
  EXPECT_EQ(Read(File()), legacy_text);
}

TEST_F(ConfigFiles, NoFoldersAndSetPath) {
  auto p = Path();
  ASSERT_TRUE(p);
  // Asking for the path alone creates neither folder.
  EXPECT_FALSE(fs::exists(Xdg() / "Velmora"));
  EXPECT_FALSE(fs::exists(Xdg() / "Tessaly"));

  // XDG_CONFIG_HOME unset: ~/.config.
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*Path(), (root_ / "home" / ".config" / "Velmora" / "config.json").string());

  fs::path custom = root_ / "elsewhere" / "settings.json";
  SetPath(custom.string());
  EXPECT_EQ(*Path(), custom.string());
  Config c;
  c.no_auto_update = true;
  // The folder "elsewhere" does not exist yet, so this save also has to create the parent of a
  // custom path.
  ASSERT_FALSE(c.Save());
  EXPECT_TRUE(Load()->no_auto_update);
  EXPECT_TRUE(fs::exists(custom));
}

// Three processes each add their own accounts, one save at a time, while a
// fourth reads the file over and over: every account survives, and no read
// ever finds the file empty or half written.
TEST_F(ConfigFiles, ConcurrentSavesLoseNothing) {
  constexpr int kWriters = 3, kEach = 60, kReads = 100;
  Config first;
  // Marks the file for the reading process. A missing file loads without an error as empty
  // settings, where this switch is false, so checking it also catches a moment in which the file
  // is gone.
  first.no_auto_update = true;
  ASSERT_FALSE(first.Save());

  std::vector<pid_t> kids;
  // Starts kWriters + 1 children: 0 to 2 write and number 3 reads. The parent only collects their
  // ids; each child leaves through _exit, so it never goes on to the rest of the test.
  for (int w = 0; w <= kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid > 0) {
      kids.push_back(pid);
      continue;
    }
    int failed = 0;
    if (w == kWriters) {
      for (int i = 0; i < kReads; ++i)
        if (auto c = Load(); !c || !c->no_auto_update) failed = 1;
    } else {
      for (int i = 0; i < kEach && !failed; ++i) {
        auto saved = Update([&](Config& c) {
          // The id joins writer and round, as in "p2-59", so no two saves add the same one.
          c.accounts.push_back(Account{.id = fmt::format("p{}-{}", w, i), .remote = "tsy-x"});
          return Error{};
        });
        // The exit code tells the failures apart: 1 for a bad read, 2 for a failed save.
        if (!saved) failed = 2;
      }
    }
    ::_exit(failed);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so WIFEXITED is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
  }

  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->no_auto_update);
  std::set<std::string> ids;
  for (const Account& a : c->accounts) ids.insert(a.id);
  // 3 writers with 60 accounts each make 180. The list's length shows a lost account, and the
  // set's size shows a repeated one that could hide a loss.
  EXPECT_EQ(c->accounts.size(), size_t{kWriters * kEach});
  EXPECT_EQ(ids.size(), size_t{kWriters * kEach});
  EXPECT_EQ(std::distance(fs::directory_iterator(File().parent_path()), {}), 1);  // no temporary left behind
}

TEST_F(ConfigFiles, UpdateAppliesTheChangeToWhatIsOnDisk) {
  // The first save makes the file whole at once.
  auto saved = Update([](Config& c) {
    // With no file yet, the change is handed empty settings.
    EXPECT_EQ(c, Config{});
    c.integration = "nfs";
    return Error{};
  });
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(saved->integration, "nfs");

  // Another process's change, made after this one loaded, is kept.
  Config stale = *Load();
  // Stands in for another process: the file changes behind `stale`, which knows nothing of the
  // drive "Other". Update must start from this content and not from anything loaded earlier.
  Write(File(), R"({"profiles": [{"label": "Other"}], "integration": "nfs"})");
  saved = Update([](Config& c) {
    c.no_auto_update = true;
    return Error{};
  });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->First().label, "Other");
  EXPECT_TRUE(saved->no_auto_update);
  EXPECT_EQ(*Load(), *saved);
  EXPECT_NE(*saved, stale);

  // A change that fails writes nothing.
  const std::string before = Read(File());
  // The change has already cleared the drives when it fails, so the file stays whole only if that
  // altered value is thrown away.
  auto refused = Update([](Config& c) {
    c.profiles.clear();
    return Error::New("label taken");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "label taken");
  EXPECT_EQ(Read(File()), before);
}

// Checks both sides of the size bound: one byte past it, Load and Update refuse the file; exactly
// at it, the file loads.
TEST_F(ConfigFiles, OversizeFileIsRefusedUnread) {
  // Valid JSON just past the bound: a list of drives padded with blanks.
  std::string big = R"({"profiles": [{"label": "A"}])";
  // Pads to exactly kMaxFileSize, so the closing brace makes the file one byte too long while it
  // stays valid JSON. Only its size can be the reason for refusing it.
  big += std::string(kMaxFileSize - big.size(), ' ');
  big += "}";
  Write(File(), big);
  // Both calls run while the list is built, before the first check in the loop.
  for (auto& [name, err] : std::vector<std::pair<std::string, Error>>{
           {"load", Load().error()}, {"update", Update([](Config&) { return Error{}; }).error()}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(File().string()), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("larger than 4 MiB"), std::string::npos) << err.message();
  }
  // The size is unchanged, so the refused Update wrote nothing.
  EXPECT_EQ(fs::file_size(File()), kMaxFileSize + 1);

  big.pop_back();
  // Dropping the brace leaves kMaxFileSize bytes, the last of them a blank; turning that blank
  // into the brace closes the object without adding a byte.
  big.back() = '}';  // exactly the bound: read as usual
  Write(File(), big);
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->First().label, "A");
}

TEST_F(ConfigFiles, LogDirIsMadeUnderHome) {
  auto d = LogDir();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (root_ / "home" / "Library" / "Logs" / "Velmora").string());
  EXPECT_TRUE(fs::is_directory(*d));
  EXPECT_EQ(Mode(*d), 0700u);
  fs::permissions(*d, fs::perms(0755));
  ASSERT_TRUE(LogDir());
  EXPECT_EQ(Mode(*d), 0700u) << "a folder an older version made 0755 is made private";

  fs::remove_all(root_ / "home" / "Library");
  // A plain file now stands where the folder "Logs" would have to be, so the log folder can't be
  // created. The tree made above has to go first, or the path would still be a folder.
  Write(root_ / "home" / "Library" / "Logs", "a file, not a folder");
  EXPECT_FALSE(LogDir());
}

namespace {
Account Acct(std::string id, std::string remote) {
  Account a;
  a.id = std::move(id);
  a.remote = std::move(remote);
  return a;
}
Profile Drive(std::string label, std::string account = {}) {
  Profile p;
  p.label = std::move(label);
  p.account = std::move(account);
  return p;
}
}  // namespace

TEST(Rules, ReadOffTheSettings) {
  Config c;
  EXPECT_EQ(c.RemoteFor(""), "tsy-auth");
  EXPECT_EQ(c.RemoteFor("x"), "");
  EXPECT_EQ(c.First(), Default());
  EXPECT_TRUE(c.AutoUpdateOn());
  EXPECT_TRUE(c.ExplorerEntries());
  EXPECT_TRUE(c.FinderIcons());

  // Two accounts share the id "b", so the lookups below show that the first one wins; "B" finds
  // nothing because ids match by exact case.
  c.accounts = {Acct("a", "ra"), Acct("b", "rb"), Acct("b", "rb2")};
  EXPECT_EQ(c.RemoteFor(""), "ra");
  EXPECT_EQ(c.RemoteFor("b"), "rb");
  EXPECT_EQ(c.RemoteFor("B"), "");
  EXPECT_EQ(c.Account("b")->remote, "rb");
  EXPECT_FALSE(c.Account("zz"));

  c.profiles = {Drive("1", "a"), Drive("2", "b"), Drive("3", "a")};
  EXPECT_EQ(c.DrivesFor("a"), 2);
  EXPECT_EQ(c.DrivesFor("A"), 0);
  // An empty id is compared like any other, and no drive here has an empty account.
  EXPECT_EQ(c.DrivesFor(""), 0);
  EXPECT_EQ(c.First().label, "1");
  c.SetFirst(Drive("new"));
  // Replacing the first drive keeps the count at 3; on the empty list further down, the same call
  // adds one.
  EXPECT_EQ(c.profiles.size(), 3u);
  EXPECT_EQ(c.First().label, "new");

  Config one;
  one.SetFirst(Drive("only"));
  ASSERT_EQ(one.profiles.size(), 1u);

  // A text in another case is not recognised and falls back to `available`: "NFS" gives true and
  // "Provider" gives false.
  struct {
    std::string integration;
    bool available, want;
  } provider[] = {{"nfs", true, false},   {"provider", false, true}, {"", true, true},
                  {"", false, false},     {"NFS", true, true},       {"Provider", false, false}};
  for (const auto& tc : provider) {
    Config p;
    p.integration = tc.integration;
    EXPECT_EQ(p.UseProvider(tc.available), tc.want) << tc.integration << " " << tc.available;
  }

  struct {
    std::string kind, name;
  } kinds[] = {{"s3", "S3 storage"},       {"google", "Google Drive"}, {"", "Microsoft 365"},
               {"microsoft", "Microsoft 365"}, {"Google", "Microsoft 365"}, {"S3", "Microsoft 365"}};
  for (const auto& tc : kinds) EXPECT_EQ(KindName(tc.kind), tc.name) << tc.kind;

  Account a;
  EXPECT_EQ(a.KindOf(), "microsoft");
  a.kind = "google";
  EXPECT_EQ(a.KindOf(), "google");
  // The detail is set before the email, so the next two checks show first the fallback and then
  // the email taking over.
  a.detail = "detail";
  EXPECT_EQ(a.Subtitle(), "detail");
  a.email = "e@x";
  EXPECT_EQ(a.Subtitle(), "e@x");

  Profile d = Default();
  EXPECT_EQ(d.label, "Team Files");
  EXPECT_EQ(d.backend, "demo");
  EXPECT_EQ(d.icon, "drive");
  EXPECT_EQ(d.colour, "Teams purple");
  EXPECT_TRUE(d.auto_mount);
  // Blanks the five fields checked above and compares the whole record, so a default that filled
  // in any other field would fail here.
  Profile rest = d;  // every other field empty or false
  rest.label = rest.backend = rest.icon = rest.colour = "";
  rest.auto_mount = false;
  EXPECT_EQ(rest, Profile{});
  EXPECT_TRUE(d.AutoRemount());
  d.remote = "gd";
  d.path = "a/b";
  EXPECT_EQ(d.RemotePath(), "gd:a/b");
  d.manual_remount = true;
  EXPECT_FALSE(d.AutoRemount());
}
