// A drive attached with -allow-other, used by several users at once: each is
// checked against the files' owner and mode as on a local disk, by the kernel
// and by the server. The drive's files belong to a user of their own, and the
// callers are forked children that take another user's ids.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "mount/testing/fuse_test.h"
#include "net/socket.h"
#include "nfs/adapter.h"
#include "nfs/server.h"
#include "nfs/volume_handler.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOwner = 4100, kGroup = 4100;

struct Who {
  const char* name;
  uid_t uid;
  gid_t gid;
};
constexpr Who kOwnerUser{"owner", kOwner, kGroup};
constexpr Who kGroupUser{"group", 4101, kGroup};
constexpr Who kOtherUser{"other", 65534, 65534};
constexpr Who kRootUser{"root", 0, 0};

// Runs fn in a child with who's ids: 0 or the errno it returned.
int As(const Who& who, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
        ::setresuid(who.uid, who.uid, who.uid) != 0)
      ::_exit(250);
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class AllowOtherTest : public mount::testing::FuseTest {
 protected:
  AllowOtherTest() : FuseTest("velmora-allow-other.") {}

  void SetUp() override {
    FuseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    mem_ = memvfs::New();
    auto adapter = std::make_shared<nfs::AdapterFS>(mem_, kOwner, kGroup);
    server_ = std::make_unique<nfs::Server>(
        std::make_shared<nfs::VolumeHandler>(std::make_shared<nfs::NullAuthHandler>(adapter), mem_));
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    serving_ = std::thread([this] { (void)server_->Serve(listener_.get()); });

    // The other users reach the mount point, and see nothing else here.
    ASSERT_EQ(::chmod(base_.c_str(), 0711), 0);
    dir_ = base_ + "/drive";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    detach_ = {dir_};
    process::Output out;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Error e = process::Run(ctx,
                           {VELMORA_ATTACH_PROGRAM, "-allow-other", "-port",
                            std::to_string(net::LocalPort(listener_.get())), "127.0.0.1:/", dir_},
                           &out);
    cancel();
    ASSERT_FALSE(e) << e.message() << ": " << out.output;
  }
  void TearDown() override {
    FuseTest::TearDown();
    if (server_) {
      server_->Close();
      serving_.join();
    }
  }

  // A folder of its own for one case (the kernel's cached attributes of
  // another case's files cannot leak into it): a file the group may read,
  // one everybody may write, one nobody may read, a folder only owner and
  // group may enter, one the group may change, and a sticky one everybody
  // may change.
  std::string Fixture(const std::string& name) {
    auto ctx = Context::Background();
    EXPECT_FALSE(mem_->WriteFile(name + "/f", "secret"));
    EXPECT_FALSE(mem_->SetMode(ctx, name + "/f", 0640));
    EXPECT_FALSE(mem_->WriteFile(name + "/g", "shared"));
    EXPECT_FALSE(mem_->SetMode(ctx, name + "/g", 0666));
    EXPECT_FALSE(mem_->WriteFile(name + "/o", "drop"));
    EXPECT_FALSE(mem_->SetMode(ctx, name + "/o", 0200));
    EXPECT_FALSE(mem_->WriteFile(name + "/k/z", "z"));
    EXPECT_FALSE(mem_->SetMode(ctx, name + "/k/z", 0666));
    EXPECT_FALSE(mem_->SetMode(ctx, name + "/k", 01777));
    EXPECT_FALSE(mem_->WriteFile(name + "/d/x", "x"));
    EXPECT_FALSE(mem_->SetMode(ctx, name + "/d", 0750));
    EXPECT_FALSE(mem_->WriteFile(name + "/w/y", "y"));
    EXPECT_FALSE(mem_->SetMode(ctx, name + "/w/y", 0600));
    EXPECT_FALSE(mem_->SetMode(ctx, name + "/w", 0770));
    return dir_ + "/" + name;
  }

  std::shared_ptr<memvfs::FS> mem_;
  std::unique_ptr<nfs::Server> server_;
  net::Fd listener_;
  std::thread serving_;
  std::string dir_;
};

int Fails(int rc) { return rc == 0 ? 0 : errno; }

int Read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  char b[8];
  int err = ::read(fd, b, sizeof b) < 0 ? errno : 0;
  ::close(fd);
  return err;
}

int Write(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return errno;
  int err = ::write(fd, "hi", 2) != 2 ? errno : 0;
  ::close(fd);
  return err;
}

TEST_F(AllowOtherTest, EachUserHasTheRightsOfItsClass) {
  struct Op {
    const char* name;
    std::function<int(const std::string&)> run;  // given the case's folder
  };
  const Op ops[] = {
      {"read f (0640)", [](const std::string& c) { return Read(c + "/f"); }},
      {"write f (0640)", [](const std::string& c) { return Write(c + "/f"); }},
      {"search d (0750)",
       [](const std::string& c) {
         struct stat st{};
         return Fails(::stat((c + "/d/x").c_str(), &st));
       }},
      {"chmod f", [](const std::string& c) { return Fails(::chmod((c + "/f").c_str(), 0666)); }},
      {"truncate f (0640)", [](const std::string& c) { return Fails(::truncate((c + "/f").c_str(), 1)); }},
      {"unlink w/y (in 0770)", [](const std::string& c) { return Fails(::unlink((c + "/w/y").c_str())); }},
      {"truncate g (0666)", [](const std::string& c) { return Fails(::truncate((c + "/g").c_str(), 1)); }},
      {"touch g (0666) to now",
       [](const std::string& c) { return Fails(::utimensat(AT_FDCWD, (c + "/g").c_str(), nullptr, 0)); }},
      {"set g's time",
       [](const std::string& c) {
         timespec t[2] = {{1000, 0}, {1000, 0}};
         return Fails(::utimensat(AT_FDCWD, (c + "/g").c_str(), t, 0));
       }},
      {"read o (0200)", [](const std::string& c) { return Read(c + "/o"); }},
      {"unlink k/z (in sticky 1777)", [](const std::string& c) { return Fails(::unlink((c + "/k/z").c_str())); }},
      {"chown f", [](const std::string& c) { return Fails(::chown((c + "/f").c_str(), 4102, -1)); }},
  };
  constexpr size_t kOps = sizeof(ops) / sizeof(ops[0]);
  struct Case {
    Who who;
    // read, write, search, chmod, truncate, unlink; truncate g, touch g,
    // set g's time, read o, unlink k/z, chown
    int want[kOps];
  };
  // The same as nfs-ganesha answers through this program.
  const Case cases[] = {
      {kOwnerUser, {0, 0, 0, 0, 0, 0, 0, 0, 0, EACCES, 0, EPERM}},
      {kGroupUser, {0, EACCES, 0, EPERM, EACCES, 0, 0, 0, EPERM, EACCES, EPERM, EPERM}},
      {kOtherUser, {EACCES, EACCES, EACCES, EPERM, EACCES, EACCES, 0, 0, EPERM, EACCES, EPERM, EPERM}},
      {kRootUser, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(ops); ++i) {
      std::string folder = Fixture(fmt::format("c{}", n++));
      EXPECT_EQ(As(c.who, [&] { return ops[i].run(folder); }), c.want[i]) << c.who.name << ": " << ops[i].name;
    }
  }
}

TEST_F(AllowOtherTest, TheKernelChecksAsALocalDiskWould) {
  // A name the owner just looked up is not a way in for a user who may not
  // search its folder.
  std::string c = Fixture("cached");
  ASSERT_EQ(As(kOwnerUser, [&] { return Read(c + "/d/x"); }), 0);
  EXPECT_EQ(As(kOtherUser, [&] { return Read(c + "/d/x"); }), EACCES);

  // The owner cannot truncate its own read-only file by name.
  ASSERT_FALSE(mem_->SetMode(Context::Background(), "cached/f", 0440));
  EXPECT_EQ(As(kOwnerUser, [&] { return Fails(::truncate((c + "/f").c_str(), 0)); }), EACCES);
  EXPECT_EQ(mem_->Stat(Context::Background(), "cached/f")->size, 6);

  // A write by someone else to a world-writable set-user-id file takes the
  // bit away instead of failing.
  ASSERT_FALSE(mem_->WriteFile("cached/s", "program"));
  ASSERT_FALSE(mem_->SetMode(Context::Background(), "cached/s", 04777));
  EXPECT_EQ(As(kOtherUser, [&] { return Write(c + "/s"); }), 0);
  EXPECT_EQ(mem_->Stat(Context::Background(), "cached/s")->mode, 0777u);
}

// A file or folder another user makes in a sticky folder everybody may
// change is theirs, as on a local disk: they write and remove it again, and
// the sticky bit keeps everybody else but root from removing it.
TEST_F(AllowOtherTest, WhatAUserMakesInAStickyFolderIsTheirs) {
  const Who makers[] = {kGroupUser, kOtherUser};
  for (const Who& maker : makers) {
    SCOPED_TRACE(maker.name);
    const Who& neighbour = maker.uid == kOtherUser.uid ? kGroupUser : kOtherUser;
    std::string k = Fixture(fmt::format("sticky-{}", maker.name)) + "/k";
    std::string f = k + "/mine", d = k + "/box";

    // As a user's shell does it.
    EXPECT_EQ(As(maker,
                 [&] {
                   ::execl("/bin/sh", "sh", "-c", "echo mine > \"$0\" && echo more >> \"$0\" && mkdir \"$1\"",
                           f.c_str(), d.c_str(), nullptr);
                   return 127;
                 }),
              0);
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, maker.uid);
    EXPECT_EQ(st.st_gid, maker.gid);
    EXPECT_EQ(st.st_size, 10);
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, maker.uid);

    // Nobody else may write or remove them; the maker may.
    EXPECT_EQ(As(neighbour, [&] { return Write(f); }), EACCES);
    EXPECT_EQ(As(neighbour, [&] { return Fails(::unlink(f.c_str())); }), EPERM);
    EXPECT_EQ(As(neighbour, [&] { return Fails(::rmdir(d.c_str())); }), EPERM);
    EXPECT_EQ(As(maker, [&] { return Fails(::chmod(f.c_str(), 0600)); }), 0);
    EXPECT_EQ(As(maker, [&] { return Fails(::unlink(f.c_str())); }), 0);
    EXPECT_EQ(As(maker, [&] { return Fails(::rmdir(d.c_str())); }), 0);
    EXPECT_FALSE(mem_->Stat(Context::Background(), fmt::format("sticky-{}/k/mine", maker.name)));
  }
}

TEST_F(AllowOtherTest, ModesTimesAndSizesAsOnALocalDisk) {
  std::string c = Fixture("times");
  std::string f = c + "/f";
  struct Case {
    const char* what;
    std::function<int()> change;
    std::function<bool(const struct stat&, time_t before)> then;
  } cases[] = {
      {"chmod keeps the set-id and sticky bits", [&] { return Fails(::chmod(f.c_str(), 07755)); },
       [](const struct stat& st, time_t) { return (st.st_mode & 07777) == 07755; }},
      {"touch -d into the past moves the change time to now",
       [&] {
         timespec past[2] = {{946684800, 0}, {946684800, 0}};
         return Fails(::utimensat(AT_FDCWD, f.c_str(), past, 0));
       },
       [](const struct stat& st, time_t before) { return st.st_mtime == 946684800 && st.st_ctime >= before; }},
      {"chmod moves the change time", [&] { return Fails(::chmod(f.c_str(), 0600)); },
       [](const struct stat& st, time_t before) { return st.st_ctime >= before; }},
      {"a write moves the change time", [&] { return Write(f); },
       [](const struct stat& st, time_t before) { return st.st_ctime >= before && st.st_mtime >= before; }},
  };
  for (const auto& k : cases) {
    const time_t before = ::time(nullptr);
    ASSERT_EQ(As(kOwnerUser, k.change), 0) << k.what;
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << k.what;
    EXPECT_TRUE(k.then(st, before)) << k.what << ": mode " << std::oct << st.st_mode << std::dec << " mtime "
                                    << st.st_mtime << " ctime " << st.st_ctime;
  }
  // A size past the whole drive is too large, not out of space.
  EXPECT_EQ(As(kOwnerUser, [&] { return Fails(::truncate(f.c_str(), int64_t{2} << 40)); }), EFBIG);
}

// Another server: nfs-ganesha exporting a folder of the local disk. It runs
// in a network and mount namespace of its own (the loopback is its only
// interface, rpcbind and /run are private), so fixed ports are safe there.
constexpr char kGanesha[] = "/usr/bin/ganesha.nfsd";
constexpr char kRpcbind[] = "/usr/sbin/rpcbind";
constexpr int kGaneshaPort = 2049, kGaneshaMountPort = 20048;

// Starts a program; its pid, or -1.
pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Whether something listens on the loopback port within `limit`.
bool Listening(int port, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Runs `body` in a child with a private network and mount namespace (the
// loopback up, /run a fresh tmpfs): its report, "skip: ..." when the
// namespaces cannot be made.
std::string InPrivateNet(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string report = [&]() -> std::string {
      if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fmt::format("skip: unshare: {}", std::strerror(errno));
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return fmt::format("skip: a private /run: {}", std::strerror(errno));
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
      ::close(s);
      if (!up) return fmt::format("skip: the loopback of a private network: {}", std::strerror(errno));
      return body();
    }();
    (void)!::write(p[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the child died: " + report;
  return report;
}

// A write by a user who does not own a world-writable set-id file, through
// -allow-other to a server that lets only the owner change a mode: the write
// succeeds and the bits go, as on a local disk.
TEST(AllowOtherGanesha, AWriteByAnotherUserTakesTheSetIdBitsAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run nfs-ganesha and to act as other users";
  if (::access(kGanesha, X_OK) != 0 || ::access(kRpcbind, X_OK) != 0)
    GTEST_SKIP() << "needs nfs-ganesha, nfs-ganesha-vfs and rpcbind (scripts/deps)";
  testutil::TempDir tmp("velmora-ganesha.");
  const std::string dir = tmp.Dir(), exported = dir + "/export", mnt = dir + "/mnt";
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);  // other users reach the mount point
  ASSERT_EQ(::mkdir(exported.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/recovery").c_str(), 0700), 0);
  ASSERT_FALSE(files::WriteFile(dir + "/ganesha.conf", fmt::format(R"(
NFS_Core_Param {{ NFS_Port = {}; MNT_Port = {}; Enable_NLM = false; Enable_RQUOTA = false; Enable_UDP = false; Protocols = 3; }}
NFSv4 {{ Graceless = true; RecoveryBackend = fs; RecoveryRoot = {}/recovery; }}
NFS_KRB5 {{ Active_krb5 = false; }}
EXPORT {{
  Export_Id = 1; Path = {}; Pseudo = /export; Protocols = 3; Transports = TCP; SecType = sys;
  Access_Type = RW; Squash = No_Root_Squash;
  CLIENT {{ Clients = *; Access_Type = RW; }}
  FSAL {{ Name = VFS; }}
}}
)", kGaneshaPort, kGaneshaMountPort, dir, exported), 0600));

  struct Case {
    const char* name;
    mode_t mode;      // set by the owner (root) before the write
    mode_t after;     // on the server's disk after another user's write
  } cases[] = {
      {"set-user-id", 04777, 0777},
      {"set-group-id", 02777, 0777},
      {"both", 06777, 0777},
      {"none", 0777, 0777},
  };

  std::string report = InPrivateNet([&]() -> std::string {
    std::string problems;
    pid_t rpcbind = Spawn({kRpcbind, "-f"});
    pid_t ganesha = Spawn({kGanesha, "-F", "-f", dir + "/ganesha.conf", "-L", dir + "/ganesha.log", "-p",
                           dir + "/ganesha.pid", "-N", "NIV_EVENT"});
    auto stop = [&] {
      for (pid_t p : {ganesha, rpcbind}) {
        if (p <= 0) continue;
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    };
    if (rpcbind < 0 || ganesha < 0 || !Listening(kGaneshaPort, 30s) || !Listening(kGaneshaMountPort, 30s)) {
      stop();
      return "nfs-ganesha did not start: " + files::ReadFile(dir + "/ganesha.log").value_or("(no log)");
    }
    pid_t attach = Spawn({VELMORA_ATTACH_PROGRAM, "-allow-other", "-port", std::to_string(kGaneshaPort),
                          "-mountport", std::to_string(kGaneshaMountPort), "127.0.0.1:" + exported, mnt});
    int status = -1;
    if (attach < 0 || ::waitpid(attach, &status, 0) != attach || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      stop();
      return fmt::format("velmora-attach failed (status {})", status);
    }
    for (const Case& c : cases) {
      const std::string name = fmt::format("w-{}", c.name), f = mnt + "/" + name;
      int made = ::open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      bool ok = made >= 0 && ::write(made, "x\n", 2) == 2;
      if (made >= 0) ::close(made);
      if (!ok || ::chmod(f.c_str(), c.mode) != 0) {
        problems += fmt::format("{}: cannot make the file: {}\n", c.name, std::strerror(errno));
        continue;
      }
      int wrote = As(kOtherUser, [&] {
        int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return errno;
        int err = ::write(fd, "y", 1) == 1 ? 0 : errno;
        ::close(fd);
        return err;
      });
      struct stat st{};
      if (::stat((exported + "/" + name).c_str(), &st) != 0) st = {};
      if (wrote != 0 || (st.st_mode & 07777) != c.after || st.st_size != 3)
        problems += fmt::format("{}: the write gave {} ({}); on disk: mode {:o}, {} bytes\n", c.name, wrote,
                                wrote > 0 ? std::strerror(wrote) : "", st.st_mode & 07777, st.st_size);
    }
    // The owner's mode is still the owner's to change.
    std::string g = mnt + "/w-set-user-id";
    if (::chmod(g.c_str(), 04777) != 0 || As(kOtherUser, [&] { return Fails(::chmod(g.c_str(), 0777)); }) != EPERM)
      problems += "a chmod by another user was not refused\n";
    ::umount2(mnt.c_str(), MNT_DETACH);
    stop();
    return problems;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace velmora::attach
