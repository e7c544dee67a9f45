// The mounted drive against a server that sends malformed replies or stops
// answering: a bad reply fails its one operation with EIO and the mount goes
// on; a stopped server makes no operation wait past the limit, and a caller
// that is interrupted gets its answer at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "attach/testing/reply_proxy.h"
#include "attach_fixture.h"
#include "base/files.h"
#include "base/text.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

constexpr size_t kResults = 28;  // past the reply header and the status

TEST_F(ProgramTest, AMalformedReplyFailsItsOperationWithEioAndTheMountGoesOn) {
  ASSERT_FALSE(vol_->WriteFile("folder/a.txt", "alpha"));
  ASSERT_FALSE(vol_->WriteFile("data.txt", "some data"));
  ReplyProxy proxy(serving_.listener->Port());
  ASSERT_GT(proxy.Port(), 0);
  process::Output out;
  ASSERT_FALSE(Attach({"-port", std::to_string(proxy.Port())}, &out)) << out.output;

  const std::string dir = Quote(dir_);
  auto no_type = [](std::string& r) { SetWord(r, kResults, 4194304); };
  auto lookup_no_type = [](std::string& r) { SetWord(r, kResults + 4 + (WordAt(r, kResults) + 3) / 4 * 4 + 4, 4194304); };
  auto cut = [](std::string& r) { r.resize(std::min<size_t>(120, r.size() - 1)); };
  struct Case {
    const char* name;
    uint32_t procedure;
    std::function<void(std::string&)> damage;
    std::string line, want;
  };
  const Case cases[] = {
      {"a listing cut short", NFS3_READDIRPLUS, cut, "ls " + dir + "/folder", "a.txt\n"},
      {"a look-up with no file type", NFS3_LOOKUP, lookup_no_type, "cat " + dir + "/folder/a.txt", "alpha"},
      {"a read cut short", NFS3_READ, cut, "cat " + dir + "/data.txt", "some data"},
      // The kernel keeps the attributes of the root for a second: asked again until it asks.
      {"attributes with no file type", NFS3_GETATTR, no_type, "stat -c %F " + dir, "directory\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    proxy.SetDamage([&k](uint32_t program, uint32_t procedure, std::string& r) {
      if (program == NFS_PROGRAM && procedure == k.procedure) k.damage(r);
    });
    Result<std::string> bad = k.want;
    for (auto until = Clock::now() + 10s; bad && Clock::now() < until;) {
      bad = Shell(k.line + " 2>&1");
      if (bad) std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("Input/output error"), std::string::npos) << bad.error().message();
    EXPECT_TRUE(Answers(dir_));

    proxy.SetDamage({});
    auto good = Shell(k.line);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(*good, k.want);
  }
  EXPECT_TRUE(Mounted());
}

// Random damage to the replies while programs use the mount, with a fixed
// seed and bounded in count and time: the program never reads outside a reply
// (the sanitizers would end it), and once replies are whole again the mount
// answers as before.
TEST_F(ProgramTest, RandomlyDamagedRepliesLeaveTheMountWorking) {
  for (int i = 0; i < 30; i++) ASSERT_FALSE(vol_->WriteFile(fmt::format("tree/d{}/f{}.txt", i % 5, i), "content"));
  ASSERT_FALSE(vol_->WriteFile("big.bin", std::string(3 << 20, 'b')));
  ReplyProxy proxy(serving_.listener->Port());
  ASSERT_GT(proxy.Port(), 0);
  process::Output out;
  ASSERT_FALSE(Attach({"-port", std::to_string(proxy.Port()), "-timeout", "2s"}, &out)) << out.output;

  std::mt19937 rng(1218);
  std::mutex rng_mu;
  std::atomic<int> damaged{0};
  proxy.SetDamage([&](uint32_t program, uint32_t, std::string& r) {
    std::lock_guard lk(rng_mu);
    if (program != NFS_PROGRAM || rng() % 100 >= 30 || r.empty()) return;  // three replies in ten
    damaged++;
    const size_t at = rng() % r.size();
    switch (rng() % 4) {
      case 0: r.resize(at); break;
      case 1: r[at] = static_cast<char>(r[at] ^ (1 << (rng() % 8))); break;
      case 2: SetWord(r, at & ~size_t{3}, static_cast<uint32_t>(rng())); break;
      default: SetWord(r, at & ~size_t{3}, 0xffffffffu); break;
    }
  });
  const std::string dir = Quote(dir_);
  const std::string lines[] = {
      "ls -lR " + dir + "/tree",
      "find " + dir + " -type f",
      "cat " + dir + "/tree/d1/f1.txt " + dir + "/big.bin | wc -c",
      "stat " + dir + "/tree/d2 " + dir + "/big.bin " + dir + "/nothing",
  };
  const auto until = Clock::now() + 5s;
  for (int round = 0; round < 200 && Clock::now() < until; round++) {
    (void)Shell(lines[round % std::size(lines)] + " >/dev/null 2>&1", 30s);
  }
  EXPECT_GT(damaged.load(), 10);

  // What the kernel kept from a damaged reply that still made sense (a size,
  // a kind) lasts a second: asked again until it is gone.
  proxy.SetDamage({});
  const std::string check = "find " + dir + "/tree -type f | wc -l; cat " + dir + "/big.bin | wc -c";
  const std::string want = "30\n" + std::to_string(3 << 20) + "\n";
  Result<std::string> got = std::string();
  for (auto stop = Clock::now() + 10s; Clock::now() < stop; std::this_thread::sleep_for(200ms)) {
    got = Shell(check);
    if (got && *got == want) break;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(Mounted());
}

// The program mounted through a proxy a test can stop, with `extra` flags.
class StoppedServerTest : public ProgramTest {
 protected:
  void AttachThroughProxy(std::vector<std::string> extra) {
    proxy_ = std::make_unique<StoppableProxy>(serving_.listener->Port());
    ASSERT_GT(proxy_->Pid(), 0);
    extra.insert(extra.begin(), {"-port", std::to_string(proxy_->Port())});
    process::Output out;
    ASSERT_FALSE(Attach(extra, &out)) << out.output;
  }
  void Stop() { ASSERT_EQ(::kill(proxy_->Pid(), SIGSTOP), 0); }
  void TearDown() override {
    if (proxy_) ::kill(proxy_->Pid(), SIGCONT);
    ProgramTest::TearDown();
    proxy_.reset();
  }
  std::unique_ptr<StoppableProxy> proxy_;
};

TEST_F(StoppedServerTest, EveryOperationEndsWithinTheTimeout) {
  for (int i = 0; i < 4; i++) ASSERT_FALSE(vol_->WriteFile(fmt::format("f{}", i), std::string(100000, 'x')));
  // Two connections for eight callers: most of them wait for a connection first.
  AttachThroughProxy({"-timeout", "4s", "-connections", "2"});
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    int fd = ::open(fmt::format("{}/f{}", dir_, i).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back(fd);
  }
  Stop();
  std::vector<double> took(8);
  std::vector<int> errs(8);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&, i] {
      const auto t0 = Clock::now();
      char buf[4096];
      struct stat st{};
      int r = i < 4 ? static_cast<int>(::pread(fds[i], buf, sizeof buf, 0))
                    : ::stat(fmt::format("{}/missing-{}", dir_, i).c_str(), &st);
      errs[i] = r < 0 ? errno : 0;
      took[i] = std::chrono::duration<double>(Clock::now() - t0).count();
    });
  }
  for (auto& t : callers) t.join();
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i < 4 ? "a read" : "a look-up");
    EXPECT_EQ(errs[i], EIO);
    EXPECT_LT(took[i], 4 + 2.5) << "seconds";  // the limit, with room for a loaded machine
  }
  EXPECT_TRUE(Answers(dir_));
}

// Whether process `pid` is waiting in the FUSE file system.
bool WaitsInFuse(pid_t pid) {
  auto wchan = files::ReadFile(fmt::format("/proc/{}/wchan", pid));
  return wchan && (wchan->find("fuse") != std::string::npos || wchan->find("request_wait") != std::string::npos);
}

TEST_F(StoppedServerTest, AnInterruptedCallerReturnsAtOnce) {
  ASSERT_FALSE(vol_->WriteFile("data.bin", std::string(100000, 'x')));
  AttachThroughProxy({"-timeout", "30s"});
  Stop();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int signal;
  };
  const Case cases[] = {
      {"a look-up and Ctrl-C", {"stat", dir_ + "/missing-1"}, SIGINT},
      {"a read and SIGTERM", {"cat", dir_ + "/data.bin"}, SIGTERM},
      {"a look-up and SIGTERM", {"stat", dir_ + "/missing-2"}, SIGTERM},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto child = process::Child::Start(k.argv);
    ASSERT_TRUE(child) << child.error().message();
    for (auto until = Clock::now() + 5s; !WaitsInFuse((*child)->Pid()) && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(WaitsInFuse((*child)->Pid()));
    const auto t0 = Clock::now();
    ASSERT_FALSE((*child)->Signal(k.signal));
    auto ended = (*child)->WaitFor(10s);
    EXPECT_TRUE(ended.has_value());
    EXPECT_LT(Clock::now() - t0, 2s);  // not the 30 s limit
  }
  EXPECT_TRUE(Answers(dir_));
}

}  // namespace
}  // namespace velmora::attach
