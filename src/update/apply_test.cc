// Unpacking update archives, Apply on archives made by scripts/release, and
// the hand-over script run for real by /bin/sh against bundles in a
// temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "config/config.h"
#include "update/apply.h"
#include "update/archive.h"
#include "update/bundle.h"
#include "update/marker.h"
#include "update/testing/archives.h"

namespace velmora::update {
namespace {

using testing::Entry;

mode_t Mode(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string Plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n</dict>\n</plist>\n";
}

class UpdateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Dir().empty());
    config::SetPath(tmp_ / "settings/config.json");
  }
  void TearDown() override {
    // Lets stand-in apps that are still waiting end.
    (void)files::WriteFile(tmp_ / "stop", "", 0644);
    config::SetPath("");
  }

  // A bundle whose main program appends "VERSION started" to events and waits
  // (at most 10 s) for the file stop; with `starts` false it exits at once.
  void MakeBundle(const std::string& app, const std::string& version, bool starts = true) {
    ASSERT_FALSE(files::MkdirAll(app + "/Contents/MacOS", 0755));
    ASSERT_FALSE(files::WriteFile(app + "/Contents/Info.plist", Plist(version), 0644));
    std::string body = starts ? "echo '" + version + " started' >> '" + Events() + "'\n"
                                "i=0; while [ $i -lt 100 ] && [ ! -e '" + tmp_.Path("stop") + "' ]; do sleep 0.1; i=$((i+1)); done\n"
                              : "exit 1\n";
    ASSERT_FALSE(testutil::WriteScript(app + "/Contents/MacOS/velmora", body));
    ASSERT_FALSE(files::WriteFile(app + "/Contents/MacOS/tsy-domains", "tool", 0750));
    ASSERT_FALSE(files::MkdirAll(app + "/Contents/Resources", 0755));
    ASSERT_EQ(::symlink("../MacOS/velmora", (app + "/Contents/Resources/velmora").c_str()), 0);
  }
  std::string Events() const { return tmp_.Path("events"); }
  std::vector<std::string> Lines(const std::string& path) const {
    return SplitLines(files::ReadFile(path).value_or(""));
  }
  // Waits up to 20 s for a line of `path` that equals `want`.
  bool WaitForLine(const std::string& path, const std::string& want) const {
    for (int i = 0; i < 400; i++) {
      for (const auto& l : Lines(path))
        if (l == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Runs scripts/release on `bundle`; gives the archive's path.
  std::string Release(const std::string& bundle, const std::string& out) {
    process::Output o;
    Error e = process::Run(Context::Background(),
                           {RELEASE_SCRIPT, "-bundle", bundle, "-out", out, "-url", "http://127.0.0.1:9/d/"}, &o);
    EXPECT_FALSE(e) << e.message() << ": " << o.output;
    auto lines = SplitLines(o.output);
    return lines.empty() ? "" : lines[0];
  }
  // A process standing in for the old app: ends after `seconds`, appending "old app gone" to events.
  pid_t OldApp(double seconds) {
    auto pid = process::StartDetached(
        {"/bin/sh", "-c", fmt::format("sleep {}; echo 'old app gone' >> '{}'", seconds, Events())});
    EXPECT_TRUE(pid) << pid.error().message();
    return pid ? *pid : 0;
  }

  testutil::TempDir tmp_{"velmora-apply-test-"};
  HandOverTiming fast_{.poll = 0.05, .polls = 200, .start_wait = 0.3, .starts = 5};
};

TEST_F(UpdateFiles, ReleaseScriptMakesOneAppAndItsFeed) {
  MakeBundle(tmp_ / "build/Velmora.app", "2.1.0");
  std::string archive = Release(tmp_ / "build/Velmora.app", tmp_ / "dist");
  EXPECT_EQ(files::Base(archive), "Velmora-2.1.0-linux-" + std::string(TrimSpace([] {
                                    process::Output o;
                                    (void)process::Run(Context::Background(), {"uname", "-m"}, &o);
                                    return o.output;
                                  }())) + ".tar.gz");
  process::Output list;
  ASSERT_FALSE(process::Run(Context::Background(), {"tar", "-tzf", archive}, &list));
  for (const auto& l : SplitLines(list.output)) EXPECT_TRUE(HasPrefix(l, "Velmora.app")) << l;

  auto feed = ParseLatest(files::ReadFile(tmp_ / "dist/latest.json").value_or(""));
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_EQ(feed->version, "2.1.0");
  EXPECT_TRUE(std::regex_match(feed->date, std::regex(R"(\d{4}-\d\d-\d\d)"))) << feed->date;
  auto asset = ChooseAsset(*feed);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->url, "http://127.0.0.1:9/d/" + files::Base(archive));
  EXPECT_EQ(asset->size, static_cast<int64_t>(files::ReadFile(archive).value_or("").size()));
  process::Output sum;
  ASSERT_FALSE(process::Run(Context::Background(), {"sha256sum", archive}, &sum));
  EXPECT_EQ(asset->sha256, sum.output.substr(0, 64));
}

TEST_F(UpdateFiles, ExtractKeepsModesAndLinks) {
  std::string archive = tmp_ / "a.tar.gz";
  ASSERT_FALSE(testing::WriteTarGz(archive, {
      {"./", Entry::kDir, "", 0755},
      {"./V.app/", Entry::kDir, "", 0755},
      {"./V.app/run", Entry::kFile, "#!/bin/sh\n", 04755},
      {"./V.app/private", Entry::kFile, "x", 0600},
      {"./V.app/link", Entry::kSymlink, "run", 0777},
      {"./V.app/sub/up", Entry::kSymlink, "../run", 0777},
      {"./V.app/same", Entry::kHardlink, "V.app/run", 0},
  }));
  std::string dest = tmp_ / "mnt";
  ASSERT_FALSE(files::MkdirAll(dest, 0755));
  ASSERT_FALSE(Extract(archive, dest));
  EXPECT_EQ(Mode(dest + "/V.app/run") & 07777, 0755u) << "the set-id bit is dropped";
  EXPECT_EQ(Mode(dest + "/V.app/private") & 07777, 0600u);
  EXPECT_TRUE(S_ISLNK(Mode(dest + "/V.app/link")));
  EXPECT_TRUE(S_ISLNK(Mode(dest + "/V.app/sub/up")));
  EXPECT_EQ(files::ReadFile(dest + "/V.app/same").value_or(""), "#!/bin/sh\n");
}

// Each archive holds a good app and one hostile entry: the archive is
// refused, nothing lands outside the staging folder, and Apply leaves no
// copy beside the bundle.
TEST_F(UpdateFiles, HostileArchivesAreRefused) {
  MakeBundle(tmp_ / "Apps/Velmora.app", "1.0.0");
  std::string outside = tmp_ / "outside";
  ASSERT_FALSE(files::MkdirAll(outside, 0755));
  struct Case {
    std::string name;
    Entry entry;
    std::string reason;
  };
  const Case cases[] = {
      {"absolute path", {outside + "/abs", Entry::kFile, "x"}, "the path leaves the folder"},
      {"parent element", {"../../outside/dotdot", Entry::kFile, "x"}, "the path leaves the folder"},
      {"parent inside the path", {"Velmora.app/../../outside/mid", Entry::kFile, "x"}, "the path leaves the folder"},
      {"link to an absolute path", {"Velmora.app/etc", Entry::kSymlink, "/etc"}, "the link leaves the folder"},
      {"link climbing out", {"Velmora.app/Contents/up", Entry::kSymlink, "../../../outside"},
       "the link leaves the folder"},
      {"hard link out", {"Velmora.app/hard", Entry::kHardlink, "../outside/x"}, "the link leaves the folder"},
      {"character device", {"Velmora.app/null", Entry::kCharDevice}, "not a file, folder or link"},
      {"pipe", {"Velmora.app/pipe", Entry::kFifo}, "not a file, folder or link"},
  };
  for (const auto& c : cases) {
    std::string archive = tmp_ / ("hostile-" + std::to_string(&c - cases) + ".tar.gz");
    ASSERT_FALSE(testing::WriteTarGz(archive, {
        {"Velmora.app/", Entry::kDir, "", 0755},
        {"Velmora.app/Contents/", Entry::kDir, "", 0755},
        {"Velmora.app/Contents/Info.plist", Entry::kFile, Plist("2.0.0")},
        c.entry,
    })) << c.name;
    ApplyOptions opts{.bundle = tmp_ / "Apps/Velmora.app", .log = tmp_ / "update.log", .pid = 1,
                      .temp_root = tmp_.Dir()};
    Error e = Apply(archive, {"2.0.0", "", {}}, log::Logger(), opts);
    EXPECT_EQ(e.message(), "open the disk image: " + c.entry.path + ": " + c.reason) << c.name;
    EXPECT_TRUE(files::ReadFile(outside + "/abs").error()) << c.name;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(outside, ec)) << c.name;
    EXPECT_FALSE(files::Exists(tmp_ / "Apps/Velmora.app.update")) << c.name;
    EXPECT_FALSE(ReadMarker()) << c.name;
  }

  // Writing through a link that points inside is refused as well: the entry
  // after the link would land wherever the link points.
  std::string through = tmp_ / "through.tar.gz";
  ASSERT_FALSE(testing::WriteTarGz(through, {
      {"Velmora.app/", Entry::kDir, "", 0755},
      {"Velmora.app/l", Entry::kSymlink, "sub"},
      {"Velmora.app/sub/", Entry::kDir, "", 0755},
      {"Velmora.app/l/f", Entry::kFile, "x"},
  }));
  std::string dest = tmp_ / "through";
  ASSERT_FALSE(files::MkdirAll(dest, 0755));
  Error e = Extract(through, dest);
  EXPECT_TRUE(HasPrefix(e.message(), "Velmora.app/l/f: ")) << e.message();
  EXPECT_FALSE(files::Exists(dest + "/Velmora.app/sub/f"));
}

TEST_F(UpdateFiles, ApplyNeedsExactlyOneApp) {
  MakeBundle(tmp_ / "Apps/Velmora.app", "1.0.0");
  struct Case {
    std::string name;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"none", {{"README", Entry::kFile, "no app here"}}},
      {"two", {{"Velmora.app/", Entry::kDir, "", 0755}, {"Other.app/", Entry::kDir, "", 0755}}},
      {"a file named .app", {{"Velmora.app", Entry::kFile, "x"}}},
      {"a link named .app", {{"Velmora.app", Entry::kSymlink, "."}}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    std::string archive = tmp_ / (c.name + ".tar.gz");
    ASSERT_FALSE(testing::WriteTarGz(archive, c.entries)) << c.name;
    ApplyOptions opts{.bundle = tmp_ / "Apps/Velmora.app", .log = tmp_ / "update.log", .pid = 1,
                      .temp_root = tmp_ / "stage"};
    ASSERT_FALSE(files::MkdirAll(opts.temp_root, 0755));
    Error e = Apply(archive, {"2.0.0", "", {}}, log::Logger(), opts);
    EXPECT_EQ(e.message(), "the disk image does not contain one app") << c.name;
    EXPECT_FALSE(files::Exists(tmp_ / "Apps/Velmora.app.update")) << c.name;
    // The staging folder is left with an empty mnt.
    for (const auto& d : std::filesystem::directory_iterator(opts.temp_root)) {
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::is_empty(d.path() / "mnt", ec)) << c.name;
    }
    (void)files::RemoveAll(opts.temp_root);
  }

  auto bare = Apply(tmp_ / "none.tar.gz", {"2.0.0", "", {}}, log::Logger(), {});
  EXPECT_EQ(bare.message(), "updates apply to the installed app; this is a bare binary");
  EXPECT_EQ(Apply(tmp_ / "missing.tar.gz", {"2.0.0", "", {}}, log::Logger(),
                  {.bundle = tmp_ / "Apps/Velmora.app", .temp_root = tmp_.Dir()})
                .message()
                .rfind("open the disk image: ", 0),
            0u);
}

// The whole hand-over with the release script's archive: the copy beside the
// bundle, the marker, the helper, the swap after the old app has gone, and the
// new version started from the same place.
TEST_F(UpdateFiles, ApplyHandsOverToTheNewVersion) {
  std::string app = tmp_ / "My Apps/Velmora.app";
  MakeBundle(app, "1.0.0");
  ASSERT_FALSE(files::WriteFile(app + ".update", "left over from an earlier try", 0644));
  MakeBundle(tmp_ / "build/Velmora.app", "2.0.0");
  std::string archive = Release(tmp_ / "build/Velmora.app", tmp_ / "dist");

  auto mem = std::make_shared<log::MemoryWriter>();
  log::Logger logger(mem, log::Level::kDebug);
  pid_t old = OldApp(0.5);
  ApplyOptions opts{.bundle = app, .log = tmp_ / "logs/update.log", .pid = old, .temp_root = tmp_.Dir(),
                    .timing = fast_};
  ASSERT_FALSE(files::MkdirAll(tmp_ / "logs", 0755));
  ASSERT_FALSE(Apply(archive, {"2.0.0", "2026-03-05", {}}, logger, opts));

  // Before the old app has gone, the copy waits beside the bundle.
  auto marker = ReadMarker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->target, "2.0.0");
  EXPECT_EQ(marker->from, "1.0.0");
  std::string text = mem->Text();
  EXPECT_NE(text.find("msg=\"update helper started; quitting for the swap\" target=2.0.0 helper_pid="),
            std::string::npos)
      << text;

  ASSERT_TRUE(WaitForLine(opts.log, "started 2.0.0")) << files::ReadFile(opts.log).value_or("");
  auto lines = Lines(opts.log);
  ASSERT_EQ(lines.size(), 3u) << files::ReadFile(opts.log).value_or("");
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d update to 2\.0\.0: waiting for pid )" + std::to_string(old))))
      << lines[0];
  EXPECT_EQ(lines[1], "swapped bundles");
  EXPECT_EQ(lines[2], "started 2.0.0");
  EXPECT_EQ(Lines(Events()), (std::vector<std::string>{"old app gone", "2.0.0 started"}));
  EXPECT_EQ(CurrentVersion(app), "2.0.0");
  EXPECT_FALSE(files::Exists(app + ".update"));
  EXPECT_FALSE(files::Exists(app + ".old"));
  EXPECT_EQ(Mode(app + "/Contents/MacOS/tsy-domains") & 07777, 0750u);
  EXPECT_TRUE(S_ISLNK(Mode(app + "/Contents/Resources/velmora")));
  // The next start of 2.0.0 reports the update.
  EXPECT_EQ(Outcome("2.0.0").message.rfind("Updated to 2.0.0 on ", 0), 0u);
}

class HandOverScriptTest : public UpdateFiles {
 protected:
  // Runs the script to its end; gives its exit status.
  int Run(const HandOver& h) {
    std::string script = tmp_ / "update.sh";
    EXPECT_FALSE(files::WriteFile(script, HandOverScript(h), 0755));
    process::Output out;
    (void)process::Run(Context::Background(), {"/bin/sh", script}, &out);
    EXPECT_EQ(out.output, "") << "everything goes to the log";
    return out.exit_code;
  }
  HandOver Make(const std::string& app, pid_t pid) {
    return HandOver{.app = app, .new_app = app + ".update", .log = tmp_ / "update.log", .pid = pid,
                    .version = "2.0.0", .timing = fast_};
  }
};

TEST_F(HandOverScriptTest, FailedSwapPutsTheOldBundleBack) {
  std::string app = tmp_ / "Velmora.app";
  MakeBundle(app, "1.0.0");
  ASSERT_FALSE(files::MkdirAll(app + ".old/stale", 0755));  // left by an earlier run: removed first
  EXPECT_EQ(Run(Make(app, OldApp(0.1))), 1);  // no Velmora.app.update to move
  auto lines = Lines(tmp_ / "update.log");
  ASSERT_EQ(lines.size(), 3u) << files::ReadFile(tmp_ / "update.log").value_or("");
  EXPECT_TRUE(HasSuffix(lines[0], "update to 2.0.0: waiting for pid " + lines[0].substr(lines[0].rfind(' ') + 1)));
  EXPECT_TRUE(HasPrefix(lines[1], "mv: ")) << lines[1];
  EXPECT_EQ(lines[2], "swap failed; restoring");
  EXPECT_EQ(CurrentVersion(app), "1.0.0");
  EXPECT_FALSE(files::Exists(app + ".old"));
  EXPECT_EQ(Lines(Events()), (std::vector<std::string>{"old app gone"})) << "nothing was started";
}

TEST_F(HandOverScriptTest, GivesUpAfterFiveStartAttempts) {
  std::string app = tmp_ / "Velmora.app";
  MakeBundle(app, "1.0.0");
  MakeBundle(app + ".update", "2.0.0", /*starts=*/false);
  EXPECT_EQ(Run(Make(app, OldApp(0.1))), 1);
  auto lines = Lines(tmp_ / "update.log");
  std::vector<std::string> want = {"swapped bundles"};
  for (int n = 1; n <= 5; n++) want.push_back("start attempt " + std::to_string(n) + " failed; retrying");
  want.push_back("could not start the new version");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
  EXPECT_EQ(CurrentVersion(app), "2.0.0") << "the swap stands";
}

TEST_F(HandOverScriptTest, AnOldAppThatNeverQuitsIsWaitedForAtMostTheLimit) {
  std::string app = tmp_ / "Velmora.app";
  MakeBundle(app, "1.0.0");
  MakeBundle(app + ".update", "2.0.0");
  HandOver h = Make(app, OldApp(30));
  h.timing.polls = 4;
  EXPECT_EQ(Run(h), 0);
  auto lines = Lines(tmp_ / "update.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "swapped bundles");
  EXPECT_EQ(lines[2], "started 2.0.0");
  ::kill(h.pid, SIGTERM);
}

// Paths and the version are the feed's and the user's: none of them can make
// the script run anything.
TEST_F(HandOverScriptTest, ValuesAreQuoted) {
  std::string app = tmp_ / "it's \"$HOME\" `x` $(touch pwned) \\ .app";
  MakeBundle(app, "1.0.0");
  MakeBundle(app + ".update", "2.0.0");
  HandOver h = Make(app, OldApp(0.05));
  h.version = "2.0.0-'$(touch " + tmp_.Path("pwned") + ")'\"`touch " + tmp_.Path("pwned") + "`\"";
  EXPECT_EQ(Run(h), 0);
  EXPECT_FALSE(files::Exists(tmp_ / "pwned"));
  auto lines = Lines(tmp_ / "update.log");
  ASSERT_EQ(lines.size(), 3u) << files::ReadFile(tmp_ / "update.log").value_or("");
  EXPECT_TRUE(HasSuffix(lines[0].substr(0, lines[0].find(": waiting")), "update to " + h.version)) << lines[0];
  EXPECT_EQ(lines[2], "started 2.0.0");
  EXPECT_EQ(ShellQuote("a'b"), "'a'\\''b'");
}

}  // namespace
}  // namespace velmora::update
