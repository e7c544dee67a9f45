// Unpacking update archives, Apply on archives made by scripts/release, and
// the hand-over script run for real by /bin/sh against bundles in a
// temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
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
    (void)::mkdir(out.c_str(), 0700);  // a private folder, as downloads are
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

  // A new private work folder for one Apply.
  std::string Work() {
    auto w = files::MkdirTemp(tmp_.Dir(), "work-");
    EXPECT_TRUE(w);
    return w.value_or("");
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

// The version a build reports and releases is a setting of the build:
// another one needs no edit of the sources, and only a version the updater
// understands is taken.
TEST_F(UpdateFiles, TheVersionIsABuildSetting) {
  std::string build = tmp_ / "configured";
  process::Output o;
  Error e = process::Run(Context::Background(),
                         {"cmake", "-S", VELMORA_SOURCE_DIR, "-B", build, "-G", "Ninja", "-DVELMORA_VERSION=9.8.7",
                          "-DVELMORA_TESTS=OFF", "-DVELMORA_BENCH=OFF"},
                         &o);
  ASSERT_FALSE(e) << e.message() << ": " << o.output;
  EXPECT_EQ(PlistString(files::ReadFile(build + "/Info.plist").value_or(""), "CFBundleShortVersionString"), "9.8.7");

  for (const char* bad : {"1.2.3.4", "v1.2", "1.x", "01.2"}) {
    e = process::Run(Context::Background(), {"cmake", "-S", VELMORA_SOURCE_DIR, "-B", build,
                                             std::string("-DVELMORA_VERSION=") + bad}, &o);
    EXPECT_TRUE(e) << bad;
    EXPECT_NE(o.output.find("VELMORA_VERSION must be one to three numbers separated by dots"), std::string::npos)
        << bad << ": " << o.output;
  }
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
    ApplyOptions opts{.bundle = tmp_ / "Apps/Velmora.app", .log = tmp_ / "update.log", .pid = 1, .work = Work()};
    Error e = Apply(archive, {"2.0.0", "", {}}, log::Logger(), opts);
    EXPECT_EQ(e.message(), "open the archive: " + c.entry.path + ": " + c.reason) << c.name;
    EXPECT_FALSE(files::Exists(opts.work + "/mnt")) << c.name;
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

// Links are followed through the links unpacked before them: a chain of
// links that each look harmless must not reach out of the app, and neither
// may a link that steps back out of a name not yet known.
TEST_F(UpdateFiles, LinkChainsOutOfTheAppAreRefused) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;  // after Velmora.app/ and Velmora.app/Contents/
    std::string refused;         // the entry refused, with its reason
  };
  const Case cases[] = {
      {"a chain to the root",
       {{"Velmora.app/a", Entry::kSymlink, "."}, {"Velmora.app/b", Entry::kSymlink, "a/a/a/../../../../../.."}},
       "Velmora.app/b: the link leaves the folder"},
      {"a chain that looks one level deep",
       {{"Velmora.app/a", Entry::kSymlink, "."}, {"Velmora.app/b", Entry::kSymlink, "a/a/a/../../.."}},
       "Velmora.app/b: the link leaves the folder"},
      {"a chain through a folder link",
       {{"Velmora.app/c", Entry::kSymlink, "Contents/.."}, {"Velmora.app/d", Entry::kSymlink, "c/c/../../.."}},
       "Velmora.app/d: the link leaves the folder"},
      {"out of the app into the folder beside it",
       {{"Velmora.app/Contents/up", Entry::kSymlink, "../.."}}, "Velmora.app/Contents/up: the link leaves the folder"},
      {"back out of a name that is not there yet",
       {{"Velmora.app/b", Entry::kSymlink, "x/../.."}, {"Velmora.app/x", Entry::kSymlink, "."}},
       "Velmora.app/b: the link leaves the folder"},
      {"a hard link through a link",
       {{"Velmora.app/l", Entry::kSymlink, "Contents"}, {"Velmora.app/h", Entry::kHardlink, "Velmora.app/l/Info.plist"}},
       "Velmora.app/h: the link leaves the folder"},
      {"a folder replaced by a link",
       {{"Velmora.app/x/", Entry::kDir, "", 0755}, {"Velmora.app/x", Entry::kSymlink, "."}},
       "Velmora.app/x: it appears twice"},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries = {{"Velmora.app/", Entry::kDir, "", 0755},
                                  {"Velmora.app/Contents/", Entry::kDir, "", 0755},
                                  {"Velmora.app/Contents/Info.plist", Entry::kFile, Plist("2.0.0")}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    std::string archive = tmp_ / "chain.tar.gz";
    ASSERT_FALSE(testing::WriteTarGz(archive, entries)) << c.name;
    std::string dest = Work();
    Error e = Extract(archive, dest);
    EXPECT_EQ(e.message(), c.refused) << c.name;
  }

  // Links that stay inside the app, through other links, are kept.
  std::string good = tmp_ / "good.tar.gz";
  ASSERT_FALSE(testing::WriteTarGz(good, {
      {"Velmora.app/", Entry::kDir, "", 0755},
      {"Velmora.app/Contents/", Entry::kDir, "", 0755},
      {"Velmora.app/Contents/MacOS/", Entry::kDir, "", 0755},
      {"Velmora.app/Contents/MacOS/velmora", Entry::kFile, "x", 0755},
      {"Velmora.app/a", Entry::kSymlink, "."},
      {"Velmora.app/bin", Entry::kSymlink, "a/Contents/MacOS"},
      {"Velmora.app/Contents/run", Entry::kSymlink, "../bin/../MacOS/velmora"},
  }));
  std::string dest = Work();
  ASSERT_FALSE(Extract(good, dest));
  EXPECT_EQ(files::ReadFile(dest + "/Velmora.app/Contents/run").value_or(""), "x");
}

// A damaged zip entry for which libarchive has no text: an error, never a crash of the app.
TEST_F(UpdateFiles, ExtractReportsADamagedEntryWithoutAText) {
  // A zip whose second entry's header is cut into (found by the archive fuzz program).
  const std::string damaged = base64::Decode(
      "UEsDBBQAAAAAAO8wkl0dnfsECgAAAAoAAAAiAAAAVmVsbW9yYS5hcHAvQ29udGVudHMvTWFjT1MvdmVsbW9yYSMhL2Jpbi9zaApQ"
      "AgEDSxQUAAAAAADvMJJdHZ37BObm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubmCgAAAAoAAAAiAAAAAAAAAAAAL3dvcmsv"
      "d3QvaDQ1L2J1aWxkL2Z1enovc2NyYXRjaC5tb2h2cDkvdmVsbW9yYS1mdXp6LWUyclFBRS9kZXN0Lw==").value_or("");
  ASSERT_FALSE(damaged.empty());
  std::string archive = tmp_ / "damaged.zip";
  ASSERT_FALSE(files::WriteFile(archive, damaged, 0600));
  Error e = Extract(archive, Work());
  ASSERT_TRUE(e);
  EXPECT_TRUE(HasPrefix(e.message(), archive + ": ")) << e.message();
}

// The app in the archive must be the version the feed names, and newer than
// the one installed; a refused update leaves nothing behind.
TEST_F(UpdateFiles, ApplyRefusesAnotherOrAnOlderVersion) {
  std::string app = tmp_ / "Apps/Velmora.app";
  MakeBundle(app, "0.3.4");
  MakeBundle(tmp_ / "old/Velmora.app", "0.3.3");
  std::string old_archive = Release(tmp_ / "old/Velmora.app", tmp_ / "dist");
  MakeBundle(tmp_ / "new/Velmora.app", "0.3.5");
  std::string new_archive = Release(tmp_ / "new/Velmora.app", tmp_ / "dist");
  struct Case {
    std::string name, archive, feed_version, current, err;
  };
  const Case cases[] = {
      {"the archive holds an older version", old_archive, "0.3.5", "",
       "the new app is version 0.3.3, not 0.3.5 as latest.json says; not installing it"},
      {"the feed names an older version", old_archive, "0.3.3", "",
       "0.3.3 is not newer than the installed 0.3.4; not installing it"},
      {"the same version", new_archive, "0.3.5", "0.3.5",
       "0.3.5 is not newer than the installed 0.3.5; not installing it"},
      {"an invalid version", new_archive, "0.3.5.1", "", "0.3.5.1 is not newer than the installed 0.3.4; not installing it"},
  };
  for (const auto& c : cases) {
    ApplyOptions opts{.bundle = app, .log = tmp_ / "update.log", .pid = 1, .current = c.current, .work = Work()};
    Error e = Apply(c.archive, {c.feed_version, "", {}}, log::Logger(), opts);
    EXPECT_EQ(e.message(), c.err) << c.name;
    EXPECT_FALSE(files::Exists(app + ".update")) << c.name;
    EXPECT_FALSE(ReadMarker()) << c.name;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(opts.work, ec)) << c.name;
    EXPECT_EQ(CurrentVersion(app), "0.3.4") << c.name;
  }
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
    ApplyOptions opts{.bundle = tmp_ / "Apps/Velmora.app", .log = tmp_ / "update.log", .pid = 1, .work = Work()};
    Error e = Apply(archive, {"2.0.0", "", {}}, log::Logger(), opts);
    EXPECT_EQ(e.message(), "the archive does not contain one app") << c.name;
    EXPECT_FALSE(files::Exists(tmp_ / "Apps/Velmora.app.update")) << c.name;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(opts.work, ec)) << c.name << ": nothing is left in the work folder";
  }

  auto bare = Apply(tmp_ / "none.tar.gz", {"2.0.0", "", {}}, log::Logger(), {});
  EXPECT_EQ(bare.message(), "updates apply to the installed app; this is a bare binary");
  EXPECT_EQ(Apply(tmp_ / "missing.tar.gz", {"2.0.0", "", {}}, log::Logger(),
                  {.bundle = tmp_ / "Apps/Velmora.app", .work = Work()})
                .message()
                .rfind("open the archive: ", 0),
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
  ApplyOptions opts{.bundle = app, .log = tmp_ / "logs/update.log", .pid = old, .work = Work(), .timing = fast_};
  ASSERT_FALSE(files::MkdirAll(tmp_ / "logs", 0755));
  ASSERT_FALSE(Apply(archive, {"2.0.0", "2026-03-05", {}}, logger, opts));
  EXPECT_EQ(Mode(opts.log) & 0777, 0600u) << "update.log is the user's alone";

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
  for (int i = 0; i < 200 && files::Exists(opts.work); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(files::Exists(opts.work)) << "the hand-over removes the work folder";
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
    Marker m{.target = "2.0.0", .from = "1.0.0", .started = std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                              std::chrono::system_clock::now()),
             .sha256 = "ab12", .url = "http://x/V-2.0.0.tar.gz"};
    EXPECT_FALSE(WriteMarker(m));
    HandOver h{.app = app, .new_app = app + ".update", .log = tmp_ / "update.log", .pid = pid, .version = "2.0.0",
               .from = "1.0.0", .work = Work(), .marker = MarkerPath().value_or(""), .timing = fast_};
    m.failed = "the new version could not be put in place";
    h.not_swapped = MarkerText(m);
    m.failed = "the new version did not start";
    h.not_started = MarkerText(m);
    return h;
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
  auto m = ReadMarker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->failed, "the new version could not be put in place");
}

// A new version that ends at once is not a start, even while another program
// of the same bundle runs (a mount or an attach): after the last attempt the
// old bundle is put back and started again, and the marker says what happened.
TEST_F(HandOverScriptTest, NewVersionThatDoesNotRunIsRolledBack) {
  std::string app = tmp_ / "Velmora.app";
  MakeBundle(app, "1.0.0");
  MakeBundle(app + ".update", "2.0.0", /*starts=*/false);
  auto attach = process::StartDetached(
      {"/bin/sh", "-c", "sleep 20", app + "/Contents/MacOS/velmora-attach", "mount"});
  ASSERT_TRUE(attach);
  HandOver h = Make(app, OldApp(0.1));
  EXPECT_EQ(Run(h), 1);
  ::kill(*attach, SIGTERM);
  auto lines = Lines(tmp_ / "update.log");
  std::vector<std::string> want = {"swapped bundles"};
  for (int n = 1; n <= 5; n++) want.push_back("start attempt " + std::to_string(n) + " failed; retrying");
  want.insert(want.end(), {"could not start the new version", "put back 1.0.0", "started 1.0.0 again"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
  EXPECT_EQ(CurrentVersion(app), "1.0.0") << "the old bundle is back";
  EXPECT_FALSE(files::Exists(app + ".old"));
  EXPECT_FALSE(files::Exists(app + ".failed"));
  EXPECT_FALSE(files::Exists(h.work)) << "the work folder goes";
  EXPECT_EQ(Lines(Events()), (std::vector<std::string>{"old app gone", "1.0.0 started"}));
  EXPECT_EQ(Mode(h.log) & 0777, 0600u);

  // The old version, started again, tells at once and does not try 2.0.0 again.
  UpdateOutcome o = Outcome("1.0.0");
  EXPECT_EQ(o.message,
            "The update to 2.0.0 did not complete: the new version did not start; this is still 1.0.0. Try again "
            "from Settings.");
  EXPECT_FALSE(o.succeeded);
  EXPECT_FALSE(ReadMarker());
  EXPECT_TRUE(Held(update::Release{"2.0.0", "", {"http://x/V-2.0.0.tar.gz", "AB12", 0}}));
  EXPECT_FALSE(Held(update::Release{"2.0.0", "", {"http://x/V-2.0.0.tar.gz", "cd34", 0}})) << "another archive";
  EXPECT_FALSE(Held(update::Release{"2.0.1", "", {"http://x/V-2.0.0.tar.gz", "ab12", 0}})) << "another version";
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
