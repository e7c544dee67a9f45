// One running app per user, on the real lock file and local socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/shell/instance.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"

using namespace velmora;
using namespace velmora::app;
using namespace std::chrono_literals;

namespace {

// A running app serving later starts until the value goes.
class Running {
 public:
  explicit Running(const std::string& dir) : inst_(LinuxInstance(dir)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  // Cancel comes before join: the serving thread runs until its context ends, so joining first
  // would wait for good. The joinable check covers a value whose Serve was never called.
  ~Running() {
    cancel_();
    if (th_.joinable()) th_.join();
  }
  Result<bool> Claim() { return inst_->Claim(Context::Background(), ""); }
  void Serve() {
    // The callback runs on this thread while the test reads Got from its own, so both sides take
    // mu_.
    th_ = std::thread([this] {
      inst_->Serve(ctx_, [this](std::string show) {
        std::lock_guard lk(mu_);
        got_.push_back(std::move(show));
      });
    });
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::shared_ptr<Instance> inst_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  // Members go in reverse order, so mu_ and got_ are destroyed before th_. Only the join in the
  // destructor body keeps the callback from using them after that.
  std::thread th_;
  std::mutex mu_;
  std::vector<std::string> got_;
};

// The connections to the local socket at `path` that its listener has not accepted yet: the kernel lists
// each in /proc/net/unix under the listener's path, beside the listener itself.
int Unaccepted(const std::string& path) {
  auto table = files::ReadFile("/proc/net/unix");
  if (!table) return -1;
  int n = 0;
  for (std::string_view rest = *table; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // A last line without a newline makes line.size() + 1 one more than what is left, and
    // remove_prefix past the end is undefined; min caps it.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // The path must end the line and follow a space, so a longer path with the same ending does
    // not count. The strict size comparison keeps the index of that space from going below zero.
    if (line.size() > path.size() && line.substr(line.size() - path.size()) == path &&
        line[line.size() - path.size() - 1] == ' ')
      n++;
  }
  // The listener's own line is taken off: a listener and one waiting connection are two lines and
  // give 1. No matching line gives -1, the same as an unreadable table.
  return n - 1;
}

// Plays a later start of the app: each call makes an instance of its own over the same folder, and
// the limit keeps a claim without an answer from hanging the test.
Result<bool> ClaimWithin(const std::string& dir, std::string_view show, Duration limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto r = LinuxInstance(dir)->Claim(ctx, show);
  cancel();
  return r;
}

TEST(LinuxInstance, LaterStartsHandOverTheirPage) {
  testutil::TempDir dir;
  Running first(dir.Dir());
  ASSERT_EQ(first.Claim().value_or(false), true);
  first.Serve();

  // An empty text must still arrive as an entry of its own, and a text of 1000 characters arrives
  // cut to kMaxShowText.
  struct Case {
    std::string show, want;
  } cases[] = {
      {"add:2", "add:2"},
      {"", ""},
      {"drives\nsettings", "drives settings"},  // one request is one line
      {std::string(1000, 'x'), std::string(kMaxShowText, 'x')},
  };
  for (const auto& c : cases) {
    auto r = ClaimWithin(dir.Dir(), c.show, 5s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(*r) << "a later start ends";
  }
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.want);
  // Got is read without waiting, so this holds only if a claim returns after its text has reached
  // the callback. The claims run one after another, which fixes the order.
  EXPECT_EQ(first.Got(), want);
}

TEST(LinuxInstance, ALaterStartWaitsForTheRunningAppToListen) {
  testutil::TempDir dir;
  Running first(dir.Dir());
  ASSERT_EQ(first.Claim().value_or(false), true);
  // If an assertion below ends the test early, the future's destructor still waits for the claim,
  // for up to 30 seconds. It is declared after dir and first, so both outlive the thread that
  // refers to dir.
  auto later = std::async(std::launch::async, [&] { return ClaimWithin(dir.Dir(), "accounts", 30s); });
  // The running app is still building its window: the later start's connection waits to be accepted.
  ASSERT_TRUE(testutil::WaitFor([&] { return Unaccepted(dir / "app.sock") == 1; }));
  // Serving starts only once the connection is seen waiting; started earlier, the test could pass
  // without a later start ever having had to wait.
  first.Serve();
  auto r = later.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(first.Got(), std::vector<std::string>{"accounts"});
}

TEST(LinuxInstance, WhatAnEndedAppLeftBehindIsTakenOver) {
  testutil::TempDir dir;
  {
    // Claimed but never served: the lock is given up at the end of this block without a serving
    // thread having run.
    Running crashed(dir.Dir());
    ASSERT_EQ(crashed.Claim().value_or(false), true);
  }
  // A socket file without a listener, as a killed app leaves it.
  ASSERT_FALSE(files::WriteFile(dir / "app.sock", "", 0600));
  Running next(dir.Dir());
  auto r = next.Claim();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  next.Serve();
  // Shows that the new owner can be reached and not just that it got the lock. value_or(true)
  // turns an error into a failed check.
  EXPECT_EQ(ClaimWithin(dir.Dir(), "drives", 5s).value_or(true), false);
  EXPECT_EQ(next.Got(), std::vector<std::string>{"drives"});
}

TEST(LinuxInstance, ARunningAppThatNeverAnswersIsAnError) {
  testutil::TempDir dir;
  int fd = ::open((dir / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so this descriptor shuts out a second open
  // of the file even within one process. Nothing listens on the socket, so the claim finds a held
  // lock and no answer.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The descriptor is closed before the result is checked, since a failing ASSERT leaves the test
  // at once.
  auto r = ClaimWithin(dir.Dir(), "drives", 300ms);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("the app is already running but does not answer"), std::string::npos)
      << r.error().message();
}

TEST(RuntimeDir, APrivateFolderOfTheUser) {
  testutil::TempDir dir;
  {
    testutil::ScopedEnv env("XDG_RUNTIME_DIR", dir.Dir());
    auto r = RuntimeDir();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, dir / "velmora");
    struct stat st{};
    ASSERT_EQ(::stat(r->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The folder now exists with 0755, so the second call must refuse it and not quietly accept or
    // tighten it.
    ASSERT_EQ(::chmod(r->c_str(), 0755), 0);
    auto open = RuntimeDir();
    ASSERT_FALSE(open.ok()) << "a folder others may enter could carry their socket";
    EXPECT_NE(open.error().message().find("not a private folder"), std::string::npos);
  }
}

TEST(RuntimeDir, WithoutARuntimeFolderAFolderInTheUsersHome) {
  // Never /tmp/velmora-<uid>: another user could make that folder first and
  // so turn the one-running-app guard off.
  for (std::optional<std::string> runtime : {std::optional<std::string>(), std::optional<std::string>("run")}) {
    testutil::TempDir dir;
    testutil::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    testutil::ScopedEnv state("XDG_STATE_HOME", dir / "state");
    auto r = RuntimeDir();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, dir / "state/velmora/run");
    struct stat st{};
    // lstat does not follow a symbolic link, so a link at this path would be judged itself and not
    // the folder it points to.
    ASSERT_EQ(::lstat(r->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(RuntimeDir().value_or(""), *r) << "found again at the next start";
  }
}

TEST(RuntimeDir, AFolderAnotherUserMadeFirstIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A shared folder like /tmp, where another user made "velmora" before us,
  // private to them or open to all.
  for (const char* mode : {"0700", "0777"}) {
    testutil::TempDir dir;
    // Search permission for others lets the second user pass through to the shared folder without
    // listing this one.
    ASSERT_EQ(::chmod(dir.Dir().c_str(), 0711), 0);
    std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // The umask cuts the mode given to mkdir, for example 0777 to 0755 under 022, so chmod sets
    // the full mode and the sticky bit afterwards.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    process::Output out;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Error made = process::Run(ctx,
                              {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "mkdir", "-m", mode,
                               shared + "/velmora"},
                              &out);
    cancel();
    ASSERT_FALSE(made) << made.message() << out.output;
    testutil::ScopedEnv env("XDG_RUNTIME_DIR", shared);
    auto r = RuntimeDir();
    ASSERT_FALSE(r.ok()) << mode << ": " << *r;
    // The 0700 round shows that the mode alone does not decide: the folder is closed to others,
    // yet it belongs to someone else.
    EXPECT_NE(r.error().message().find(shared + "/velmora: not a private folder of this user"), std::string::npos)
        << r.error().message();
  }
}

}  // namespace
