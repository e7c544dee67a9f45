// A installed in a temporary folder finds B on a loopback web site, updates
// itself, and B runs from the same place and reports the update; and the
// ways that go wrong: another local user interfering, an archive that holds
// an older version, and a new version that does not start.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"

namespace velmora::app {
namespace {

std::string Plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n</dict>\n</plist>\n";
}

mode_t Mode(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(files::MkdirAll(tmp_ / "site", 0755));
    ASSERT_TRUE(srv_.set_mount_point("/download", tmp_ / "site"));
    srv_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      if (HasSuffix(req.path, ".tar.gz")) archive_gets_++;
    });
    int port = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    site_ = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    (void)files::WriteFile(Stop(), "", 0644);  // lets a stand-in that still waits end
    srv_.stop();
    thread_.join();
  }

  std::string App() const { return tmp_ / "home/Applications/Velmora.app"; }
  std::string Stop() const { return tmp_ / "stop"; }
  std::string UpdateLog() const { return tmp_ / "home/Library/Logs/Velmora/update.log"; }
  std::string Downloads() const { return tmp_ / "home/.cache/velmora/updates"; }

  // Lays out a bundle whose main program is the stand-in app, or the given script.
  void MakeBundle(const std::string& app, const std::string& version, const std::string& script = "") {
    ASSERT_FALSE(files::MkdirAll(app + "/Contents/MacOS", 0755));
    ASSERT_FALSE(files::WriteFile(app + "/Contents/Info.plist", Plist(version), 0644));
    auto bin = script.empty() ? files::ReadFile(STANDIN_APP) : Result<std::string>("#!/bin/sh\n" + script);
    ASSERT_TRUE(bin);
    ASSERT_FALSE(files::WriteFile(app + "/Contents/MacOS/velmora", *bin, 0755));
  }
  // Publishes a bundle on the site with scripts/release; gives the archive's file name.
  std::string Publish(const std::string& bundle, const std::string& out = "") {
    process::Output rel;
    Error e = process::Run(Context::Background(),
                           {RELEASE_SCRIPT, "-bundle", bundle, "-out", out.empty() ? tmp_ / "site" : out, "-url",
                            site_ + "/download"},
                           &rel);
    EXPECT_FALSE(e) << e.message() << ": " << rel.output;
    auto lines = SplitLines(rel.output);
    return lines.empty() ? "" : files::Base(lines[0]);
  }
  process::Options Env(std::map<std::string, std::optional<std::string>> more = {}) {
    process::Options opts;
    opts.env = {{"HOME", tmp_ / "home"},
                {"XDG_CONFIG_HOME", tmp_ / "home/.config"},
                {"XDG_CACHE_HOME", std::nullopt},
                {"TMPDIR", tmp_.Dir()},
                {"VELMORA_UPDATE_SITE", site_},
                {"VELMORA_STANDIN_OUT", tmp_ / "out"},
                {"VELMORA_STANDIN_STOP", Stop()}};
    for (auto& [k, v] : more) opts.env[k] = v;
    return opts;
  }
  // Runs the installed app until it quits (after a hand-over, or at once
  // when the stop file is there).
  void RunApp(const process::Options& opts) {
    process::Output a;
    Error e = process::Run(Context::Background(), {App() + "/Contents/MacOS/velmora"}, &a, opts);
    ASSERT_FALSE(e) << e.message() << ": " << a.output;
  }
  std::vector<std::string> Lines(const std::string& path) const {
    return SplitLines(files::ReadFile(path).value_or(""));
  }
  // Waits up to 60 s for a line of `path` that satisfies `ok`.
  bool WaitFor(const std::string& path, const std::function<bool(const std::string&)>& ok) const {
    for (int i = 0; i < 600; i++) {
      for (const auto& l : Lines(path))
        if (ok(l)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool WaitForLine(const std::string& path, const std::string& want) const {
    return WaitFor(path, [&](const std::string& l) { return l == want; });
  }
  // What is left in the download folder (planted entries aside).
  std::vector<std::string> LeftInDownloads(const std::string& planted = "") const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Downloads(), ec))
      if (e.path().filename() != planted) left.push_back(e.path().filename());
    return left;
  }
  // Checks what every attempt leaves: no work folder, no archive, no copy
  // beside the app, no old bundle; update.log the user's alone.
  void ExpectNothingLeft(const std::string& planted = "") {
    // The hand-over script removes its work folder and the old bundle as it
    // ends, which may be just after the new app has started: up to 30 s.
    auto settled = [&] {
      if (!LeftInDownloads(planted).empty()) return false;
      for (const char* suffix : {".update", ".old", ".failed"})
        if (files::Exists(App() + suffix)) return false;
      return true;
    };
    for (int i = 0; i < 300 && !settled(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(LeftInDownloads(planted).empty()) << "left: " << Join(LeftInDownloads(planted), ", ");
    EXPECT_EQ(Mode(Downloads()) & 0777, 0700u);
    for (const char* suffix : {".update", ".old", ".failed"}) EXPECT_FALSE(files::Exists(App() + suffix)) << suffix;
    if (files::Exists(UpdateLog())) {
      EXPECT_EQ(Mode(UpdateLog()) & 0777, 0600u);
    }
  }
  static std::string Join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
    return out;
  }

  testutil::TempDir tmp_{"velmora-e2e-"};
  httplib::Server srv_;
  std::thread thread_;
  std::string site_;
  std::atomic<int> archive_gets_{0};
};

TEST_F(EndToEnd, InstalledAppUpdatesItself) {
  MakeBundle(App(), "1.0.0");
  MakeBundle(tmp_ / "build/Velmora.app", "2.0.0");
  Publish(tmp_ / "build/Velmora.app");
  RunApp(Env());

  // The hand-over waits for A to be gone, swaps, starts B and checks after 6 s.
  bool started = WaitForLine(UpdateLog(), "started 2.0.0");
  ASSERT_TRUE(started) << files::ReadFile(UpdateLog()).value_or("");
  ASSERT_TRUE(WaitFor(tmp_ / "out", [](const std::string& l) { return HasPrefix(l, "2.0.0 status: "); }));
  (void)files::WriteFile(Stop(), "", 0644);

  auto out = Lines(tmp_ / "out");
  ASSERT_EQ(out.size(), 5u) << files::ReadFile(tmp_ / "out").value_or("");
  EXPECT_EQ(out[0], "1.0.0 running from " + App());
  EXPECT_EQ(out[1], "1.0.0 status: Installing Velmora 2.0.0… the app restarts in a moment.");
  EXPECT_EQ(out[2], "2.0.0 running from " + App());
  EXPECT_TRUE(std::regex_match(out[3], std::regex(R"(2\.0\.0 outcome: Updated to 2\.0\.0 on \d{1,2} [A-Z][a-z]{2} \d{4}\.)")))
      << out[3];
  EXPECT_TRUE(HasPrefix(out[4], "2.0.0 status: You are up to date (checked ")) << out[4];
  EXPECT_FALSE(files::Exists(tmp_ / "home/.config/Velmora/update.json")) << "the marker is gone once reported";
  ExpectNothingLeft();
}

// Another local user (uid 65534) owns the shared temporary folder's
// velmora-updates, plants a link there under the archive's name and keeps
// swapping a program of their own in under that name. None of it is used: the
// download goes to the user's private folder, and what is installed is what
// was checked. A link the user's own folder holds under that name is left
// alone as well.
TEST_F(EndToEnd, AnotherUserCannotTouchTheUpdate) {
  ASSERT_EQ(::chmod(tmp_.Dir().c_str(), 0711), 0);
  std::string shared = tmp_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

  MakeBundle(App(), "1.0.0");
  MakeBundle(tmp_ / "build/Velmora.app", "2.0.0");
  std::string name = Publish(tmp_ / "build/Velmora.app");
  // Their program, published as the same version under the same name.
  MakeBundle(tmp_ / "evil/Velmora.app", "2.0.0", "touch '" + tmp_.Path("pwned") + "'\nsleep 5\n");
  Publish(tmp_ / "evil/Velmora.app", tmp_ / "evil-site");
  std::string evil = shared + "/evil.tar.gz";
  ASSERT_FALSE(files::WriteFile(evil, files::ReadFile(tmp_ / ("evil-site/" + name)).value_or(""), 0644));
  ASSERT_EQ(::chmod(evil.c_str(), 0644), 0);
  std::string victim = tmp_ / "victim";
  ASSERT_FALSE(files::WriteFile(victim, "precious", 0600));

  // The user's own download folder holds a link under the archive's name.
  ASSERT_FALSE(files::MkdirAll(Downloads(), 0700));
  ASSERT_EQ(::symlink(victim.c_str(), (Downloads() + "/" + name).c_str()), 0);

  struct Attack {
    std::string name;
    std::string script;  // run as uid 65534 with D, NAME, VICTIM, EVIL, STOP set
  };
  const Attack attacks[] = {
      {"a link planted in their folder", "mkdir -m 0777 \"$D\" && ln -s \"$VICTIM\" \"$D/$NAME\" && touch \"$D/.ready\"\n"
                                         "while [ ! -e \"$STOP\" ]; do sleep 0.1; done\n"},
      {"the archive swapped after the download",
       "mkdir -m 0777 \"$D\" && touch \"$D/.ready\"\n"
       "while [ ! -e \"$STOP\" ]; do\n"
       "  if [ -f \"$D/$NAME\" ] && [ ! -L \"$D/$NAME\" ] && ! cmp -s \"$EVIL\" \"$D/$NAME\"; then\n"
       "    cp \"$EVIL\" \"$D/.swap\" && mv -f \"$D/.swap\" \"$D/$NAME\"\n"
       "  fi\n"
       "done\n"},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    (void)files::RemoveAll(tmp_ / "home/Applications");
    (void)files::RemoveAll(tmp_ / "out");
    (void)files::RemoveAll(UpdateLog());
    (void)files::RemoveAll(Stop());
    std::string d = shared + "/velmora-updates";
    (void)files::RemoveAll(d);
    MakeBundle(App(), "1.0.0");

    process::Options as_them;
    as_them.env = {{"D", d}, {"NAME", name}, {"VICTIM", victim}, {"EVIL", evil}, {"STOP", Stop()}};
    auto them = process::StartDetached(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", attack.script}, as_them);
    ASSERT_TRUE(them) << them.error().message();
    for (int i = 0; i < 100 && !files::Exists(d + "/.ready"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(files::Exists(d + "/.ready")) << "the other user's folder was not made";
    struct stat st{};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);

    RunApp(Env({{"TMPDIR", shared}}));
    ASSERT_TRUE(WaitForLine(UpdateLog(), "started 2.0.0")) << files::ReadFile(UpdateLog()).value_or("");
    ASSERT_TRUE(WaitFor(tmp_ / "out", [](const std::string& l) { return HasPrefix(l, "2.0.0 status: "); }));
    (void)files::WriteFile(Stop(), "", 0644);

    EXPECT_TRUE(files::ReadFile(victim).value_or("") == "precious") << "the victim was written over";
    EXPECT_FALSE(files::Exists(tmp_ / "pwned")) << "their program was installed and run";
    auto out = Lines(tmp_ / "out");
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2], "2.0.0 running from " + App()) << "the published app runs";
    EXPECT_TRUE(S_ISLNK(Mode(Downloads() + "/" + name))) << "the link in the user's folder stays";
    ExpectNothingLeft(name);
  }
}

// A feed that names a newer version whose archive holds an older one: refused
// with a clear text, nothing changes, and it is not downloaded again by
// itself while the feed stays the same.
TEST_F(EndToEnd, ADowngradeIsRefusedOnceAndNotRetried) {
  MakeBundle(App(), "1.0.0");
  MakeBundle(tmp_ / "build/Velmora.app", "0.9.0");
  Publish(tmp_ / "build/Velmora.app");
  std::string feed = files::ReadFile(tmp_ / "site/latest.json").value_or("");
  feed = std::regex_replace(feed, std::regex(R"("version": "0\.9\.0")"), R"("version": "2.0.0")");
  ASSERT_FALSE(files::WriteFile(tmp_ / "site/latest.json", feed, 0644));
  ASSERT_FALSE(files::WriteFile(Stop(), "", 0644));

  RunApp(Env());
  RunApp(Env());
  auto out = Lines(tmp_ / "out");
  ASSERT_EQ(out.size(), 4u) << files::ReadFile(tmp_ / "out").value_or("");
  EXPECT_EQ(out[1],
            "1.0.0 status: Update failed: the new app is version 0.9.0, not 2.0.0 as latest.json says; not "
            "installing it");
  EXPECT_TRUE(std::regex_match(out[3], std::regex(R"(1\.0\.0 status: Version 2\.0\.0 is available \(released .*\)\.)")))
      << out[3];
  EXPECT_EQ(archive_gets_.load(), 1) << "not downloaded again";
  EXPECT_EQ(files::ReadFile(App() + "/Contents/Info.plist").value_or(""), Plist("1.0.0"));
  EXPECT_FALSE(files::Exists(tmp_ / "home/.config/Velmora/update.json"));
  ExpectNothingLeft();
}

// A new version that ends at once: the hand-over puts the old app back and
// starts it; update.log says so, and the old app tells at its start and does
// not try that release again.
TEST_F(EndToEnd, ANewVersionThatDoesNotStartIsRolledBack) {
  MakeBundle(App(), "1.0.0");
  MakeBundle(tmp_ / "build/Velmora.app", "2.0.0", "exit 1\n");
  Publish(tmp_ / "build/Velmora.app");
  RunApp(Env({{"VELMORA_STANDIN_QUICK_HANDOVER", "1"}}));

  ASSERT_TRUE(WaitForLine(UpdateLog(), "started 1.0.0 again")) << files::ReadFile(UpdateLog()).value_or("");
  ASSERT_TRUE(WaitFor(tmp_ / "out", [](const std::string& l) { return HasPrefix(l, "1.0.0 status: Version"); }))
      << files::ReadFile(tmp_ / "out").value_or("");
  (void)files::WriteFile(Stop(), "", 0644);

  auto log = Lines(UpdateLog());
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"could not start the new version", "put back 1.0.0", "started 1.0.0 again"}));
  auto out = Lines(tmp_ / "out");
  ASSERT_EQ(out.size(), 5u) << files::ReadFile(tmp_ / "out").value_or("");
  EXPECT_EQ(out[1], "1.0.0 status: Installing Velmora 2.0.0… the app restarts in a moment.");
  EXPECT_EQ(out[2], "1.0.0 running from " + App());
  EXPECT_EQ(out[3],
            "1.0.0 outcome: The update to 2.0.0 did not complete: the new version did not start; this is still "
            "1.0.0. Try again from Settings.");
  EXPECT_TRUE(HasPrefix(out[4], "1.0.0 status: Version 2.0.0 is available")) << out[4];
  EXPECT_EQ(archive_gets_.load(), 1) << "the failed release is not installed again by itself";
  EXPECT_EQ(files::ReadFile(App() + "/Contents/Info.plist").value_or(""), Plist("1.0.0"));
  ExpectNothingLeft();
}

}  // namespace
}  // namespace velmora::app
