// Attaching with a fake system: validation, the NULL probe, the two attempts,
// Bonjour names with a fake dns-sd, stale registrations and mounts, and the
// once-only unmount. The mount table parser is tested here as well.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/testing/programs.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "internal.h"
#include "mount/mount.h"
#include "mount/mountinfo.h"
#include "mount/testing/fake_system.h"
#include "net/socket.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::mount {
namespace {

using namespace std::chrono_literals;

using testutil::ScopedEnv;
using testutil::TempDir;

// The text of a file that a child process writes, once it is there.
// The file's text once it holds a whole line (the fake writes after creating it).
Result<std::string> WaitForFile(const std::string& path) {
  // Up to 250 reads, 20 ms apart, so a slow child gets about five seconds. The trailing newline is
  // the sign that the line is complete: a file that exists but is still empty or half written does
  // not end the wait.
  for (int i = 0; i < 250; i++) {
    auto text = files::ReadFile(path);
    if (text && HasSuffix(*text, "\n")) return text;
    std::this_thread::sleep_for(20ms);
  }
  // After the wait runs out the last read is given as it is, a read error or a partial text, so
  // the caller's assertion reports the state the file was left in.
  return files::ReadFile(path);
}

// A label no other test process uses (stale registrations are found by label
// across the whole machine).
std::string UniqueLabel(std::string_view base) { return fmt::format("{}{}", base, ::getpid()); }

// A loopback listener that answers every connection with `reply` (or stays
// silent when it is empty).
class FakeServer {
 public:
  // When the listener cannot be opened, the constructor returns without a thread and `port_` stays
  // -1. The thread captures `this` and is started in the constructor body, after every member,
  // `stop_` included, has been initialised.
  explicit FakeServer(std::string reply) : reply_(std::move(reply)) {
    auto l = net::Listen("127.0.0.1:0");
    if (!l) return;
    l_ = std::move(*l);
    port_ = net::LocalPort(l_.get());
    t_ = std::thread([this] {
      while (!stop_) {
        // The 50 ms poll keeps the thread from blocking in accept, so it sees `stop_` soon after
        // the destructor sets it even if nobody connects.
        struct pollfd p = {l_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        net::Fd c(::accept4(l_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.Valid()) continue;
        // The length of the NULL call: a 4-byte record mark and a 40-byte body. The whole call is
        // read before anything is answered; a connection that ends sooner is dropped and the next
        // one is awaited.
        char call[44];
        if (net::ReadFull(c.get(), call, sizeof call)) continue;
        // In the silent case the loop keeps `c` open, so the prober sees neither data nor an end
        // of stream and has to run into its own timeout. Leaving the block would close the
        // connection, which is a different failure.
        if (!reply_.empty()) {
          (void)net::WriteAll(c.get(), reply_.data(), reply_.size());
        } else {
          while (!stop_) std::this_thread::sleep_for(20ms);  // silent
        }
      }
    });
  }
  // The flag must be set before the join, as both loops of the thread run until they see it. The
  // listener is closed after that, when the members are destroyed, so the thread does not poll a
  // closed descriptor.
  ~FakeServer() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  int Port() const { return port_; }

 private:
  std::string reply_;
  net::Fd l_;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

std::string Reply(std::string_view xid, uint32_t type) {
  std::string r = "\x80\x00\x00\x18";
  r += xid;
  for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>(type >> shift);
  r += std::string(16, '\0');
  return r;
}

// ---------------------------------------------------------------- labels and probe

TEST(Validate, RefusesWhatIsNotAFolderName) {
  // `want` is the whole message, "mount: " prefix included, which is what sets Validate apart from
  // CheckLabel. Labels are quoted with escapes, so a line break inside one shows as \n and a NUL
  // as \x00. The NUL case gives its length of 3 explicitly because a plain literal would end at
  // "a".
  struct Case {
    std::string label, want;
  } cases[] = {
      {"", "mount: label is required"},
      {"a:b", "mount: label \"a:b\" may not contain / : or \\"},
      {"a/b", "mount: label \"a/b\" may not contain / : or \\"},
      {"..", "mount: label \"..\" is not a folder name: not a file name"},
      {".", "mount: label \".\" is not a folder name: not a file name"},
      {"back\\slash", "mount: label \"back\\\\slash\" may not contain / : or \\"},
      {std::string("a\0b", 3), "mount: label \"a\\x00b\" may not contain a line break or control character"},
      {"two\nlines", "mount: label \"two\\nlines\" may not contain a line break or control character"},
      {"tab\there", "mount: label \"tab\\there\" may not contain a line break or control character"},
      {" ", "mount: label \" \" is only blanks"},
      {"   ", "mount: label \"   \" is only blanks"},
  };
  // An Error converts to true when it holds a failure, so ASSERT_TRUE(e) means "was refused" and
  // EXPECT_FALSE further down means "succeeded". The same reading applies throughout these tests.
  for (const auto& c : cases) {
    Error e = Validate(c.label);
    ASSERT_TRUE(e) << c.label;
    EXPECT_EQ(e.message(), c.want);
  }
  // Blanks are refused just when nothing else is there, and dots just as "." or "..", so a name
  // with an inner blank and one of four dots both pass.
  EXPECT_FALSE(Validate("My Drive"));
  EXPECT_FALSE(Validate("...."));
}

// Both entry points must refuse the label before touching the system or the disk: the fake records
// no call, and ~/Mounts, redirected here into a temporary home, is not created.
TEST(Validate, ARefusedLabelStartsNothing) {
  auto sys = std::make_shared<FakeSystem>();
  TempDir tmp("velmora-mount-test.");
  std::string home = tmp.Dir();
  ScopedEnv h("HOME", home);
  Options o;
  o.label = "x:y";
  o.system = sys;
  auto m = MountPort(Context::Background(), 1, o);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "mount: label \"x:y\" may not contain / : or \\");
  m = MountFS(Context::Background(), memvfs::New(), o);
  ASSERT_FALSE(m);
  EXPECT_TRUE(sys->Calls().empty());
  EXPECT_FALSE(files::Exists(home + "/Mounts"));
}

TEST(Probe, TheNullCallIs44BytesOfRpc) {
  std::string m = NullCall();
  ASSERT_EQ(m.size(), 44u);
  // Big-endian words in order: the mark 0x80000028 (last fragment, 0x28 = 40 bytes follow), the
  // xid "TSY1", message type 0 for a call, RPC version 2, program 0x186a3 = 100003 for NFS,
  // version 3, procedure 0, then an empty credential and an empty verifier of 8 bytes each. That
  // makes 4 + 40 = 44.
  const unsigned char want[44] = {0x80, 0, 0, 0x28, 'T', 'S', 'Y', '1', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x01, 0x86, 0xa3, 0, 0,
                                  0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(m.data(), want, 44), 0);
}

TEST(Probe, AcceptsOurServerAndRefusesOthers) {
  // A real server over an in-memory volume, so the probe is checked against the very answer
  // MountFS waits for before it mounts.
  auto s = nfs::Serve(memvfs::New());
  ASSERT_TRUE(s);
  EXPECT_FALSE(NullRPC(s->listener->Port(), 3s));
  EXPECT_FALSE(s->listener->Close());
  // Bounded, so a server that does not finish cannot hang the test run.
  s->done.wait_for(3s);

  FakeServer wrong_xid(Reply("ABCD", 1));
  Error e = NullRPC(wrong_xid.Port(), 3s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "unexpected reply");

  FakeServer a_call(Reply("TSY1", 0));
  e = NullRPC(a_call.Port(), 3s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "unexpected reply");

  // This server accepts and reads the call but sends nothing. The 300 ms timeout has to end the
  // probe; the 5 s bound is loose so that a busy machine does not fail the test. `rfind(text, 0)
  // == 0` is a starts-with check, used in many places below.
  FakeServer silent("");
  auto t0 = Clock::now();
  e = NullRPC(silent.Port(), 300ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("no reply: ", 0), 0u) << e.message();
  EXPECT_LT(Clock::now() - t0, 5s);

  // Nothing listens on this port, so the connection itself fails, a case distinct from a server
  // that accepts and stays silent. The text is compared in lower case, so the capitals of the
  // system's message do not matter.
  auto free_port = net::FreePort();
  ASSERT_TRUE(free_port);
  e = NullRPC(*free_port, 3s);
  ASSERT_TRUE(e);
  EXPECT_NE(ToLower(e.message()).find("connection refused"), std::string::npos) << e.message();
}

// ---------------------------------------------------------------- mounting with a fake system

class MountTest : public ::testing::Test {
 protected:
  // Each test gets its own home, PATH, log and fake system. HOME decides where the default mount
  // folder lands, and PATH decides whether a Bonjour publisher is found, so both must be in place
  // before a test mounts anything.
  void SetUp() override {
    home_ = tmp_.Dir();
    ASSERT_FALSE(home_.empty());
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_);
    // No Bonjour publisher unless a test installs the fake dns-sd, whatever this machine has installed.
    bin_ = home_ + "/bin";
    ASSERT_FALSE(files::MkdirAll(bin_, 0755));
    auto system = testutil::SystemProgramsWithout(home_ + "/system", {"dns-sd", "avahi-publish"});
    ASSERT_TRUE(system) << system.error().message();
    // `bin_` comes first and starts out empty: a test adds a publisher by linking the fake into
    // it, and the other programs are still found in the second folder.
    path_env_ = std::make_unique<ScopedEnv>("PATH", bin_ + ":" + *system);
    logs_ = std::make_shared<log::MemoryWriter>();
    sys_ = std::make_shared<FakeSystem>();
    // The process id in the label matters because stale registrations are searched for across the
    // machine; with a fixed label, two test runs at once would kill each other's.
    opts_.label = UniqueLabel("Demo");
    opts_.logger = log::Logger(logs_, log::Level::kDebug);
    opts_.system = sys_;
  }
  // The variables are dropped in the reverse order of SetUp, while the folders they point to still
  // exist.
  void TearDown() override {
    path_env_.reset();
    home_env_.reset();
  }

  // Puts the fake dns-sd on the PATH.
  void InstallDnsSd() {
    // The fake is found by name through PATH, hence a link called dns-sd. It writes its arguments
    // as one line, joined by "|", to the file named in FAKE_DNSSD_LOG, so that variable must be
    // set before the mount starts the child and inherits it.
    std::filesystem::create_symlink(VELMORA_FAKE_DNS_SD, bin_ + "/dns-sd");
    dnssd_log_ = std::make_unique<ScopedEnv>("FAKE_DNSSD_LOG", home_ + "/dns-sd.log");
  }
  // Puts the fake as avahi-publish on the PATH (the daemon's answer is sys_->avahi).
  void InstallAvahi() {
    // Having the program is not enough here: without `sys_->avahi` set, the mount does not run it
    // and falls back to localhost.
    std::filesystem::create_symlink(VELMORA_FAKE_DNS_SD, bin_ + "/avahi-publish");
    dnssd_log_ = std::make_unique<ScopedEnv>("FAKE_DNSSD_LOG", home_ + "/dns-sd.log");
  }
  std::string Logs() const { return logs_->Text(); }

  // Declared first so that it is destroyed last, after the environment settings that refer to
  // paths inside it.
  TempDir tmp_{"velmora-mount-test."};
  std::string home_, bin_;
  std::unique_ptr<ScopedEnv> home_env_, path_env_, dnssd_log_;
  std::shared_ptr<log::MemoryWriter> logs_;
  // Shared with `opts_`, so a test can change the fake's behaviour and read its calls while a
  // Mount is still using it.
  std::shared_ptr<FakeSystem> sys_;
  Options opts_;
};

TEST_F(MountTest, MountsAtTheDefaultFolderAndUnmountsOnce) {
  auto vol = memvfs::New();
  auto m = MountFS(Context::Background(), vol, opts_);
  ASSERT_TRUE(m) << m.error().message();
  const std::string dir = home_ + "/Mounts/" + opts_.label;
  EXPECT_EQ((*m)->Dir(), dir);
  EXPECT_TRUE(files::IsDir(dir));
  EXPECT_EQ((*m)->Host(), "localhost");  // no dns-sd here
  auto calls = sys_->Calls();
  // Exactly one call: nothing was mounted on the folder before, so no forced unmount precedes the
  // mount.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("mount localhost:/ " + dir + " port=", 0), 0u) << calls[0];
  EXPECT_NE(Logs().find("bonjour registration failed; the file manager will show the entry as localhost"), std::string::npos);
  EXPECT_NE(Logs().find("exec: \\\"dns-sd\\\": executable file not found"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("msg=mounted"), std::string::npos) << Logs();
  // The port is chosen by the server and can be learned here just from the recorded call. stoi
  // stops at the first non-digit, so "port=41234,ro" would give 41234 as well.
  int port = std::stoi(calls[0].substr(calls[0].rfind("port=") + 5));
  EXPECT_FALSE(NullRPC(port, 3s));  // our own server answers

  EXPECT_FALSE((*m)->Unmount(Context::Background()));
  EXPECT_EQ(sys_->Calls().back(), "umount " + dir);
  // An error is the wanted result: the unmount also stopped the server, so the probe gets no
  // answer.
  EXPECT_TRUE(NullRPC(port, 3s));  // and is gone after the unmount
  EXPECT_NE(Logs().find("msg=unmounted"), std::string::npos);

  // Comparing the number of calls shows that the second Unmount not merely succeeds but runs no
  // tool at all.
  size_t before = sys_->Calls().size();
  EXPECT_FALSE((*m)->Unmount(Context::Background()));  // the second does nothing
  EXPECT_EQ(sys_->Calls().size(), before);
}

TEST_F(MountTest, ReadOnlyAndAGivenFolder) {
  opts_.read_only = true;
  // Neither "elsewhere" nor "vol" exists yet, so the parents of a given folder have to be made
  // too.
  opts_.dir = home_ + "/elsewhere/vol";
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Dir(), opts_.dir);
  EXPECT_TRUE(files::IsDir(opts_.dir));
  EXPECT_TRUE(HasSuffix(sys_->Calls()[0], ",ro")) << sys_->Calls()[0];
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
}

TEST_F(MountTest, AFailedMountIsRetriedOnANewServerAndReported) {
  std::vector<int> ports;
  // Replaces the mount tool: it notes the port, writes the tool's output and fails, yet leaves the
  // folder marked as mounted. That is the awkward case, since the leftover has to be removed
  // although the mount was reported as failed.
  sys_->mount_result = [&](const NfsMountRequest& r, std::string* out) {
    ports.push_back(r.port);
    *out = "mount.nfs: access denied\n";
    sys_->SetMounted(r.dir, true);  // a half-made mount
    return Error::New("exit status 32");
  };
  auto t0 = Clock::now();
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_FALSE(m);
  // One kRetryWait lies between the two attempts, which gives the lower bound of 1 s.
  EXPECT_GE(Clock::now() - t0, 1s);  // the pause between the attempts
  const std::string dir = home_ + "/Mounts/" + opts_.label;
  std::string msg = m.error().message();
  // The elapsed time inside "(after ...)" varies, so the text is checked from both ends. The tail
  // joins the exit status and the tool's output, whose line break has been trimmed.
  EXPECT_EQ(msg.rfind("mount " + dir + " (after ", 0), 0u) << msg;
  EXPECT_TRUE(HasSuffix(msg, "): exit status 32: mount.nfs: access denied")) << msg;
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);  // a new server for the second attempt
  EXPECT_NE(Logs().find("mount attempt failed; retrying on a new port"), std::string::npos);
  EXPECT_NE(Logs().find("attempt=1"), std::string::npos);
  auto calls = sys_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "umount -f " + dir), calls.end());  // the half-made mount removed
  EXPECT_FALSE(sys_->IsMountPoint(dir));
  EXPECT_TRUE(NullRPC(ports[1], 3s));  // neither server is left running
}

TEST_F(MountTest, APortWhereNothingListensIsTriedTwice) {
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  auto t0 = Clock::now();
  // The port belongs to someone else, so the second attempt has to use the same one; that is why
  // the log must say "retrying" without "on a new port".
  auto m = MountPort(Context::Background(), *port, opts_);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message().rfind(fmt::format("mount: nfs server on port {} is not answering: ", *port), 0), 0u)
      << m.error().message();
  EXPECT_GE(took, 1s);
  // Even if both probes used their full 3 s, with the 1 s pause that is 7 s, well under this
  // bound.
  EXPECT_LT(took, 20s);
  EXPECT_NE(Logs().find("mount attempt failed; retrying"), std::string::npos);
  EXPECT_EQ(Logs().find("retrying on a new port"), std::string::npos);
  // The probe comes before the mount tool, so a dead port leaves no call behind.
  EXPECT_TRUE(sys_->Calls().empty());
}

TEST_F(MountTest, AnOutsideServerIsMountedWithoutOneOfOurOwn) {
  auto s = nfs::Serve(memvfs::New());
  ASSERT_TRUE(s);
  auto m = MountPort(Context::Background(), s->listener->Port(), opts_);
  ASSERT_TRUE(m) << m.error().message();
  // This mount owns no server, so Unmount detaches the folder and must leave the listener alone;
  // the probe after it proves that, and the test closes the server itself.
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
  EXPECT_FALSE(NullRPC(s->listener->Port(), 3s));  // the outside server still runs
  EXPECT_FALSE(s->listener->Close());
  s->done.wait_for(3s);
}

TEST_F(MountTest, UnmountOfAFolderNoLongerMountedRunsNothing) {
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m);
  // Plays a volume that was detached from outside. Unmount looks at the mount state first, and a
  // folder that is already free counts as success.
  sys_->SetMounted((*m)->Dir(), false);
  size_t before = sys_->Calls().size();
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
  EXPECT_EQ(sys_->Calls().size(), before);
}

TEST_F(MountTest, AFailingUnmountIsForcedAndBothFailuresReported) {
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m);
  {
    // The block ends the lock before Unmount is called, which goes through the same fake system.
    std::lock_guard lk(sys_->mu);
    sys_->unmount_error = Error::New("umount: exit status 16: target is busy");
    sys_->force_error = Error::New("umount -f: exit status 16: target is busy");
  }
  Error e = (*m)->Unmount(Context::Background());
  ASSERT_TRUE(e);
  // The plain unmount is tried first and the forced one after it fails; the messages are joined in
  // that order with "; ", so neither cause is lost.
  EXPECT_EQ(e.message(), "umount: exit status 16: target is busy; umount -f: exit status 16: target is busy");
  EXPECT_EQ(Logs().find("msg=unmounted"), std::string::npos);
}

TEST_F(MountTest, ConcurrentUnmountsWaitForTheFirst) {
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m);
  // Holds the first unmount for 300 ms so that the other three calls arrive while it is still at
  // work.
  sys_->unmount_hook = [&] { std::this_thread::sleep_for(300ms); };
  std::vector<std::thread> ts;
  std::atomic<int> errors{0}, early{0};
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      if ((*m)->Unmount(Context::Background())) errors++;
      // A call that returned without waiting for the first would still find the folder mounted
      // here, even though it gave no error.
      if (sys_->IsMountPoint((*m)->Dir())) early++;  // returned before the work was done
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(early, 0);
  auto calls = sys_->Calls();
  // Four callers, one unmount: the work runs once and the others share its end.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "umount " + (*m)->Dir()), 1);
}

TEST_F(MountTest, AStaleMountIsForcedAwayFirst) {
  const std::string dir = home_ + "/Mounts/" + opts_.label;
  ASSERT_FALSE(files::MkdirAll(dir, 0755));
  sys_->SetMounted(dir, true);
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m) << m.error().message();
  auto calls = sys_->Calls();
  // An assertion that stops the test, because the next lines index the first two calls.
  ASSERT_GE(calls.size(), 2u);
  // The order is the point: mounting over the dead mount would stack a second one on the folder.
  EXPECT_EQ(calls[0], "umount -f " + dir);
  EXPECT_EQ(calls[1].rfind("mount ", 0), 0u);
  EXPECT_NE(Logs().find("stale mount found, forcing unmount"), std::string::npos);
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
}

TEST_F(MountTest, AStaleMountThatStaysFailsTheAttach) {
  const std::string dir = home_ + "/Mounts/" + opts_.label;
  ASSERT_FALSE(files::MkdirAll(dir, 0755));
  sys_->SetMounted(dir, true);
  sys_->force_error = Error::New("umount -f: exit status 32: not permitted");
  // Port 1 is not expected to answer, yet the error is about the stale mount: the cleanup runs
  // before the probe, and its failure ends the attach.
  auto m = MountPort(Context::Background(), 1, opts_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "mount: stale mount at " + dir + " could not be removed: umount -f: exit status 32: not permitted");
  // The match is anchored at the start because "umount -f ..." also contains "mount ".
  for (const auto& c : sys_->Calls()) EXPECT_EQ(c.rfind("mount ", 0), std::string::npos) << c;
}

// ---------------------------------------------------------------- Bonjour

TEST_F(MountTest, ANameTakenOnTheNetworkGivesTheAlternate) {
  InstallDnsSd();
  const std::string label = opts_.label;
  sys_->hosts[label + ".local"] = {"192.168.1.20"};  // another machine answers
  sys_->hosts[label + " Drive.local"] = {"127.0.0.1"};
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Host(), label + " Drive.local");
  EXPECT_EQ(sys_->Calls()[0].rfind("mount " + label + " Drive.local:/ ", 0), 0u) << sys_->Calls()[0];
  std::string logs = Logs();
  EXPECT_NE(logs.find("bonjour name already in use on the network"), std::string::npos);
  EXPECT_NE(logs.find("address=192.168.1.20"), std::string::npos);
  EXPECT_NE(logs.find("drive registered under an alternate name"), std::string::npos);

  auto reg = WaitForFile(home_ + "/dns-sd.log");
  ASSERT_TRUE(reg);
  int port = std::stoi(sys_->Calls()[0].substr(sys_->Calls()[0].rfind("port=") + 5));
  // A single line in the log shows that the taken name was skipped without starting dns-sd for it.
  // The registered port is the one that was mounted, and the host is the alternate name with
  // ".local".
  EXPECT_EQ(*reg, fmt::format("-P|{0} Drive|_nfs._tcp|local|{1}|{0} Drive.local|127.0.0.1\n", label, port));
  // The return value counts the processes ended, so 1 proves the registration was alive. It also
  // ends it, so the Unmount that follows has to cope with a child that is already gone.
  EXPECT_EQ(KillStaleBonjour(label + " Drive"), 1);  // the registration runs while mounted
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
}

TEST_F(MountTest, TheRegistrationEndsWithTheUnmount) {
  InstallDnsSd();
  // A loopback answer does not count as taken by someone else, so the plain label is kept and no
  // alternate is logged.
  sys_->hosts[opts_.label + ".local"] = {"127.0.0.1"};
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Host(), opts_.label + ".local");
  EXPECT_EQ(Logs().find("alternate name"), std::string::npos);
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
  EXPECT_EQ(KillStaleBonjour(opts_.label), 0);  // nothing left to kill
}

TEST_F(MountTest, WhenEveryCandidateFailsTheVolumeIsLocalhost) {
  InstallDnsSd();
  // Makes the fake fail each registration. That must not fail the mount, which then goes on under
  // localhost.
  ScopedEnv fail("FAKE_DNSSD_FAIL", "1");
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Host(), "localhost");
  auto reg = WaitForFile(home_ + "/dns-sd.log");
  ASSERT_TRUE(reg);
  // One line per start of the fake, and BonjourCandidates gives five names, so none was left out.
  EXPECT_EQ(SplitLines(*reg).size(), 5u);  // all five candidates tried
  EXPECT_NE(Logs().find("bonjour registration failed"), std::string::npos);
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
}

TEST_F(MountTest, StaleRegistrationsOfTheLabelAreKilled) {
  InstallDnsSd();
  const std::string label = opts_.label;
  // Starts a registration outside any Mount, as a crashed run would leave it. Gives null on
  // failure, which the assertion after the two starts turns into a stop.
  auto start = [&](const std::string& name) {
    auto c = process::Child::Start({"dns-sd", "-P", name, "_nfs._tcp", "local", "2049", name + ".local", "127.0.0.1"});
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  };
  auto stale = start(label);
  auto other = start(label + " Drive");
  ASSERT_TRUE(stale && other);
  // Wait until both run under their own command line.
  for (int i = 0; i < 250; i++) {
    // Two lines in the log mean both children have got as far as running the fake. Searching
    // sooner could miss a process whose command line is not yet that of dns-sd.
    auto log = files::ReadFile(home_ + "/dns-sd.log");
    if (log && SplitLines(*log).size() == 2) break;
    std::this_thread::sleep_for(20ms);
  }

  EXPECT_FALSE(Cleanup(label, "", log::Logger(logs_, log::Level::kDebug), sys_));
  // WaitFor gives nullopt when the time runs out, so a value means the process has ended.
  EXPECT_FALSE(stale->WaitFor(5s) == std::nullopt) << "the stale registration still runs";
  EXPECT_TRUE(other->Alive());  // an alternate name is not the label's
  EXPECT_NE(Logs().find("removed stale Bonjour registration"), std::string::npos);
  EXPECT_NE(Logs().find("processes=1"), std::string::npos);
}

TEST_F(MountTest, AnotherUsersRegistrationOfTheLabelIsLeftAlone) {
  // Switching to another user id with setpriv needs root; elsewhere the test is skipped rather
  // than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a registration as another user";
  InstallDnsSd();
  const std::string label = opts_.label;
  // The fake runs as nobody under the name dns-sd, as another user's drive would.
  auto theirs = process::Child::Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
                                       "exec -a dns-sd \"$0\" \"$@\"", VELMORA_FAKE_DNS_SD, "-P", label, "_nfs._tcp",
                                       "local", "2049", label + ".local", "127.0.0.1"});
  ASSERT_TRUE(theirs) << theirs.error().message();
  const std::string cmdline = fmt::format("/proc/{}/cmdline", (*theirs)->Pid());
  bool running = false;
  for (int i = 0; i < 250 && !running; i++) {
    auto text = files::ReadFile(cmdline);
    // /proc gives the arguments separated by NUL bytes, so the length is passed explicitly: 6 + 1
    // + 2 + 1 = 10. Until the last exec the command line is still that of setpriv or bash, and a
    // search at that moment would find nothing for the wrong reason.
    running = text && text->rfind(std::string("dns-sd\0-P\0", 10), 0) == 0;
    if (!running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running) << "the other user's registration did not start";

  // The command line matches the label exactly, so the owner is what keeps this process from being
  // counted and killed.
  EXPECT_EQ(KillStaleBonjour(label), 0);
  EXPECT_TRUE((*theirs)->Alive());
  (void)(*theirs)->Signal(SIGKILL);
  (void)(*theirs)->Wait();
}

TEST_F(MountTest, AvahiPublishesTheNameWhereItsDaemonAnswers) {
  InstallAvahi();
  sys_->avahi = true;
  const std::string label = opts_.label;
  sys_->hosts[label + ".local"] = {"127.0.0.1"};
  auto m = MountFS(Context::Background(), memvfs::New(), opts_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->Host(), label + ".local");
  int port = std::stoi(sys_->Calls()[0].substr(sys_->Calls()[0].rfind("port=") + 5));
  // The address record and the service on that host, one process each.
  std::set<std::string> want = {fmt::format("-a|-R|{}.local|127.0.0.1", label),
                                fmt::format("-s|-H|{0}.local|{0}|_nfs._tcp|{1}", label, port)};
  // The two processes may write in either order, so their lines are compared as sets, and the file
  // is read again until both are there or about five seconds have passed.
  std::set<std::string> got;
  for (int i = 0; i < 250 && got.size() < 2; i++) {
    auto log = files::ReadFile(home_ + "/dns-sd.log");
    if (log) {
      auto lines = SplitLines(*log);
      got = std::set<std::string>(lines.begin(), lines.end());
    }
    if (got.size() < 2) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, want);
  // The address record and the service are separate processes, and both must be recognised;
  // missing one would leave half a registration behind.
  EXPECT_EQ(KillStaleBonjour(label), 2);  // both are the label's, and run while mounted
  EXPECT_FALSE((*m)->Unmount(Context::Background()));
  EXPECT_EQ(KillStaleBonjour(label), 0);
}

TEST_F(MountTest, WithoutAPublisherTheWarningIsLoggedOnce) {
  InstallAvahi();  // installed, but its daemon does not answer
  // Both mounts use the fixture's system and log, so a warning repeated by the second would be
  // counted below.
  for (int i = 0; i < 2; i++) {
    auto m = MountFS(Context::Background(), memvfs::New(), opts_);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)->Host(), "localhost");
    EXPECT_FALSE((*m)->Unmount(Context::Background()));
  }
  // The fake creates this file when it runs, so its absence shows that the daemon is asked before
  // any publisher is started.
  EXPECT_FALSE(files::Exists(home_ + "/dns-sd.log"));  // nothing was started
  auto lines = logs_->Lines();
  auto warned = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("bonjour registration failed; the file manager will show the entry as localhost") != std::string::npos;
  });
  EXPECT_EQ(warned, 1);
  EXPECT_NE(Logs().find("the Avahi daemon does not answer"), std::string::npos) << Logs();
}

TEST(Bonjour, CandidatesAndTheCommandLinesOfALabel) {
  // The order is the order of trying: the label itself first, then the alternates.
  EXPECT_EQ(BonjourCandidates("Demo"),
            (std::vector<std::string>{"Demo", "Demo Drive", "Demo Files", "Demo-2", "Demo-3"}));
  struct Case {
    std::vector<std::string> argv;
    bool registers;
  };
  // Full of characters that are special in a regular expression. The label has to be compared as
  // plain text: with "." as a wildcard, the "aXb (c)*" case below would match too.
  const std::string label = "a.b (c)*";
  const std::string host = label + ".local";
  // Arguments are compared one by one, not as a joined string, so a label with a blank must be a
  // single argument and the same words split in two do not match. The program may be given with
  // its path, but extra, missing or different arguments mean it is not a registration of this
  // label.
  const Case cases[] = {
      {{"dns-sd", "-P", label, "_nfs._tcp", "local", "2049", host, "127.0.0.1"}, true},
      {{"/usr/bin/dns-sd", "-P", label, "_nfs._tcp", "local", "2049", host, "127.0.0.1"}, true},
      {{"avahi-publish", "-a", "-R", host, "127.0.0.1"}, true},
      {{"avahi-publish", "-s", "-H", host, label, "_nfs._tcp", "2049"}, true},
      {{"dns-sd", "-P", label + " Drive", "_nfs._tcp", "local", "2049", host, "127.0.0.1"}, false},  // alternate
      {{"dns-sd", "-P", "a.b", "(c)*", "_nfs._tcp", "local", "2049", host}, false},  // the label split in two
      {{"dns-sd", "-P", "aXb (c)*", "_nfs._tcp", "local", "2049", host, "127.0.0.1"}, false},  // the exact text
      {{"dns-sd", "-P", label, "_nfs._tcp", "local"}, false},  // no port
      {{"avahi-publish", "-a", "-R", host, "127.0.0.1", "extra"}, false},
      {{"avahi-publish", "-s", "-H", host, label, "_smb._tcp", "2049"}, false},
      {{"vi", "-P", label, "_nfs._tcp", "local", "2049"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRegistrationOf(c.argv, label), c.registers) << fmt::format("{}", fmt::join(c.argv, "|"));
}

// ---------------------------------------------------------------- the mount table

TEST(MountInfo, ParsesLinesAndDecodesEscapes) {
  // The number of optional fields before the lone "-" varies: none in the first line, two
  // ("shared:5 master:1") in the second, so the type and source have to be found from the dash.
  // Blanks, tabs and backslashes in paths are written as octal escapes: \040 is 32, a blank.
  const char* text =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "45 27 0:40 / /home/u/Mounts/My\\040Drive rw,nosuid shared:5 master:1 - fuse.velmora localhost:/ rw,user_id=0\n"
      "46 27 0:41 / /tmp/back\\134slash\\011tab rw - nfs 127.0.0.1:/ rw,vers=3\n"
      "garbage line\n"
      "47 27 0:42 / /x rw - \n";
  auto e = ParseMountInfo(text);
  // Five lines give three entries: the one without a dash and the one with nothing after it are
  // dropped without spoiling the rest.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].mount_point, "/proc");
  EXPECT_EQ(e[1].mount_point, "/home/u/Mounts/My Drive");
  EXPECT_EQ(e[1].fs_type, "fuse.velmora");
  EXPECT_EQ(e[1].source, "localhost:/");
  EXPECT_EQ(e[2].mount_point, "/tmp/back\\slash\ttab");
  EXPECT_EQ(e[2].fs_type, "nfs");
  // Two edge cases: a lone backslash at the end stays as it is, and so does, in the next check,
  // \18x, since 8 is not an octal digit.
  EXPECT_EQ(DecodeMountField("a\\012b\\"), "a\nb\\");
  EXPECT_EQ(DecodeMountField("\\18x"), "\\18x");  // not an octal escape
}

TEST(MountInfo, CanonicalPathsAndTheRoot) {
  TempDir tmp("velmora-mount-test.");
  std::string dir = tmp.Dir();
  ASSERT_FALSE(files::MkdirAll(dir + "/real/sub", 0755));
  std::filesystem::create_symlink(dir + "/real", dir + "/link");
  // Links are resolved and the trailing slash goes, because the mount table lists the real path
  // and a plain comparison would otherwise miss it.
  EXPECT_EQ(CanonicalMountPath(dir + "/link/sub/"), dir + "/real/sub");
  EXPECT_EQ(CanonicalMountPath(dir + "/real/./x/../sub"), dir + "/real/sub");
  // The last part need not exist: the link before it is still resolved and the missing name is
  // kept.
  EXPECT_EQ(CanonicalMountPath(dir + "/link/missing"), dir + "/real/missing");
  EXPECT_EQ(CanonicalMountPath("/"), "/");
  // These checks go to the machine's real mount table, not to a fake; "/" is a mount on any Linux
  // system, and /proc normally is.
  EXPECT_TRUE(IsMountPoint("/"));
  EXPECT_TRUE(IsMountPoint("/proc"));
  EXPECT_FALSE(IsMountPoint(dir));
  EXPECT_FALSE(IsMountPoint(dir + "/missing"));
}

// The kernel client's branch, with `mount` and `umount` stand-ins that record
// their arguments (the machine running the tests may have no NFS client).
TEST(LinuxSystem, TheKernelClientsCommands) {
  TempDir tmp("velmora-mount-test.");
  std::string dir = tmp.Dir();
  const std::string bin = dir + "/bin", log = dir + "/calls";
  const std::string script = "echo \"$(basename \"$0\") $*\" >> " + log +
                             "\ncase \"$1\" in -f|-l) echo \"refused $1\"; exit 32;; esac\nexit 0\n";
  ASSERT_FALSE(testutil::WriteScript(bin + "/mount", script));
  ASSERT_FALSE(testutil::WriteScript(bin + "/umount", script));
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");

  LinuxSystem sys(LinuxSystem::Config{true, ""});
  std::string out;
  EXPECT_FALSE(sys.Mount(Context::Background(), {"Demo.local", 41234, true, dir + "/Demo"}, &out));
  EXPECT_FALSE(sys.Unmount(Context::Background(), dir + "/Demo"));
  Error forced = sys.ForceUnmount(dir + "/Demo");
  ASSERT_TRUE(forced);
  // After a refused -f the lazy -l is tried; each part of the message carries the tool's exit
  // status and output.
  EXPECT_EQ(forced.message(), "umount -f: exit status 32: refused -f; umount -l: exit status 32: refused -l");
  auto calls = files::ReadFile(log);
  ASSERT_TRUE(calls);
  // The log checks the order of the commands as well as their arguments. `mountport` repeats the
  // port because one server answers both the mount and the NFS protocol, so no port lookup is
  // needed.
  EXPECT_EQ(*calls, "mount -t nfs -o port=41234,mountport=41234,proto=tcp,mountproto=tcp,vers=3,soft,nolock,retry=0,ro "
                    "Demo.local:/ " + dir + "/Demo\n"
                    "umount " + dir + "/Demo\n"
                    "umount -f " + dir + "/Demo\n"
                    "umount -l " + dir + "/Demo\n");
}

TEST(LinuxSystem, KernelOptions) {
  // `soft` lets calls on a dead server fail instead of hanging for good, `nolock` does without a
  // lock service, and `retry=0` leaves repeating to the caller's own two attempts. Read-only adds
  // ",ro" at the end and changes nothing else.
  EXPECT_EQ(LinuxSystem::KernelOptions(41234, false),
            "port=41234,mountport=41234,proto=tcp,mountproto=tcp,vers=3,soft,nolock,retry=0");
  EXPECT_EQ(LinuxSystem::KernelOptions(1, true), "port=1,mountport=1,proto=tcp,mountproto=tcp,vers=3,soft,nolock,retry=0,ro");
}

}  // namespace
}  // namespace velmora::mount
