// A Location of the fake Graph server presented through a real FUSE mount
// and used as people do: ls -R, find, cat, cp -r, diff, a shell's ">".
// Skipped where /dev/fuse cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "extension/extension.h"
#include "extension/rclone_backend.h"
#include "locations/presentations.h"
#include "providerhost/testing/host_fixture.h"
#include "rclone/rc.h"

#include "testing/fuse_fixture.h"

namespace velmora::locations {
namespace {

using namespace std::chrono_literals;

TEST_F(FuseLocationTest, TheTreeListsCopiesAndReadsAsOnTheServer) {
  fresh_ = 0s;  // every open asks for the item
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events() << host_.log->Text();
  const std::string dir = Dir("Team Files");
  EXPECT_TRUE(host_.graph.RequestsMatching("/dl/").empty()) << "nothing is fetched ahead of use";

  auto find = Sh("cd " + Q(dir) + " && find . | LC_ALL=C sort");
  EXPECT_EQ(find.exit_code, 0) << find.output;
  EXPECT_EQ(find.output,
            ".\n./Docs\n./Docs/Empty\n./Docs/Straße ü.txt\n./Docs/h#sh 100%.bin\n./Docs/we]ird\n"
            "./Docs/we]ird/deep #2.txt\n./top.txt\n");
  auto ls = Sh("ls -lR " + Q(dir));
  EXPECT_EQ(ls.exit_code, 0) << ls.output;
  EXPECT_NE(ls.output.find("-r--r--r--"), std::string::npos) << ls.output;
  EXPECT_NE(ls.output.find("70000"), std::string::npos) << ls.output;
  EXPECT_TRUE(host_.graph.RequestsMatching("/dl/").empty()) << "listing fetches no contents";

  // cat and cp -r give the server's bytes.
  std::string bin = host_.graph.Content("Docs/h#sh 100%.bin", 0, 70000);
  auto cat = Sh("cat " + Q(dir + "/Docs/h#sh 100%.bin"));
  EXPECT_EQ(cat.exit_code, 0);
  EXPECT_TRUE(cat.output == bin) << "cat gave " << cat.output.size() << " bytes";
  const std::string out = host_.tmp.Path("copy");
  auto cp = Sh("cp -r " + Q(dir + "/Docs") + " " + Q(out));
  EXPECT_EQ(cp.exit_code, 0) << cp.output;
  EXPECT_EQ(files::ReadFile(out + "/Straße ü.txt").value_or(""), host_.graph.Content("Docs/Straße ü.txt", 0, 3000));
  EXPECT_EQ(files::ReadFile(out + "/we]ird/deep #2.txt").value_or(""),
            host_.graph.Content("Docs/we]ird/deep #2.txt", 0, 10));
  EXPECT_TRUE(files::IsDir(out + "/Empty"));
  auto diff = Sh("diff -r " + Q(dir + "/Docs") + " " + Q(out));
  EXPECT_EQ(diff.exit_code, 0) << diff.output;

  // Read again, unchanged: no second download.
  size_t downloads = host_.graph.RequestsMatching("/dl/").size();
  EXPECT_EQ(downloads, 3u);
  Sh("cat " + Q(dir + "/Docs/h#sh 100%.bin") + " > /dev/null");
  size_t items = host_.graph.RequestsMatching("/items/").size();
  auto again = Sh("cat " + Q(dir + "/Docs/h#sh 100%.bin"));
  EXPECT_TRUE(again.output == bin);
  EXPECT_EQ(host_.graph.RequestsMatching("/dl/").size(), downloads);
  EXPECT_GT(host_.graph.RequestsMatching("/items/").size(), items) << "the item was asked for at open";

  // A new version on the server is fetched again.
  host_.graph.Change("Docs/h#sh 100%.bin", 80000);
  auto changed = Sh("cat " + Q(dir + "/Docs/h#sh 100%.bin"));
  EXPECT_EQ(changed.output.size(), 80000u);
  EXPECT_TRUE(changed.output == host_.graph.Content("Docs/h#sh 100%.bin", 0, 80000));
  EXPECT_EQ(host_.graph.RequestsMatching("/dl/").size(), downloads + 1);
  auto stat = Sh("stat -c %s " + Q(dir + "/Docs/h#sh 100%.bin"));
  EXPECT_EQ(stat.output, "80000\n");
}

TEST_F(FuseLocationTest, WritesAnswerReadOnlyAndTheRefusalIsLogged) {
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string dir = Dir("Team Files");
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"a new file", "echo x > " + Q(dir + "/Docs/new.txt")},
      {"appending", "echo x >> " + Q(dir + "/top.txt")},
      {"mkdir", "mkdir " + Q(dir + "/Docs/New")},
      {"rm", "rm -f " + Q(dir + "/top.txt")},
      {"mv", "mv " + Q(dir + "/top.txt") + " " + Q(dir + "/Docs/top.txt")},
      {"touch", "touch " + Q(dir + "/top.txt")},
  };
  for (const auto& c : cases) {
    auto r = Sh(c.line);
    EXPECT_NE(r.exit_code, 0) << c.what;
    EXPECT_NE(r.output.find("Read-only file system"), std::string::npos) << c.what << ": " << r.output;
  }
  EXPECT_TRUE(host_.Logged("Velmora drives are read-only for now.")) << host_.log->Text();
  auto ls = Sh("ls " + Q(dir));
  EXPECT_EQ(ls.output, "Docs\ntop.txt\n");
}

TEST_F(FuseLocationTest, DisablingUnmountsAndASignalAfterASourceChangeListsAgain) {
  host_.graph.AddFolder("Other");
  host_.graph.AddFile("Other/only-here.txt", 7);
  listing_ttl_ = 1h;  // only the signal makes the folder's names go
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string dir = Dir("Team Files");
  EXPECT_EQ(Sh("ls " + Q(dir)).output, "Docs\nOther\ntop.txt\n");
  EXPECT_EQ(Sh("stat -c %s " + Q(dir + "/top.txt")).output, "5\n");

  // The drive's folder changes; the main program signals the domain.
  host_.WriteGraphDrive("team-files", "Other");
  ASSERT_TRUE(host_.registry->Signal("team-files"));
  EXPECT_TRUE(Eventually([&] { return host_.Logged("\"Team Files\" lists again"); })) << host_.log->Text();
  // The name known before is gone once the kernel has been told.
  EXPECT_TRUE(Eventually([&] { return Sh("stat " + Q(dir + "/top.txt")).exit_code != 0; }));
  EXPECT_EQ(Sh("ls " + Q(dir)).output, "only-here.txt\n");

  ASSERT_FALSE(host_.registry->SetEnabled("team-files", false));
  ASSERT_TRUE(WaitEvent("unmounted team-files")) << Events();
  EXPECT_FALSE(files::Exists(dir));
  ASSERT_FALSE(host_.registry->SetEnabled("team-files", true));
  ASSERT_TRUE(WaitEvent("presented team-files", 2)) << Events();
  EXPECT_EQ(Sh("ls " + Q(dir)).output, "only-here.txt\n");
  ASSERT_FALSE(host_.registry->Remove("team-files"));
  ASSERT_TRUE(WaitEvent("unmounted team-files", 2)) << Events();
  EXPECT_FALSE(files::Exists(dir)) << "a removed Location's folder goes";
  Stop();
  EXPECT_TRUE(host_.ManagerFiles().empty()) << "fetched files go with the presentation";
}

// Larger than the kernel reads ahead, so the rest is read through the folder.
constexpr int64_t kBigFile = 3 << 20;

TEST_F(FuseLocationTest, AFileOpenAcrossADisableReadsToItsEnd) {
  host_.graph.AddFile("big.bin", kBigFile);
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string dir = Dir("Team Files");
  const std::string want = host_.graph.Content("big.bin", 0, kBigFile);

  int fd = ::open((dir + "/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string got(4096, '\0');
  ASSERT_EQ(::read(fd, got.data(), got.size()), 4096);
  ASSERT_FALSE(host_.registry->SetEnabled("team-files", false));
  ASSERT_TRUE(WaitEvent("unmounted team-files")) << Events();
  EXPECT_FALSE(files::Exists(dir)) << "the folder leaves at once";
  auto rest = ReadRest(fd);
  ASSERT_TRUE(rest) << strerror(errno);
  EXPECT_TRUE(got + *rest == want) << "read " << got.size() + rest->size() << " bytes";
  EXPECT_EQ(::close(fd), 0) << strerror(errno);

  // Shown again while nothing is open: a fresh folder, and the old one let go.
  ASSERT_FALSE(host_.registry->SetEnabled("team-files", true));
  ASSERT_TRUE(WaitEvent("presented team-files", 2)) << Events();
  EXPECT_EQ(Sh("cat " + Q(dir + "/top.txt")).output, host_.graph.Content("top.txt", 0, 5));
}

TEST_F(FuseLocationTest, StoppingWaitsForOpenFilesUpToItsLimit) {
  host_.graph.AddFile("big.bin", kBigFile);
  const std::string want = host_.graph.Content("big.bin", 0, kBigFile);
  stop_wait_ = 1h;
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string path = Dir("Team Files") + "/big.bin";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string got(4096, '\0');
  ASSERT_EQ(::read(fd, got.data(), got.size()), 4096);
  std::thread stopper([&] { Stop(); });  // returns once the file is closed
  ASSERT_TRUE(WaitEvent("unmounted team-files")) << Events();
  auto rest = ReadRest(fd);
  ASSERT_TRUE(rest) << strerror(errno);
  EXPECT_TRUE(got + *rest == want);
  EXPECT_EQ(::close(fd), 0) << strerror(errno);
  stopper.join();

  // With no time to wait, stopping ends the serving of a file still open.
  stop_wait_ = 0s;
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files", 2)) << Events();
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(::read(fd, got.data(), got.size()), 4096);
  Stop();
  EXPECT_FALSE(ReadRest(fd));
  EXPECT_EQ(errno, ENOTCONN) << strerror(errno);
  ::close(fd);
  EXPECT_TRUE(host_.Logged("files were still open")) << host_.log->Text();
}

TEST_F(FuseLocationTest, AHungServerAnswersInTimeAndOtherFoldersStillList) {
  host_.graph.Inject(graph::testing::Fault{"/dl/", 1, 200, "", "application/octet-stream", {}, 20000ms});
  fetch_limit_ = 2s;
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string dir = Dir("Team Files");
  process::Output slow;
  auto t0 = Clock::now();
  std::thread reader([&] { slow = Sh("cat " + Q(dir + "/top.txt")); });
  EXPECT_TRUE(Eventually([&] { return host_.Logged("fetch "); }));  // the fetch hangs
  auto ls = Sh("ls " + Q(dir + "/Docs"));
  EXPECT_EQ(ls.exit_code, 0) << ls.output;
  EXPECT_LT(Clock::now() - t0, 2s) << "a slow fetch does not hold up a listing";
  reader.join();
  EXPECT_NE(slow.exit_code, 0);
  EXPECT_NE(slow.output.find("Connection timed out"), std::string::npos) << slow.output;
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_TRUE(host_.Logged("fetch Team Files/top.txt: fetch: no answer in time")) << host_.log->Text();
  Stop();
  host_.graph.Stop();  // ends the download still waiting
}

TEST_F(FuseLocationTest, AHungServerCostsAStatOfAKnownNameOneWait) {
  page_limit_ = 2s;
  listing_ttl_ = 0s;       // every look-up lists the folder again
  fuse_.entry_timeout = 0;  // and the kernel checks every name it knows
  fuse_.attr_timeout = 0;
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string file = Dir("Team Files") + "/top.txt";
  ASSERT_EQ(Sh("stat -c %s " + Q(file)).output, "5\n");

  host_.graph.Inject(graph::testing::Fault{"children", 10, 200, "", "application/json", {}, 20000ms});
  auto t0 = Clock::now();
  auto st = Sh("stat -c %s " + Q(file));
  const Duration took = Clock::now() - t0;
  EXPECT_NE(st.exit_code, 0);
  EXPECT_NE(st.output.find("Connection timed out"), std::string::npos) << st.output;
  const std::string text = host_.log->Text();
  size_t waits = 0;
  for (size_t at = text.find("list Team Files: list: no answer in time"); at != std::string::npos;
       at = text.find("list Team Files: list: no answer in time", at + 1))
    waits++;
  EXPECT_EQ(waits, 1u) << text;
  EXPECT_LT(took, 2 * page_limit_) << "one wait of the listing's limit, not two";
  Stop();
  host_.graph.Stop();  // ends the listings still waiting
}

// Programs waiting on a folder whose server holds the listing, more of them
// than requests are served at once: Ctrl-C ends each at once, one whose
// request is being served as well as those whose requests wait for a thread.
TEST_F(FuseLocationTest, ManyProgramsWaitingOnAHungFolderAreInterruptedAtOnce) {
  page_limit_ = 60s;
  fuse_.max_threads = 8;
  constexpr int kWaiters = 40;
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string dir = Dir("Team Files");
  ASSERT_EQ(Sh("ls " + Q(dir)).exit_code, 0);
  auto presenter = p_->PresenterOf("team-files");
  ASSERT_TRUE(presenter);
  host_.graph.Inject(graph::testing::Fault{"children", 1000, 200, "", "application/json", {}, 120000ms});

  std::vector<pid_t> waiters;
  std::set<pid_t> reaped;
  auto start = [&](int i) {
    std::string path = dir + "/Docs/waiting-" + std::to_string(i);
    char* argv[] = {const_cast<char*>("stat"), path.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "stat", nullptr, nullptr, argv, environ), 0);
    waiters.push_back(pid);
  };
  // Whether the program has ended by `until`.
  auto ended = [&](pid_t pid, Clock::time_point until) {
    for (;; std::this_thread::sleep_for(5ms)) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return reaped.insert(pid).second;
      if (Clock::now() >= until) return false;
    }
  };
  // The first one's request is being served; the rest fill every thread and
  // queue behind them.
  start(0);
  ASSERT_TRUE(Eventually([&] { return presenter->Waiting() >= 1; })) << host_.log->Text();
  for (int i = 1; i < kWaiters; i++) start(i);
  ASSERT_TRUE(Eventually([&] { return presenter->Waiting() >= fuse_.max_threads; }))
      << "the requests for one folder wait one at a time";

  // Ctrl-C to one being served, to the last one started, then to all the others.
  auto interrupt = [&](const std::vector<pid_t>& pids) {
    auto t0 = Clock::now();
    for (pid_t pid : pids) ::kill(pid, SIGINT);
    size_t n = 0;
    for (pid_t pid : pids) n += ended(pid, t0 + 10s);
    EXPECT_EQ(n, pids.size()) << "Ctrl-C did not end every waiting program";
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const double served = interrupt({waiters.front()});
  const double last = interrupt({waiters.back()});
  const double rest = interrupt(std::vector<pid_t>(waiters.begin() + 1, waiters.end() - 1));
  std::printf("Ctrl-C ended the one being served in %.3f s, the last of %d in %.3f s, the other %d in %.3f s\n",
              served, kWaiters, last, kWaiters - 2, rest);
  for (pid_t pid : waiters)
    if (!reaped.count(pid)) ::kill(pid, SIGKILL);
  host_.graph.Stop();  // ends the listing still waiting, and so the programs left
  Stop();
  for (pid_t pid : waiters)
    if (!reaped.count(pid)) ::waitpid(pid, nullptr, 0);
}

TEST_F(FuseLocationTest, AnRcloneDriveThroughTheRealDaemon) {
  testutil::TempDir tree;
  const std::map<std::string, std::string> files = {
      {"Docs/Straße ü.txt", "non-ascii"}, {"Docs/h#sh 100%.txt", std::string(200000, 'h')},
      {"we]ird/deep #2.txt", "deep"},     {"[draft] plan.txt", "bracket"},
  };
  for (const auto& [path, contents] : files) {
    ASSERT_FALSE(files::MkdirAll(files::Dir(tree / path), 0755));
    ASSERT_FALSE(files::WriteFile(tree / path, contents, 0644));
  }
  ASSERT_FALSE(files::MkdirAll(tree / "Empty", 0755));
  testutil::ScopedEnv config("RCLONE_CONFIG", host_.tmp / "rclone.conf");
  testutil::ScopedEnv cache("RCLONE_CACHE_DIR", host_.tmp / "rclone-cache");
  ASSERT_FALSE(files::WriteFile(host_.tmp / "rclone.conf", "[tree]\ntype = alias\nremote = " + tree.Dir() + "\n", 0600));
  auto rc = ::velmora::rclone::StartRC(Context::Background(), log::Logger());
  ASSERT_TRUE(rc) << rc.error().message();
  json::Value v = json::Value::object();
  v["path"] = "";
  v["label"] = "Team Files";
  v["backend"] = "rclone";
  v["fs"] = "tree:";
  v["rc_url"] = (*rc)->url;
  v["rc_auth"] = (*rc)->Auth();
  host_.WriteDescriptor("team-files", json::Marshal(v));

  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string dir = Dir("Team Files");
  auto find = Sh("cd " + Q(dir) + " && find . | LC_ALL=C sort");
  EXPECT_EQ(find.output,
            ".\n./Docs\n./Docs/Straße ü.txt\n./Docs/h#sh 100%.txt\n./Empty\n./[draft] plan.txt\n./we]ird\n"
            "./we]ird/deep #2.txt\n")
      << find.output;
  auto cp = Sh("cp -r " + Q(dir) + " " + Q(host_.tmp.Path("copy")));
  EXPECT_EQ(cp.exit_code, 0) << cp.output;
  auto diff = Sh("diff -r " + Q(tree.Dir()) + " " + Q(host_.tmp.Path("copy")));
  EXPECT_EQ(diff.exit_code, 0) << diff.output;
  EXPECT_EQ(Sh("cat " + Q(dir + "/we]ird/deep #2.txt")).output, "deep");
  EXPECT_NE(Sh("echo x > " + Q(dir + "/new.txt")).output.find("Read-only file system"), std::string::npos);
  Stop();
  EXPECT_FALSE((*rc)->Stop());
}

// A file read while its download is held at a tenth: the first bytes come
// at once, a reader past them waits for them, every byte is the server's,
// and the file is kept whole for the next read. A download cut off fails
// the read waiting past its written part.
TEST_F(FuseLocationTest, AFileIsReadWhileItsDownloadGoesOn) {
  constexpr int64_t kSize = 4 << 20;
  constexpr int64_t kHeld = kSize / 10;
  host_.graph.AddFile("big.bin", kSize);
  host_.graph.AddFile("cut.bin", kSize);
  const std::string want = host_.graph.Content("big.bin", 0, kSize);
  fetch_limit_ = 30s;  // an open that waits for the whole file fails in this time
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string dir = Dir("Team Files");
  auto read_at = [](int fd, int64_t off, size_t n) -> std::optional<std::string> {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
  };

  int fd = -1;
  struct AtEnd {  // on every way out: nothing held, nothing left open in the folder
    graph::testing::FakeGraph& graph;
    int& fd;
    ~AtEnd() {
      graph.ResumeDownloads();
      if (fd >= 0) ::close(fd);
    }
  } at_end{host_.graph, fd};
  host_.graph.HoldDownloadsAt(kHeld);
  fd = ::open((dir + "/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  auto head = read_at(fd, 0, 65536);
  ASSERT_TRUE(head) << strerror(errno);
  EXPECT_TRUE(*head == want.substr(0, 65536)) << "the first bytes, while the download is held";
  auto past = std::async(std::launch::async, [&] { return read_at(fd, kSize / 2, 100000); });
  EXPECT_EQ(past.wait_for(200ms), std::future_status::timeout) << "a read past the written part waits";
  host_.graph.ResumeDownloads();
  auto middle = past.get();
  ASSERT_TRUE(middle) << strerror(errno);
  EXPECT_TRUE(*middle == want.substr(kSize / 2, 100000));
  auto all = read_at(fd, 0, kSize + 100);
  ASSERT_TRUE(all) << strerror(errno);
  EXPECT_EQ(all->size(), static_cast<size_t>(kSize));
  EXPECT_TRUE(*all == want) << "every byte is the server's";
  EXPECT_EQ(::close(fd), 0);
  fd = -1;
  const size_t downloads = host_.graph.RequestsMatching("/dl/").size();
  EXPECT_TRUE(Sh("cat " + Q(dir + "/big.bin")).output == want);
  EXPECT_EQ(host_.graph.RequestsMatching("/dl/").size(), downloads) << "kept whole once complete";

  host_.graph.HoldDownloadsAt(kHeld);
  fd = ::open((dir + "/cut.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_TRUE(read_at(fd, 0, 4096));
  auto cut = std::async(std::launch::async, [&] {
    auto r = read_at(fd, kSize / 2, 4096);
    return r ? 0 : errno;
  });
  EXPECT_EQ(cut.wait_for(200ms), std::future_status::timeout);
  host_.graph.ResumeDownloads(/*fail=*/true);
  EXPECT_EQ(cut.get(), EIO) << "the download's failure";
}

// The app quits (its rclone daemon stops) while the Location stays
// presented: the folder answers at once, "Host is down", and serves again
// without a remount once the app has started a daemon and written its address.
TEST_F(FuseLocationTest, AnRcloneLocationWhoseDaemonIsGoneFailsAtOnceAndComesBack) {
  testutil::TempDir tree;
  for (const auto& [path, contents] : std::map<std::string, std::string>{
           {"a.txt", "first"}, {"b.txt", "second"}, {"Other/c.txt", "third"}}) {
    ASSERT_FALSE(files::MkdirAll(files::Dir(tree / path), 0755));
    ASSERT_FALSE(files::WriteFile(tree / path, contents, 0644));
  }
  testutil::ScopedEnv config("RCLONE_CONFIG", host_.tmp / "rclone.conf");
  testutil::ScopedEnv cache("RCLONE_CACHE_DIR", host_.tmp / "rclone-cache");
  ASSERT_FALSE(files::WriteFile(host_.tmp / "rclone.conf", "[quits]\ntype = alias\nremote = " + tree.Dir() + "\n", 0600));
  auto start_daemon = [&]() -> std::shared_ptr<::velmora::rclone::RC> {
    auto rc = ::velmora::rclone::StartRC(Context::Background(), log::Logger());
    if (!rc) return nullptr;
    json::Value v = json::Value::object();
    v["path"] = "";
    v["label"] = "Team Files";
    v["backend"] = "rclone";
    v["fs"] = "quits:";  // a remote of its own: listings are cached per remote in the process
    v["rc_url"] = (*rc)->url;
    v["rc_auth"] = (*rc)->Auth();
    host_.WriteDescriptor("team-files", json::Marshal(v));
    return *rc;
  };
  auto rc = start_daemon();
  ASSERT_TRUE(rc);
  Start();
  ASSERT_TRUE(WaitEvent("presented team-files")) << Events();
  const std::string dir = Dir("Team Files");
  EXPECT_EQ(Sh("cat " + Q(dir + "/a.txt")).output, "first");

  ASSERT_FALSE(rc->Stop());  // the app quits
  auto t0 = Clock::now();
  auto cat = Sh("cat " + Q(dir + "/b.txt"));   // a file not read before
  auto ls = Sh("ls " + Q(dir + "/Other"));     // a folder not listed before
  auto again = Sh("cat " + Q(dir + "/b.txt"));
  const Duration took = Clock::now() - t0;
  for (const auto* r : {&cat, &ls, &again}) {
    EXPECT_NE(r->exit_code, 0);
    EXPECT_NE(r->output.find("Host is down"), std::string::npos) << r->output;
  }
  EXPECT_LT(took, 10s) << "no waiting for a daemon that is not there";
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const auto& line : host_.LogLines()) n += line.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("the rclone daemon is not running"), 1) << host_.log->Text();
  EXPECT_EQ(count("fetch Team Files/b.txt"), 0) << host_.log->Text();
  EXPECT_EQ(count("list Team Files/Other"), 0) << host_.log->Text();

  // The app starts again: a new daemon, on another port, with a new credential.
  rc = start_daemon();
  ASSERT_TRUE(rc);
  EXPECT_EQ(Sh("cat " + Q(dir + "/b.txt")).output, "second");
  // (the folder's failed listing answers look-ups for a moment more)
  EXPECT_TRUE(Eventually([&] { return Sh("cat " + Q(dir + "/Other/c.txt")).output == "third"; }, 5s));
  EXPECT_EQ(count("the rclone daemon answers again"), 1) << host_.log->Text();
  Stop();
  EXPECT_FALSE(rc->Stop());
}

}  // namespace
}  // namespace velmora::locations
