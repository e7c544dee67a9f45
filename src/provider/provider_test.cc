/*
 * Runs the provider's functions against a temporary home folder and fake platform services. The
 * fixture points HOME there and swaps the fakes in, then puts the earlier services back after each
 * test. File tests compare exact bytes, modes and the number of entries left behind; domain tests
 * use a shell script as the helper tool, whose log shows which commands ran and in what order.
 * HOME, the working folder and the services belong to the whole process, so these tests cannot run
 * side by side in one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/testing/fake_launcher.h"
#include "base/testing/temp_dir.h"
#include "provider/agent.h"
#include "provider/domains.h"
#include "provider/platform/testing/fake_agents.h"
#include "provider/platform/testing/fake_settings_pane.h"
#include "provider/platform/testing/fake_registry.h"
#include "provider/services.h"
#include "provider/shared_folder.h"
#include "provider/system.h"

using namespace velmora;
using namespace velmora::provider;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Relative to the fixture's root, so it has to go through Path() or Read().
constexpr char kGroup[] = "home/Library/Group Containers/QX4TK29LM7.one.quorvel.velmora";

// A fresh home folder, fake platform services, and the main executable at
// bin/velmora (so the domain helper tool is bin/tsy-domains).
class Provider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Dir().empty());
    root_ = tmp_.Dir();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    ::setenv("HOME", Path("home").c_str(), 1);
    registry_ = std::make_shared<platform::FakeDomainRegistry>();
    launcher_ = std::make_shared<testutil::FakeLauncher>();
    settings_ = std::make_shared<platform::FakeSettingsPane>();
    agents_ = std::make_shared<platform::FakeAgents>();
    std::string exe = Path("bin/velmora");
    // The executable is only a path and no file is made for it; the helper tool is missing too
    // until a test calls Tool(). The services in place before are kept for TearDown.
    was_ = UseServices({[exe]() -> Result<std::string> { return exe; }, registry_, launcher_, agents_, settings_});
  }
  void TearDown() override {
    // `was_` is set once, in SetUp, so this also undoes a second UseServices made inside a test.
    UseServices(was_);
  }

  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }
  std::string Read(const std::string& rel) const {
    auto r = files::ReadFile(Path(rel));
    // The marker keeps a file that cannot be read apart from an empty one in comparisons.
    return r ? *r : "<missing>";
  }
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    // A path that cannot be examined gives 0, which fails a comparison with 0600 or 0700. The mask
    // keeps the set-id and sticky bits, so an unexpected one shows as well.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The domain helper tool as a script: it logs its arguments, one run a line,
  // to tool.log, then runs `body`.
  void Tool(const std::string& body) {
    // Brackets show where each argument ends: adding "Team Files" logs [add][team-files][Team
    // Files]. The log is appended to, so it goes on across runs and across a second Tool() in the
    // same test.
    std::string script = "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" + Path("tool.log") +
                         "'\n" + body;
    // An Error is true when it holds a failure, so ASSERT_FALSE means success here and below. A
    // Result is the other way round: true when it holds a value.
    ASSERT_FALSE(testutil::WriteScript(Path("bin/tsy-domains"), script));
  }

  testutil::TempDir tmp_{"velmora-provider-"};
  fs::path root_;
  std::shared_ptr<platform::FakeDomainRegistry> registry_;
  std::shared_ptr<testutil::FakeLauncher> launcher_;
  std::shared_ptr<platform::FakeAgents> agents_;
  std::shared_ptr<platform::FakeSettingsPane> settings_;
  Services was_;
};

config::Profile Graph(std::string label, std::string drive_id, std::string path) {
  config::Profile p;
  p.label = std::move(label);
  p.backend = "graph";
  p.drive_id = std::move(drive_id);
  p.path = std::move(path);
  return p;
}

// Each character that does not lower-case to an ASCII letter or digit becomes one dash, runs are
// not shortened, and dashes at both ends are cut. "Ärger 2024!" becomes "-rger-2024-" and then
// "rger-2024". When nothing is left, the slug is "drive".
TEST(Slug, FromLabels) {
  const std::pair<std::string, std::string> cases[] = {
      {"Team Files", "team-files"},
      {"Team  Files", "team--files"},
      {"team-files", "team-files"},
      {"Ärger 2024!", "rger-2024"},
      {"***", "drive"},
      {"", "drive"},
      {"---", "drive"},
      {"日本語", "drive"},
      {"Straße 5", "stra-e-5"},
      {"\xc4\xb0stanbul", "istanbul"},    // İ lower-cases to an ASCII i
      {"\xe2\x84\xaa" "elvin", "kelvin"},  // the Kelvin sign lower-cases to k
      {"a\xff\xfe" "b", "a--b"},           // each invalid byte is one character
      {"-Q3 Reports-", "q3-reports"},
  };
  for (const auto& [label, slug] : cases) EXPECT_EQ(Slug(label), slug) << label;
}

TEST_F(Provider, GroupDirMakesPrivateFolders) {
  auto dir = GroupDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, Path(kGroup));
  // The empty entry stands for the group folder itself. A folder that was not made gives mode 0
  // and fails.
  for (const char* sub : {"", "/drives", "/tokens"}) EXPECT_EQ(Mode(*dir + sub), 0700u) << sub;
}

TEST_F(Provider, DescriptorBytes) {
  config::Profile ms = Graph("Team <Files> & Co", "b!abc", "Shared/Q1");
  // Tests only that the write succeeded; whether the source changed is the bool inside the Result.
  ASSERT_TRUE(WriteDrive("tsy-acct-1", ms));
  EXPECT_EQ(Read(std::string(kGroup) + "/drives/team--files----co.json"),
            R"({"drive_id":"b!abc","path":"Shared/Q1","account":"tsy-acct-1","label":"Team \u003cFiles\u003e \u0026 Co"})");

  config::Profile rc;
  rc.label = "Photos";
  rc.backend = "rclone";
  rc.remote = "tsy-acct-2";
  // An empty path is still written as "path":"", while the unused drive_id and account are left
  // out.
  rc.path = "";
  ASSERT_TRUE(WriteRcloneDrive("tsy-acct-2:", "http://127.0.0.1:5572/", "dXNlcjpwYXNz", rc));
  EXPECT_EQ(Read(std::string(kGroup) + "/drives/photos.json"),
            R"({"path":"","label":"Photos","backend":"rclone","fs":"tsy-acct-2:","rc_url":"http://127.0.0.1:5572/","rc_auth":"dXNlcjpwYXNz"})");
  EXPECT_EQ(Mode(Path(std::string(kGroup) + "/drives/photos.json")), 0600u);

  // Escaped: control characters, quotes, U+2028/9; invalid UTF-8 replaced.
  DriveFile odd;
  // Ten bytes: q, a quote, a backslash, a tab, a newline, 0x01, the three bytes of U+2028 and a
  // lone 0xff. The last is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd.
  odd.label = std::string("q\"\\\t\n\x01\xe2\x80\xa8\xff", 10);
  EXPECT_EQ(EncodeDrive(odd), R"({"path":"","label":"q\"\\\t\n\u0001\u2028)"
                              "\xef\xbf\xbd\"}");

  // Keys match without regard to case and unknown keys are ignored, but a path that is a number or
  // a document that is not an object is refused.
  auto back = DecodeDrive(R"({"DRIVE_ID":"x","path":"p","extra":1})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->drive_id, "x");
  EXPECT_FALSE(DecodeDrive(R"({"path":5})"));
  EXPECT_FALSE(DecodeDrive("[]"));
}

// Each write is compared with the file the previous one left, so the order of the steps matters.
// True means that the drive now shows other content, false that at most details such as the label
// or credential changed.
TEST_F(Provider, SourceChangeDetection) {
  std::string file = Path(std::string(kGroup) + "/drives/photos.json");
  config::Profile p;
  p.label = "Photos";
  p.path = "2024";
  // Captures the profile by reference, so the label and path set further down take effect at the
  // next call.
  auto write = [&](std::string fs, std::string url, std::string auth) {
    auto r = WriteRcloneDrive(fs, url, auth, p);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  };
  EXPECT_TRUE(write("r:2024", "http://127.0.0.1:1/", "a")) << "no file before";
  EXPECT_FALSE(write("r:2024", "http://127.0.0.1:1/", "a")) << "same content";
  EXPECT_FALSE(write("r:2024", "http://127.0.0.1:2/", "b")) << "daemon address and credential do not count";
  EXPECT_NE(Read(std::string(kGroup) + "/drives/photos.json").find("127.0.0.1:2/\",\"rc_auth\":\"b\""),
            std::string::npos)
      << "but are written";
  p.label = "photos";  // same slug, new display name
  EXPECT_FALSE(write("r:2024", "http://127.0.0.1:2/", "b")) << "label does not count";
  p.path = "2025";
  EXPECT_TRUE(write("r:2025", "http://127.0.0.1:2/", "b")) << "path and fs count";

  // The Microsoft form of the same slug: backend and drive_id differ.
  EXPECT_TRUE(*WriteDrive("tsy-acct-1", Graph("Photos", "d1", "2025")));
  // The same drive and path under another account: the content shown is the same.
  EXPECT_FALSE(*WriteDrive("tsy-acct-9", Graph("Photos", "d1", "2025"))) << "account does not count";
  EXPECT_TRUE(*WriteDrive("tsy-acct-9", Graph("Photos", "d2", "2025")));

  for (const char* broken : {"{not json", R"({"path":7})", "[1]"}) {
    ASSERT_FALSE(files::WriteFile(file, broken, 0600));
    // The profile equals the one last written, so true can only come from the unreadable old
    // content. The write also repairs the file, which the loop then breaks in another way.
    EXPECT_TRUE(*WriteDrive("tsy-acct-9", Graph("Photos", "d2", "2025"))) << broken;
    EXPECT_EQ(Read(std::string(kGroup) + "/drives/photos.json"),
              R"({"drive_id":"d2","path":"2025","account":"tsy-acct-9","label":"Photos"})");
  }

  // The name goes through the slug, so capitals still lead to photos.json.
  RemoveDrive("PHOTOS");
  EXPECT_FALSE(fs::exists(file));
  RemoveDrive("PHOTOS");  // nothing there: ignored
}

TEST(TokenFile, Bytes) {
  auto at = [](const char* text) { return *ParseRFC3339(text); };
  // The last argument is the offset from UTC to write the time in: 09:15:30.5Z at one hour becomes
  // 10:15:30.5+01:00, the same moment.
  EXPECT_EQ(EncodeToken("eyJ0<x>&", at("2026-03-01T09:15:30.5Z"), hours(1)),
            R"({"access_token":"eyJ0\u003cx\u003e\u0026","expiry":"2026-03-01T10:15:30.5+01:00"})");
  // The smallest time value is written as the first moment of year 1 instead of being converted.
  EXPECT_EQ(EncodeToken("", SysTime::min()), R"({"access_token":"","expiry":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(FormatExpiry(at("2026-03-01T09:15:30Z")), "2026-03-01T09:15:30Z");
  EXPECT_EQ(FormatExpiry(at("2026-03-01T09:15:30.123456789Z")), "2026-03-01T09:15:30.123456789Z");
  // 330 minutes are 5:30 hours, so 09:15:30 becomes 03:45:30 with -05:30. The fraction .120 loses
  // its trailing zero.
  EXPECT_EQ(FormatExpiry(at("2026-03-01T09:15:30.120Z"), -minutes(330)), "2026-03-01T03:45:30.12-05:30");
  // Half past midnight moved back one hour lands in the previous year, so the date has to be
  // worked out after the shift.
  EXPECT_EQ(FormatExpiry(at("2026-01-01T00:30:00Z"), -hours(1)), "2025-12-31T23:30:00-01:00");
}

TEST_F(Provider, TokenFilesStayInTheirFolder) {
  ASSERT_FALSE(WriteToken("tsy-acct-1", "tok", SysTime(seconds(0))));
  std::string file = Path(std::string(kGroup) + "/tokens/tsy-acct-1.json");
  EXPECT_EQ(Read(std::string(kGroup) + "/tokens/tsy-acct-1.json"),
            R"({"access_token":"tok","expiry":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(Mode(file), 0600u);

  // Names that would leave the tokens folder or are no file name. The explicit length 3 keeps the
  // NUL inside the string, which would otherwise end after "a".
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid remote name \"\": empty"},
      {".", "invalid remote name \".\": not a file name"},
      {"..", "invalid remote name \"..\": not a file name"},
      {"../../drives/x", "invalid remote name \"../../drives/x\": contains \"/\""},
      {std::string("a\0b", 3), "invalid remote name \"a\\x00b\": contains NUL"},
  };
  for (const auto& [remote, text] : bad) EXPECT_EQ(WriteToken(remote, "t", SysTime{}).message(), text);
  RemoveToken("..");  // refused quietly: the tokens folder stays
  EXPECT_TRUE(fs::is_directory(Path(std::string(kGroup) + "/tokens")));
  // Counts everything below home, so a file that a refused name had put anywhere else in it would
  // show.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(Path("home")), fs::recursive_directory_iterator()), 6)
      << "Library, Group Containers, the group, drives, tokens and the one token file";

  RemoveToken("tsy-acct-1");
  EXPECT_FALSE(fs::exists(file));
  RemoveToken("tsy-acct-1");

  // A write that cannot be renamed into place leaves no temporary file behind.
  fs::create_directories(Path(std::string(kGroup) + "/tokens/busy.json/inside"));
  // busy.json is a folder here, so the finished temporary file cannot be renamed onto it. The one
  // entry counted below is that folder, as the token file was removed above.
  Error e = WriteToken("busy", "t", SysTime{});
  EXPECT_NE(e.message().find("rename"), std::string::npos) << e.message();
  EXPECT_EQ(std::distance(fs::directory_iterator(Path(std::string(kGroup) + "/tokens")), fs::directory_iterator()), 1);
}

TEST_F(Provider, ConcurrentTokenWritersNeverTearOrWiden) {
  // Makes the tokens folder, which the stale file below needs.
  ASSERT_TRUE(GroupDir());
  std::string dir = Path(std::string(kGroup) + "/tokens");
  std::string file = dir + "/tsy-acct-1.json";
  // A stale temporary file of the fixed name, world-readable: never reused.
  ASSERT_FALSE(files::WriteFile(file + ".tmp", "stale", 0644));

  // 240 writes to one file in all, while the reader keeps checking it.
  constexpr int kWriters = 4, kEach = 60;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      auto data = files::ReadFile(file);
      // No file yet: the reader may start before the first write is done.
      if (!data) continue;
      reads++;
      auto doc = json::Parse(*data);
      if (!doc || !doc->contains("access_token") || !doc->contains("expiry")) bad++;
      // The mode is looked up apart from the read, so it may belong to a later version of the
      // file. Each version has to be 0600, and a moment without the file would count as bad too.
      if (Mode(file) != 0600u) bad++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) {
        // Each writer has its own letter and its lengths run from 200 to 613 characters, so a
        // short token written over a longer one in place would leave a tail that breaks the JSON.
        std::string token(200 + i * 7, static_cast<char>('a' + w));  // lengths differ: a torn file would show
        EXPECT_FALSE(WriteToken("tsy-acct-1", token, SysTime(seconds(i))));
      }
    });
  for (auto& t : writers) t.join();
  // Set only after the writers have ended, so the reader watches all the writes; it must be set
  // before the join, which would otherwise never return.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // Without a single successful read the check for bad ones would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(Read(std::string(kGroup) + "/tokens/tsy-acct-1.json.tmp"), "stale");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tsy-acct-1.json", "tsy-acct-1.json.tmp"})) << "no temporary file left";
}

TEST_F(Provider, ContainerAccessLeavesNothing) {
  ASSERT_FALSE(ContainerAccess());
  EXPECT_FALSE(fs::exists(Path(std::string(kGroup) + "/.probe")));
  // The two entries are the drives and tokens folders, so the probe left no file under another
  // name either.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path(kGroup)), fs::directory_iterator()), 2);
}

TEST_F(Provider, UnknownHomeNeverMeansTheWorkingFolder) {
  // A relative home would put the shared folder below the working folder, and
  // RemoveAll would delete there.
  std::string cwd = fs::current_path().string();
  // From here "rel" would lead into the temporary folder, so even a wrong deletion stays inside
  // it. The folders made next give such a deletion something to remove.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  fs::create_directories(root_ / "rel/Library/Group Containers/QX4TK29LM7.one.quorvel.velmora/drives");
  ::setenv("HOME", "rel", 1);
  Error e = RemoveAll(Context::Background());
  EXPECT_EQ(e.message(), "home folder is not an absolute path: \"rel\"");
  EXPECT_TRUE(fs::exists(root_ / "rel/Library/Group Containers/QX4TK29LM7.one.quorvel.velmora/drives"));
  EXPECT_FALSE(GroupDir());
  // True is the failure here: the write is refused, as is GroupDir above.
  EXPECT_TRUE(WriteToken("r", "t", SysTime{}));
  EXPECT_EQ(Dir("Team Files"), "");
  EXPECT_EQ(OpenInFinder("Team Files").message(), "home folder is not an absolute path: \"rel\"");
  EXPECT_TRUE(launcher_->Targets().empty());
  // Back to the old folder, since the working folder is shared with the tests that follow.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(DomainList, Parsing) {
  // A line with an empty identifier or a single field is skipped. One without a state counts as
  // disabled, and a repeated identifier is kept as a second entry.
  EXPECT_EQ(ParseDomains("a\tA\tenabled\na\tB\n\tx\tenabled\noneword\n"),
            (std::vector<Domain>{{"a", "A", true}, {"a", "B", false}}));
  // A name cut at a tab: the state is read from the next field.
  EXPECT_EQ(ParseDomains("id\tTeam\tFiles\tenabled"), (std::vector<Domain>{{"id", "Team", false}}));
  // Fields after the state are ignored, while the state itself has to be exactly "enabled", as the
  // next check shows.
  EXPECT_EQ(ParseDomains("id\tName\tenabled\textra\n"), (std::vector<Domain>{{"id", "Name", true}}));
  EXPECT_EQ(ParseDomains("id\tName\tEnabled"), (std::vector<Domain>{{"id", "Name", false}}));
  EXPECT_TRUE(ParseDomains("").empty());
  EXPECT_TRUE(ParseDomains("  \n ").empty());
}

TEST_F(Provider, ToolCalls) {
  // No script has been written yet, so the helper is missing: Add reports it, while the queries
  // return an empty answer.
  EXPECT_FALSE(Available());
  EXPECT_EQ(Add(Context::Background(), "Team Files").message(),
            "the File Provider helper is not available (run Velmora from its app bundle)");
  EXPECT_EQ(LoginItem(Context::Background()), "");
  EXPECT_FALSE(Find(Context::Background(), "Team Files"));

  // The leading blanks and empty lines in the output must not reach the parsed values. Commands
  // without a branch, such as add and reimport, print nothing and succeed.
  Tool(R"(case "$1" in
  list) printf '  team-files\tTeam Files\tenabled\nphotos\tPhotos\tdisabled\n\n' ;;
  login) echo " requiresApproval" ;;
  remove) echo "error: no such File Provider domain \"$2\"" >&2; exit 1 ;;
esac
)");
  EXPECT_TRUE(Available());
  EXPECT_EQ(ToolPath(), Path("bin/tsy-domains"));
  auto ctx = Context::Background();
  ASSERT_FALSE(Add(ctx, "Team Files"));
  ASSERT_FALSE(Reimport(ctx, "Team Files"));
  ASSERT_FALSE(SetLoginItem(ctx, true));
  ASSERT_FALSE(SetLoginItem(ctx, false));
  EXPECT_EQ(LoginItem(ctx), "requiresApproval");
  auto list = List(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Domain>{{"team-files", "Team Files", true}, {"photos", "Photos", false}}));
  EXPECT_EQ(Find(ctx, "Photos"), (Domain{"photos", "Photos", false}));
  EXPECT_FALSE(Find(ctx, "Other"));

  Error e = Remove(ctx, "Team Files");
  // The message joins the command, the exit status and what the tool printed. The identifier in it
  // is the slug, not the name passed in.
  EXPECT_EQ(e.message(), "tsy-domains remove: exit status 1: error: no such File Provider domain \"team-files\"");
  // The wrapped error is the bare exit status, without the tool's output.
  EXPECT_EQ(e.Unwrap().message(), "exit status 1");
  // Three list runs: one from List and one from each Find, which asks the tool anew. The calls
  // made before the script existed left no line.
  EXPECT_EQ(Read("tool.log"),
            "[add][team-files][Team Files]\n[reimport][team-files]\n[login][enable]\n[login][disable]\n"
            "[login][status]\n[list]\n[list]\n[list]\n[remove][team-files]\n");

  // The caller's time limit kills the tool.
  Tool("sleep 20\n");
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), milliseconds(200));
  // 200 milliseconds end a script that would sleep 20 seconds. Nothing follows the last colon
  // because the tool printed nothing.
  EXPECT_EQ(Add(short_ctx, "X").message(), "tsy-domains add: signal: killed: ");
  cancel();
}

TEST_F(Provider, RemoveAllUnregistersAndDeletesSharedFolder) {
  // "Old Name" was renamed: the slug of its display name is not its identifier.
  Tool(R"(case "$1" in
  list) printf 'team-files\tTeam Files\tenabled\nold-id\tNew Name\tdisabled\n' ;;
  remove) [ "$2" = new-name ] && exit 1 ;;
esac
exit 0
)");
  ASSERT_FALSE(WriteToken("tsy-acct-1", "t", SysTime{}));
  ASSERT_TRUE(WriteDrive("tsy-acct-1", Graph("Team Files", "d", "")));
  // A link inside the shared folder is removed, not followed.
  fs::create_directories(root_ / "outside");
  ASSERT_FALSE(files::WriteFile(Path("outside/keep"), "x", 0600));
  // Following this link while deleting would take outside/keep with it, which is read again at the
  // end.
  fs::create_directory_symlink(root_ / "outside", Path(std::string(kGroup) + "/drives/link"));

  ASSERT_FALSE(RemoveAll(Context::Background()));
  // Each domain is removed under the slug of its name and then under its identifier where the two
  // differ. team-files is therefore tried once, and the failing new-name neither stops the run nor
  // shows in the result.
  EXPECT_EQ(Read("tool.log"), "[list]\n[remove][team-files]\n[remove][new-name]\n[remove][old-id]\n");
  EXPECT_FALSE(fs::exists(Path(kGroup)));
  EXPECT_TRUE(fs::exists(Path("home/Library/Group Containers")));
  EXPECT_EQ(Read("outside/keep"), "x");

  // Without the tool the shared folder still goes.
  fs::remove(Path("bin/tsy-domains"));
  // Makes the folder again, so that its removal without the tool is really tested.
  ASSERT_TRUE(GroupDir());
  ASSERT_FALSE(RemoveAll(Context::Background()));
  EXPECT_FALSE(fs::exists(Path(kGroup)));
}

TEST_F(Provider, ExtensionAndFinder) {
  auto ctx = Context::Background();
  ExtensionState s = ExtensionEnabled(ctx);
  // `known` tells whether the registry could be asked at all, so a disabled extension differs from
  // an unreadable registry, tested further down.
  EXPECT_TRUE(s.known);
  EXPECT_FALSE(s.enabled);
  ASSERT_FALSE(EnableExtension(ctx));
  s = ExtensionEnabled(ctx);
  EXPECT_TRUE(s.known && s.enabled);

  registry_->fail = Error::New("registry unreadable");
  s = ExtensionEnabled(ctx);
  EXPECT_FALSE(s.known || s.enabled);
  EXPECT_EQ(EnableExtension(ctx).message(), "enable extension: registry unreadable");

  EXPECT_EQ(Dir("Team Files 2"), Path("home/Library/CloudStorage/Velmora-TeamFiles2"));
  EXPECT_EQ(Dir("Tab\tKept"), Path("home/Library/CloudStorage/Velmora-Tab\tKept")) << "only U+0020 is dropped";
  ASSERT_FALSE(OpenInFinder("Team Files"));
  ASSERT_FALSE(OpenExtensionSettings());
  // A single target: the settings request went to the settings pane and not through the launcher.
  EXPECT_EQ(launcher_->Targets(), (std::vector<std::string>{Path("home/Library/CloudStorage/Velmora-TeamFiles")}));
  EXPECT_EQ(settings_->opened, 1);
  launcher_->fail = Error::New("xdg-open: exit status 4");
  EXPECT_EQ(OpenInFinder("Team Files").message(), "xdg-open: exit status 4");
}

TEST_F(Provider, OpenInFinderWithoutAnOpenerNamesTheFolder) {
  // Uses a real launcher with a program path that does not exist, so the missing opener is met as
  // it would be on a user's system.
  UseServices({[]() -> Result<std::string> { return std::string("/bin/velmora"); }, registry_,
               std::make_shared<desktop::XdgLauncher>(log::Logger(), Path("no-xdg-open")), agents_, settings_});
  Error e = OpenInFinder("Team Files");
  // Only the beginning is compared, which leaves room for further text after the package hint. The
  // error kind still has to be recognisable through Is.
  EXPECT_TRUE(HasPrefix(e.message(), "open " + Path("home/Library/CloudStorage/Velmora-TeamFiles") +
                                         ": xdg-open is not installed (Debian package xdg-utils)"))
      << e.message();
  EXPECT_TRUE(Is(e, desktop::ErrNoOpener));
}

TEST_F(Provider, BackgroundAgent) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ServiceInstalled());
  ASSERT_FALSE(SetService(ctx, false)) << "off while not installed";

  ASSERT_FALSE(SetService(ctx, true));
  EXPECT_TRUE(ServiceInstalled()) << "read from the agent itself";
  EXPECT_FALSE(fs::exists(Path("home/Library/LaunchAgents"))) << "no property list on this system";
  // The agent starts the main executable with the one argument "tray".
  EXPECT_EQ(agents_->enabled["one.quorvel.velmora"], (std::vector<std::string>{Path("bin/velmora"), "tray"}));

  ASSERT_FALSE(SetService(ctx, false));
  EXPECT_FALSE(ServiceInstalled());
  EXPECT_TRUE(agents_->enabled.empty());
  // The first entry comes from switching off while nothing was installed: the request is still
  // passed on. Asking whether the agent is installed adds no entry.
  EXPECT_EQ(agents_->calls, (std::vector<std::string>{"bootout one.quorvel.velmora", "enable one.quorvel.velmora",
                                                      "bootout one.quorvel.velmora"}));

  // No agent on this system: nothing claims one.
  agents_->fail = Error::New("the background agent is not available on this system");
  EXPECT_EQ(SetService(ctx, true).message(), "the background agent is not available on this system");
  EXPECT_FALSE(ServiceInstalled());

  // With the executable's path unknown, the helper tool and the bundle cannot be located either,
  // and the caller gets a fixed message instead of the cause.
  UseServices({[]() -> Result<std::string> { return Error::New("no /proc"); }, registry_, launcher_, agents_, settings_});
  EXPECT_EQ(SetService(ctx, true).message(), "cannot find executable path");
  EXPECT_FALSE(Available());
  EXPECT_EQ(BundlePath(), "");
}

}  // namespace
