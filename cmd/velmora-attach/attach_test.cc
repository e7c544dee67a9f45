// The attach program: its command line, its NFS client against our own
// loopback server (directly and through a proxy that can fall silent or go
// away), and the FUSE mount made by the real program.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-mount.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "attach_args.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "fuse_bridge.h"
#include "net/socket.h"
#include "nfs/serve.h"
#include "nfs_client.h"
#include "vfs/memvfs/memvfs.h"

// libnfs 4.0 keeps a few bytes per context after it is destroyed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnfs.so\n"; }

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

using testutil::TempDir;

// ---------------------------------------------------------------- arguments

TEST(Args, ParsesTheSourceAndFlags) {
  TempDir tmp("velmora-attach-test.");
  std::string dir = tmp.Dir();
  auto a = ParseArgs({"-ro", "-port", "20490", "-mountport", "20491", "-timeout", "3s", "127.0.0.1:/vfs", dir});
  // ASSERT stops the test here, because reading fields of a failed result makes no sense.
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->export_path, "/vfs");
  EXPECT_EQ(a->port, 20490);
  EXPECT_EQ(a->mount_port, 20491);
  EXPECT_EQ(a->timeout, 3s);
  EXPECT_TRUE(a->read_only);
  EXPECT_EQ(a->mountpoint, dir);
  EXPECT_EQ(FuseOptions(*a), "fsname=127.0.0.1:/vfs,subtype=velmora,ro");

  // The added /. names the same folder, so the mount point must come out equal to dir.
  auto v6 = ParseArgs({"[::1]:/", dir + "/."});
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->export_path, "/");
  EXPECT_EQ(v6->port, 2049);
  EXPECT_EQ(v6->mountpoint, dir);  // made absolute and clean

  auto comma = ParseArgs({"Demo,x.local:/", dir});
  ASSERT_TRUE(comma);
  // The doubled backslash is C++ spelling; the option string itself has one backslash before the
  // comma.
  EXPECT_EQ(FuseOptions(*comma), "fsname=Demo\\,x.local:/,subtype=velmora");
}

TEST(Args, RefusesBadCommandLines) {
  TempDir tmp("velmora-attach-test.");
  std::string dir = tmp.Dir();
  // The flag cases use the short source h:/, which is valid, so that the refusal comes from the
  // flag. The missing folder is noticed last, after flags and source have passed.
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"127.0.0.1:/"}, "expected HOST:/EXPORT and a mount folder"},
      {{"127.0.0.1", dir}, "is not HOST:/EXPORT"},
      {{":/", dir}, "is not HOST:/EXPORT"},
      {{"host:relative", dir}, "is not HOST:/EXPORT"},
      {{"[::1/", dir}, "is not HOST:/EXPORT"},
      {{"-port", "0", "h:/", dir}, "invalid -port 0"},
      {{"-mountport", "70000", "h:/", dir}, "invalid -mountport 70000"},
      {{"-timeout", "0s", "h:/", dir}, "-timeout must be positive"},
      {{"h:/", dir + "/missing"}, "No such file or directory"},
      {{"-owner", "-1", "h:/", dir}, "invalid -owner -1"},
  };
  for (const auto& c : cases) {
    auto a = ParseArgs(c.argv);
    ASSERT_FALSE(a) << c.argv.back();
    EXPECT_NE(a.error().message().find(c.want), std::string::npos) << a.error().message();
  }
}

TEST(Client, StatusesBecomeTheErrnoProgramsExpect) {
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_NOENT), ENOENT);
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_NOTEMPTY), ENOTEMPTY);
  // A handle that the server cannot make sense of is reported like one whose file is gone.
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_BADHANDLE), ESTALE);
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_NOTSUPP), EOPNOTSUPP);
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_ROFS), EROFS);
  // This status means that the server wants the call tried again later, hence EAGAIN.
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_JUKEBOX), EAGAIN);
  // A number outside the protocol's list must still give a usable errno, so it falls back to EIO.
  EXPECT_EQ(ErrnoOfStatus(12345), EIO);
  // The MOUNT protocol has its own status numbers, so it needs its own mapping.
  EXPECT_EQ(ErrnoOfMountStatus(MNT3ERR_NAMETOOLONG), ENAMETOOLONG);
  EXPECT_EQ(ErrnoOfMountStatus(MNT3ERR_ACCES), EACCES);
  EXPECT_EQ(ErrnoOfMountStatus(MNT3ERR_NOTSUPP), EOPNOTSUPP);
  EXPECT_EQ(ErrnoOfMountStatus(MNT3ERR_SERVERFAULT), EIO);
}

TEST(Bridge, StatOfAttributesAndTheInodeTable) {
  fattr3 a{};
  a.type = NF3DIR;
  a.mode = 0755;
  a.nlink = 2;
  a.size = 4096;
  a.used = 1000;
  a.fileid = 77;
  a.mtime = {1700000000, 5};
  // The second argument is the preferred transfer size and comes back as st_blksize; it has no
  // part in the block count.
  struct stat st = StatOf(a, 65536);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_ino, 77u);
  EXPECT_EQ(st.st_blocks, 2);  // 1000 bytes in 512-byte blocks, rounded up
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  EXPECT_EQ(st.st_blksize, 65536);

  // The client is never mounted: the inode table works without a server.
  Client client(ClientConfig{});
  Bridge b(client, {});
  // Each Remember counts as one look-up by the kernel, and Forget takes counts back. The entry
  // goes when its count reaches zero.
  fuse_ino_t x = b.Remember("handle-x");
  EXPECT_EQ(b.Remember("handle-x"), x);  // one inode per handle
  fuse_ino_t y = b.Remember("handle-y");
  EXPECT_NE(x, y);
  EXPECT_NE(x, FUSE_ROOT_ID);
  b.Forget(x, 1);
  EXPECT_EQ(b.HandleOf(x), "handle-x");  // looked up twice, forgotten once
  b.Forget(x, 1);
  EXPECT_FALSE(b.HandleOf(x));
  // The root was never remembered here, yet forgetting it 100 times must not remove it, since a
  // mount cannot work without its root.
  b.Forget(FUSE_ROOT_ID, 100);  // the root stays
  EXPECT_TRUE(b.HandleOf(FUSE_ROOT_ID));
  // What is left is the root and handle-y.
  EXPECT_EQ(b.InodeCount(), 2u);
}

// ---------------------------------------------------------------- the client

// A TCP proxy in front of a server: it can fall silent (hold every byte) or
// go away (drop every connection and stop listening).
class Proxy {
 public:
  // Port 0 lets the system choose a free port. If listening fails, port_ stays -1 and no thread
  // starts, which a test can see through Port().
  explicit Proxy(int target) : target_(target) {
    auto l = net::Listen("127.0.0.1:0");
    if (!l) return;
    listener_ = std::move(*l);
    port_ = net::LocalPort(listener_.get());
    // The thread starts last, because Accept uses listener_ from its first turn.
    threads_.emplace_back([this] { Accept(); });
  }
  ~Proxy() { Close(); }
  int Port() const { return port_; }
  // The pumps look at this flag before they read, so bytes already read are still passed on.
  void Hold(bool on) { hold_ = on; }
  void Close() {
    // A test may call Close and the destructor calls it again; the exchange lets only the first
    // call do the work.
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lk(mu_);
      // Shutting a socket down wakes a thread that is blocked on it. Closing waits until after the
      // joins, as a pump may use the number until its thread ends.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    listener_.Close();
  }

 private:
  void Accept() {
    while (!closed_) {
      struct pollfd p = {listener_.get(), POLLIN, 0};
      // The wait is limited to 50 ms so that the loop notices closed_ even when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      auto s = net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(target_));
      // When the server cannot be reached the client's connection is closed too, so that the
      // client sees an end and does not wait.
      if (!s) {
        ::close(c);
        continue;
      }
      // From here the plain descriptor belongs to fds_, and Close is what closes it.
      int srv = s->release();
      std::lock_guard lk(mu_);
      fds_.push_back(c);
      fds_.push_back(srv);
      // One thread for each direction, so that a slow answer does not block the requests.
      threads_.emplace_back([this, c, srv] { Pump(c, srv); });
      threads_.emplace_back([this, c, srv] { Pump(srv, c); });
    }
  }
  void Pump(int from, int to) {
    char buf[65536];
    while (!closed_) {
      // While held, nothing is read: the bytes wait in the sockets and the connections stay open.
      // The client sees silence, not an error.
      if (hold_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      struct pollfd p = {from, POLLIN, 0};
      // The flag is looked at again because it may have been set during the wait; the bytes then
      // stay unread.
      if (::poll(&p, 1, 50) <= 0 || hold_) continue;
      ssize_t n = ::read(from, buf, sizeof buf);
      // The end of the stream or an error ends this direction, and the shutdown below passes the
      // end on to the other side.
      if (n <= 0) break;
      if (net::WriteAll(to, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  int target_;
  int port_ = -1;
  net::Fd listener_;
  std::atomic<bool> hold_{false}, closed_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;  // joined by Close (Accept adds to it only before then)
};

// Our own server over an in-memory volume, and a client of it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests keep vol_ so that they can change or inspect the server's files without going
    // through the client.
    vol_ = memvfs::New();
    auto s = nfs::Serve(vol_);
    ASSERT_TRUE(s) << s.error().message();
    serving_ = *s;
  }
  void TearDown() override {
    // There is no listener if starting the server failed or a derived SetUp skipped the test
    // first.
    if (serving_.listener) {
      serving_.listener->Close();
      // The wait is limited, so a server that does not finish cannot hang the test run.
      serving_.done.wait_for(3s);
    }
  }
  std::unique_ptr<Client> Connect(int port, Duration timeout = 10s) {
    ClientConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.nfs_port = port;
    cfg.timeout = timeout;
    auto c = std::make_unique<Client>(cfg);
    Error e = c->Mount(me_);
    // EXPECT is used because ASSERT cannot return from a function with a result. The client is
    // returned even when the mount failed, so a caller's next call fails as well.
    EXPECT_FALSE(e) << e.message();
    return c;
  }

  // Calls are made under the user and group that run the test.
  Cred me_{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid()), {}};
  std::shared_ptr<memvfs::FS> vol_;
  nfs::Serving serving_;
};

TEST_F(ClientTest, WritesAndReadsInLargePipelinedPieces) {
  auto c = Connect(serving_.listener->Port());
  EXPECT_EQ(c->ReadSize(), 1u << 20);  // the server's FSINFO sizes
  EXPECT_EQ(c->WriteSize(), 1u << 20);
  auto f = c->Create(me_, c->Root(), "big.bin", 0644, true, false);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->attr.type, NF3REG);

  // That is 3158073 bytes. With pieces of 1 MiB the write needs at least four calls, and the last
  // piece is a short one.
  std::string data(3 * (1 << 20) + 12345, '\0');
  // Random bytes show a piece that landed at the wrong offset, which equal bytes would hide. The
  // fixed seed gives the same data in each run.
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto n = c->Write(me_, f->fh, 0, data);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, data.size());

  // The count must stop at the end of the file, 5000 bytes short of the buffer; only the bytes
  // counted are compared.
  std::string back(data.size() + 5000, '\0');  // asks past the end
  auto r = c->Read(me_, f->fh, 0, back);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(*r, data.size());
  EXPECT_TRUE(back.compare(0, data.size(), data) == 0);

  std::string mid(100, '\0');
  // The range begins 50 bytes before the 1 MiB mark and ends 50 after it, so both sides must be
  // joined correctly.
  r = c->Read(me_, f->fh, (1 << 20) - 50, mid);  // across a piece boundary
  ASSERT_TRUE(r);
  EXPECT_EQ(mid, data.substr((1 << 20) - 50, 100));

  // Only the size is set, so the call changes the length and asks for nothing else.
  AttrChange shrink;
  shrink.size = 10;
  auto a = c->SetAttrs(me_, f->fh, shrink);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->size, 10u);
}

TEST_F(ClientTest, ListsALargeFolderWithHandlesAndAttributes) {
  // The listing is meant to be too long for one answer, so the client has to continue it and join
  // the parts.
  for (int i = 0; i < 3000; i++) ASSERT_FALSE(vol_->WriteFile(fmt::format("many/file-{:04}.txt", i), "x"));
  auto c = Connect(serving_.listener->Port());
  auto dir = c->Lookup(me_, c->Root(), "many");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->attr.type, NF3DIR);
  // ReadDirPlus reports the folder's own file number here, beside the entries.
  uint64_t self = 0;
  auto list = c->ReadDirPlus(me_, dir->fh, &self);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3000u);
  EXPECT_EQ(self, dir->attr.fileid);
  // The list has 3000 entries; if the set has 3000 too, no name came twice where one part of the
  // listing followed another.
  std::set<std::string> names;
  for (const auto& e : *list) {
    names.insert(e.name);
    // The protocol lets a server leave out the handle or the attributes of an entry, so both are
    // checked before they are read.
    ASSERT_TRUE(e.fh && e.attr) << e.name;
    EXPECT_EQ(e.attr->size, 1u);
  }
  EXPECT_EQ(names.size(), 3000u);
  auto one = c->Lookup(me_, dir->fh, "file-0042.txt");
  ASSERT_TRUE(one);
  EXPECT_TRUE(names.count("file-0042.txt"));
  // A file must have the same number whether it is looked up or listed, or programs would take it
  // for two files. The 0 stands for a name that is not in the list.
  EXPECT_EQ(one->attr.fileid, [&] {
    for (const auto& e : *list)
      if (e.name == "file-0042.txt") return e.attr->fileid;
    return uint64_t{0};
  }());
}

TEST_F(ClientTest, FailuresCarryTheirErrno) {
  // The write also makes dir, and inner.txt is what keeps it from being removed below.
  ASSERT_FALSE(vol_->WriteFile("dir/inner.txt", "hello"));
  auto c = Connect(serving_.listener->Port());
  const Handle& root = c->Root();
  auto missing = c->Lookup(me_, root, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  ASSERT_FALSE(vol_->WriteFile("taken.txt", "x"));
  // An exclusive create must fail on an existing name and not open it.
  auto dup = c->Create(me_, root, "taken.txt", 0644, /*exclusive=*/true, false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Errno(), EEXIST);

  EXPECT_EQ(c->Rmdir(me_, root, "dir").Errno(), ENOTEMPTY);
  EXPECT_EQ(c->Mkdir(me_, root, "dir", 0755).error().Errno(), EEXIST);
  EXPECT_EQ(c->Remove(me_, root, "nothing").Errno(), ENOENT);

  auto dir = c->Lookup(me_, root, "dir");
  ASSERT_TRUE(dir);
  // Moving the file out also empties dir, which lets the last Rmdir of this test succeed.
  ASSERT_FALSE(c->Rename(me_, dir->fh, "inner.txt", root, "moved.txt"));
  // The old name must be gone at once, although the client used this folder's handle just before.
  EXPECT_EQ(c->Lookup(me_, dir->fh, "inner.txt").error().Errno(), ENOENT);
  auto moved = c->Lookup(me_, root, "moved.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->attr.size, 5u);
  EXPECT_FALSE(c->Remove(me_, root, "moved.txt"));
  EXPECT_FALSE(c->Rmdir(me_, root, "dir"));

  auto st = c->Stat(me_, root);
  ASSERT_TRUE(st);
  // The volume in memory reports a size of 1 TiB, which needs more than 32 bits and so shows a
  // value cut short on the way.
  EXPECT_EQ(st->total_bytes, uint64_t{1} << 40);
}

TEST_F(ClientTest, ASilentServerFailsTheCallAndALiveOneIsReachedAgain) {
  Proxy proxy(serving_.listener->Port());
  ASSERT_GT(proxy.Port(), 0);
  auto c = Connect(proxy.Port(), 2s);
  ASSERT_FALSE(c->Root().empty());
  // This call proves that the path through the proxy works, so that the failure below comes from
  // the hold alone.
  ASSERT_TRUE(c->GetAttr(me_, c->Root()));

  // The connection stays open, so the client can learn of the trouble only from its own time
  // limit.
  proxy.Hold(true);
  auto t0 = Clock::now();
  auto r = c->GetAttr(me_, c->Root());
  ASSERT_FALSE(r);
  // Programs get EIO for a time-out, as for other failures to reach the server.
  EXPECT_EQ(r.error().Errno(), EIO);
  EXPECT_LT(Clock::now() - t0, 20s);  // the 2 s limit, with room for a loaded machine

  proxy.Hold(false);
  auto back = c->GetAttr(me_, c->Root());  // a new connection
  EXPECT_TRUE(back) << back.error().message();
}

TEST_F(ClientTest, AServerThatIsGoneFailsCallsAtOnce) {
  Proxy proxy(serving_.listener->Port());
  auto c = Connect(proxy.Port());
  ASSERT_TRUE(c->GetAttr(me_, c->Root()));
  // This ends the open connection and also the listening, so neither the old connection nor a new
  // one can work.
  proxy.Close();
  auto t0 = Clock::now();
  // This call meets the broken connection; the look-up after it has to connect anew.
  auto r = c->GetAttr(me_, c->Root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EIO);
  auto again = c->Lookup(me_, c->Root(), "x");  // reconnecting is refused
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), EIO);
  EXPECT_LT(Clock::now() - t0, 5s);  // no waiting for the 10 s limit
}

TEST(ClientMount, ReportsAnExportThatCannotBeReached) {
  // The port is free, so nothing listens there and the connection is refused.
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  ClientConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.nfs_port = *port;
  Client c(cfg);
  Error e = c.Mount({});
  ASSERT_TRUE(e);
  // No separate mount port is set, so the message names the NFS port as the place where the MOUNT
  // service was sought.
  EXPECT_NE(e.message().find("mount service: connect to 127.0.0.1 port " + std::to_string(*port)), std::string::npos)
      << e.message();
}

// ---------------------------------------------------------------- the program

bool CanMountFuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && process::LookPath("fusermount3"); }

// The real program mounting our server at a temporary folder.
class ProgramTest : public ClientTest {
 protected:
  void SetUp() override {
    // The skip returns before dir_ is set. TearDown still runs and then finds nothing to unmount.
    if (!CanMountFuse()) GTEST_SKIP() << "FUSE is not available here";
    ClientTest::SetUp();
    dir_ = tmp_.Dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) {
      // The lazy unmount works even while files are open. It comes before rmdir, because a folder
      // in use as a mount point cannot be removed. Its result does not matter, as a test may have
      // unmounted already.
      process::Run(Context::Background(), {"fusermount3", "-uz", dir_});
      ::rmdir(dir_.c_str());
    }
    ClientTest::TearDown();
  }
  Error Attach(std::vector<std::string> extra, process::Output* out) {
    std::vector<std::string> argv = {VELMORA_ATTACH_PROGRAM, "-port", std::to_string(serving_.listener->Port())};
    // Extra flags go before the source and the folder, where the program expects them.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1:/");
    argv.push_back(dir_);
    // The program should return once it has detached; the limit turns a hang into a failed test.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Error e = process::Run(ctx, argv, out);
    cancel();
    return e;
  }
  bool Mounted() {
    auto info = files::ReadFile("/proc/self/mountinfo");
    // The mount table separates its fields with spaces, so the folder must fill a whole field and
    // not just begin a longer path.
    return info && info->find(" " + dir_ + " ") != std::string::npos && info->find("fuse.velmora") != std::string::npos;
  }

  TempDir tmp_{"velmora-attach-test."};
  std::string dir_;
};

TEST_F(ProgramTest, MountsDetachesAndShowsServerChanges) {
  ASSERT_FALSE(vol_->WriteFile("notes/a.txt", "one"));
  process::Output out;
  // Attach returns when the foreground program ends, and by then the mount must already be usable.
  Error e = Attach({}, &out);
  ASSERT_FALSE(e) << e.message() << ": " << out.output;
  EXPECT_EQ(out.output, "");  // the background process keeps nothing of ours open
  ASSERT_TRUE(Mounted());

  auto text = files::ReadFile(dir_ + "/notes/a.txt");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "one");

  // A change made on the server shows up once the short attribute time has passed.
  ASSERT_FALSE(vol_->WriteFile("notes/a.txt", "one two three"));
  bool seen = false;
  for (int i = 0; i < 100 && !seen; i++) {
    struct stat st{};
    // 13 is the length of "one two three"; the old text has 3 bytes. The loop gives up after about
    // 10 seconds.
    seen = ::stat((dir_ + "/notes/a.txt").c_str(), &st) == 0 && st.st_size == 13;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen);
  // The contents are read again because a new size alone does not prove that the kernel dropped
  // the old data.
  text = files::ReadFile(dir_ + "/notes/a.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "one two three");

  // The kernel may still be letting go of the file just read: a busy unmount is tried again for up to 5 s.
  Error unmounted = process::Run(Context::Background(), {"fusermount3", "-u", dir_});
  // An empty Error means success, so the loop ends with the first unmount that works.
  for (int i = 0; i < 50 && unmounted; i++) {
    std::this_thread::sleep_for(100ms);
    unmounted = process::Run(Context::Background(), {"fusermount3", "-u", dir_});
  }
  ASSERT_FALSE(unmounted) << unmounted.message();
  EXPECT_FALSE(Mounted());
}

TEST_F(ProgramTest, ReadOnlyMountRefusesWrites) {
  ASSERT_FALSE(vol_->WriteFile("a.txt", "one"));
  process::Output out;
  // Only the mount is read-only. The server would accept writes, so the refusals below come from
  // the mounting side.
  ASSERT_FALSE(Attach({"-ro"}, &out)) << out.output;
  ASSERT_TRUE(Mounted());
  EXPECT_EQ(*files::ReadFile(dir_ + "/a.txt"), "one");
  int fd = ::open((dir_ + "/a.txt").c_str(), O_WRONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) ::close(fd);
  // Making a folder changes the tree without opening a file, so it is a separate path that must
  // refuse too.
  EXPECT_EQ(::mkdir((dir_ + "/new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
}

// ------------------------------------------------------- ordinary use of the mount

// Runs a shell command line; its output, or the failure with the output.
Result<std::string> Shell(const std::string& line, Duration limit = 120s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  process::Output out;
  Error e = process::Run(ctx, {"/bin/sh", "-c", line}, &out);
  cancel();
  // The error carries the command and its output, since an exit code alone would not say which
  // step of a long line failed.
  if (e) return Errorf("{}: {}: {}", line, e, out.output);
  return out.output;
}

// Whether the serving program still answers for the folder: a dead one leaves
// "Transport endpoint is not connected" behind.
bool Answers(const std::string& dir) {
  struct stat st{};
  // Other errors, such as EIO, come from a program that is still running, so they count as an
  // answer.
  return ::stat(dir.c_str(), &st) == 0 || errno != ENOTCONN;
}

TEST_F(ProgramTest, SurvivesTreeWalksFolderChurnAndConcurrentListings) {
  // 100 folders of 50 files make the 5000 that the walks below must count.
  for (int d = 0; d < 100; d++) {
    for (int f = 0; f < 50; f++) ASSERT_FALSE(vol_->WriteFile(fmt::format("tree/d{:03}/f{:02}.txt", d, f), "x"));
  }
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  const std::string q = Quote(dir_);

  // The second walk runs over names that the kernel may already know, and must find the same
  // files.
  for (int round = 0; round < 2; round++) {
    auto found = Shell("find " + q + "/tree -type f | wc -l");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(TrimSpace(*found), "5000");
  }
  // The same names are made and removed 30 times, so a stale entry for a removed folder would make
  // a later turn fail. The exit stops at the first failure.
  auto churn = Shell("cd " + q + " && for i in $(seq 30); do mkdir -p t/a/b && rm -rf t || exit 1; done");
  EXPECT_TRUE(churn) << churn.error().message();
  // The pattern d00? takes the ten folders d000 to d009. The loop strips copy/ from each name, so
  // copy/d003 is compared with tree/d003.
  auto diff = Shell("mkdir " + q + "/copy && cp -r " + q + "/tree/d00? " + q + "/copy && cd " + q +
                    " && for d in copy/*; do diff -r tree/${d#copy/} $d || exit 1; done && rm -rf copy");
  EXPECT_TRUE(diff) << diff.error().message();

  // Several threads list one folder while another changes it.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      std::string p = fmt::format("{}/tree/d000/new{}.txt", dir_, i % 20);
      if (i % 2 == 0) {
        if (files::WriteFile(p, "y", 0644)) failures++;
      } else {
        ::unlink(p.c_str());
      }
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      // Four threads make 200 listings each. A folder that cannot be opened counts as a failure,
      // but the thread goes on.
      for (int i = 0; i < 200; i++) {
        DIR* d = ::opendir((dir_ + "/tree/d000").c_str());
        if (!d) {
          failures++;
          continue;
        }
        while (::readdir(d)) {
        }
        ::closedir(d);
      }
    });
  }
  // The readers are joined before stop is set, so the writer keeps running for as long as they
  // list.
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(Answers(dir_));
  EXPECT_TRUE(Mounted());
}

TEST_F(ProgramTest, OpeningWithTruncateDropsTheOldTail) {
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  const std::string f = Quote(dir_ + "/f");
  // If the truncation were lost, two bytes would be written over the start and the size would stay
  // 1000.
  auto sizes = Shell("head -c 1000 /dev/urandom > " + f + "; printf xy > " + f + "; stat -c %s " + f);
  ASSERT_TRUE(sizes) << sizes.error().message();
  EXPECT_EQ(TrimSpace(*sizes), "2");
  EXPECT_TRUE(*files::ReadFile(dir_ + "/f") == "xy");
  // The volume is asked directly, since the kernel could show the right size while the server
  // still held the old one.
  auto st = vol_->Stat(Context::Background(), "f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 2);

  // O_TRUNC on a file opened read-write, and an empty overwrite.
  ASSERT_FALSE(files::WriteFile(dir_ + "/g", std::string(5000, 'g'), 0644));
  int fd = ::open((dir_ + "/g").c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat fs{};
  // The size must be 0 through the open descriptor, before anything has been written.
  ASSERT_EQ(::fstat(fd, &fs), 0);
  EXPECT_EQ(fs.st_size, 0);
  ::close(fd);
  ASSERT_TRUE(Shell(": > " + Quote(dir_ + "/g")));
  EXPECT_EQ(vol_->Stat(Context::Background(), "g")->size, 0);
}

// The names that the server holds in its root folder.
std::set<std::string> ServerNames(memvfs::FS& vol) {
  std::set<std::string> names;
  // A failed listing gives an empty set.
  if (auto list = vol.ReadDir(Context::Background(), "")) {
    for (const auto& e : *list) names.insert(e.name);
  }
  return names;
}

// The server's root names once they are `want`, or as they are after a few
// seconds: the kernel sends the last close of a file after close(2) returns.
std::set<std::string> ServerNamesBecome(memvfs::FS& vol, const std::set<std::string>& want) {
  // Up to 50 waits of 100 ms. The names are read once more for the result, so a failed comparison
  // shows what the server holds in the end.
  for (int i = 0; i < 50 && ServerNames(vol) != want; i++) std::this_thread::sleep_for(100ms);
  return ServerNames(vol);
}

// Points XDG_STATE_HOME (where the program records its hidden files' runs)
// at a folder of the test while it lives.
struct StateHome {
  explicit StateHome(std::string d) : dir(std::move(d) + "/state") {
    const char* old = std::getenv("XDG_STATE_HOME");
    if (old) saved = old;
    // An unset variable and an empty one are different, so had records which of them to restore.
    had = old != nullptr;
    ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  }
  ~StateHome() {
    if (had) ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_STATE_HOME");
  }
  std::string dir, saved;
  bool had = false;
};

std::set<std::string> ListNames(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The two entries that every folder has are left out, so that the sets hold just the files.
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

TEST_F(ProgramTest, AnOpenFileOutlivesItsNameUntilTheLastClose) {
  ASSERT_FALSE(vol_->WriteFile("keep.txt", "kept"));
  // What a crashed run left: a hidden name of a recorded run that no running
  // program holds. Names of the same look that no run of ours made are the
  // user's: kept and listed.
  TempDir state_dir("velmora-attach-state.");
  // The variable must be set before Attach, because the program takes its environment from this
  // process.
  StateHome state(state_dir.Dir());
  ASSERT_FALSE(files::MkdirAll(state.dir + "/velmora", 0700));
  ASSERT_FALSE(files::WriteFile(state.dir + "/velmora/attach-hidden-files", "00112233445566aa\n", 0600));
  // The name carries the run recorded just above, which marks the file as the program's own.
  ASSERT_FALSE(vol_->WriteFile(".velmora-hidden-00112233445566aa-0-1", "left over"));
  // The first name has no run in it and the second has one that is not recorded, so neither may be
  // cleaned up.
  const std::set<std::string> users = {".velmora-hidden-0-1", ".velmora-hidden-ffffffffffffffff-0-1", "keep.txt"};
  ASSERT_FALSE(vol_->WriteFile(".velmora-hidden-0-1", "the user's"));
  ASSERT_FALSE(vol_->WriteFile(".velmora-hidden-ffffffffffffffff-0-1", "the user's too"));
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  EXPECT_EQ(ServerNames(*vol_), users);  // the leftover cleaned at the mount
  EXPECT_EQ(ListNames(dir_), users);
  // The look-alikes are removed as ordinary files, which leaves keep.txt alone for the exact
  // listings below.
  ASSERT_EQ(::unlink((dir_ + "/.velmora-hidden-0-1").c_str()), 0);
  ASSERT_EQ(::unlink((dir_ + "/.velmora-hidden-ffffffffffffffff-0-1").c_str()), 0);

  // Removed while open: still written and read through the descriptor, gone from the folder at once.
  const std::string a = dir_ + "/a.txt";
  ASSERT_FALSE(files::WriteFile(a, "first", 0644));
  int fd = ::open(a.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Two descriptors are held, so that closing one can be told apart from the last close.
  int second = ::open(a.c_str(), O_RDONLY);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::unlink(a.c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(files::Exists(a));
  auto listed = Shell("ls -A " + Quote(dir_));
  ASSERT_TRUE(listed);
  // ls -A also prints names that begin with a dot, so the mount must leave the hidden file out of
  // its own listing.
  EXPECT_EQ(*listed, "keep.txt\n");
  ASSERT_EQ(::pwrite(fd, "FIRST, then more", 16, 0), 16) << std::strerror(errno);
  char buf[64] = {};
  // 64 bytes are asked for and 16 exist, so the count shows that the second descriptor sees the
  // length written through the first.
  ASSERT_EQ(::pread(second, buf, sizeof buf, 0), 16) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 16), "FIRST, then more");
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 16);
  ::close(fd);
  EXPECT_EQ(::pread(second, buf, 5, 0), 5) << std::strerror(errno);  // the last holder still reads
  ::close(second);
  EXPECT_EQ(ServerNamesBecome(*vol_, {"keep.txt"}), std::set<std::string>{"keep.txt"});  // removed at the last close

  // Renamed over while open: the holder keeps the old file.
  ASSERT_FALSE(files::WriteFile(dir_ + "/old.txt", "old contents", 0644));
  ASSERT_FALSE(files::WriteFile(dir_ + "/new.txt", "new", 0644));
  fd = ::open((dir_ + "/old.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rename((dir_ + "/new.txt").c_str(), (dir_ + "/old.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(*files::ReadFile(dir_ + "/old.txt"), "new");
  // The buffer still holds the earlier text; the zeros end the string after the 12 bytes read.
  std::memset(buf, 0, sizeof buf);
  // The path now gives the new file, while this descriptor must still reach the contents that were
  // replaced.
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 12) << std::strerror(errno);
  EXPECT_EQ(std::string(buf), "old contents");
  EXPECT_EQ(ServerNames(*vol_).size(), 3u);  // keep.txt, old.txt and the hidden one
  ::close(fd);
  EXPECT_EQ(ServerNamesBecome(*vol_, {"keep.txt", "old.txt"}), (std::set<std::string>{"keep.txt", "old.txt"}));
}

TEST_F(ProgramTest, TimesTheProtocolCannotCarryAreRefused) {
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  const std::string f = dir_ + "/t.txt";
  ASSERT_FALSE(files::WriteFile(f, "t", 0644));
  // NFS version 3 carries seconds as an unsigned 32-bit number. Cut to that size, 2^32 would
  // become 0 and -1 would become 4294967295, so the call must fail instead of storing a wrong
  // time.
  struct Case {
    const char* name;
    int64_t seconds;
    bool ok;
  } cases[] = {
      {"2^32 seconds", int64_t{1} << 32, false},
      {"before 1970", -1, false},
      {"the last second", 0xffffffffLL, true},
      {"an ordinary time", 1700000000, true},
  };
  for (const auto& c : cases) {
    // The first time is the access time and is valid in each case, so the modification time alone
    // decides.
    struct timespec ts[2] = {{1600000000, 0}, {static_cast<time_t>(c.seconds), 0}};
    int rc = ::utimensat(AT_FDCWD, f.c_str(), ts, 0);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.name << ": " << std::strerror(errno);
      auto st = vol_->Stat(Context::Background(), "t.txt");
      ASSERT_TRUE(st);
      EXPECT_EQ(st->mod_time, vfs::Time(std::chrono::seconds(c.seconds))) << c.name;  // stored, not dropped
    } else {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(errno, EOVERFLOW) << c.name;
    }
  }
}

// The modification time of a file in the mounted folder, to the nanosecond.
std::string ModTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // The nanoseconds are padded to nine digits: 5 of them after second 1700000000 give
  // 1700000000.000000005.
  return fmt::format("{}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// What people do in a drive: a repository cloned and checked, an archive
// unpacked and compared, a tree mirrored twice, a program built, run and
// rebuilt, files stamped with chosen times and modes.
TEST_F(ProgramTest, OrdinaryToolsWorkInTheDrive) {
  for (const char* tool : {"git", "tar", "diff", "rsync", "make", "cc"}) {
    if (!process::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  // This folder lies outside the mount and holds the files that the results in the mount are
  // compared with.
  TempDir local("velmora-attach-tools.");
  const std::string src = local.Dir() + "/src", q = Quote(dir_);
  // Files are spread by their last digit, so f13.txt lies in d3.
  for (int i = 0; i < 200; i++) {
    ASSERT_FALSE(files::MkdirAll(fmt::format("{}/d{}", src, i % 10), 0755));
    ASSERT_FALSE(files::WriteFile(fmt::format("{}/d{}/f{}.txt", src, i % 10, i), fmt::format("file {}\n", i), 0644));
  }
  ASSERT_FALSE(files::WriteFile(src + "/run.sh", "#!/bin/sh\necho ran\n", 0755));
  // The name and the address are given on the command line, so commits work without any settings
  // of the user.
  const std::string git = "git -c user.name=Test -c user.email=test@example.invalid";
  auto made = Shell("cd " + Quote(src) + " && " + git + " init -q && " + git + " add -A && " + git + " commit -qm one");
  ASSERT_TRUE(made) << made.error().message();

  // The clone is checked, changed, committed, packed and checked again. The final status prints a
  // line for each difference, so empty output means that git finds the working tree unchanged.
  auto cloned = Shell("cd " + q + " && " + git + " clone -q " + Quote(src) + " repo && cd repo && " + git +
                      " fsck --full && echo more >> d1/f1.txt && " + git + " commit -qam two && " + git +
                      " gc -q && " + git + " fsck --full && " + git + " status --porcelain");
  ASSERT_TRUE(cloned) << cloned.error().message();
  EXPECT_EQ(*cloned, "");
  auto ran = Shell(q + "/repo/run.sh");  // checked out executable
  EXPECT_TRUE(ran && *ran == "ran\n") << (ran ? *ran : ran.error().message());

  // The archive is written outside the mount and unpacked inside it, then diff reads each file
  // back.
  auto unpacked = Shell("tar -cf " + Quote(local.Dir() + "/src.tar") + " -C " + Quote(local.Dir()) +
                        " src && mkdir " + q + "/untar && tar -xf " + Quote(local.Dir() + "/src.tar") + " -C " + q +
                        "/untar && diff -r " + Quote(src) + " " + q + "/untar/src");
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  // The first ten characters are the whole seconds; an archive may not hold the fraction.
  EXPECT_EQ(ModTime(dir_ + "/untar/src/d3/f3.txt").substr(0, 10), ModTime(src + "/d3/f3.txt").substr(0, 10));
  EXPECT_TRUE(Shell(q + "/untar/src/run.sh"));

  // A second mirror finds every file's size, time and mode equal and does nothing.
  const std::string rsync = "rsync -a --exclude .git --out-format=%i:%n " + Quote(src + "/") + " " + q + "/mirror/";
  auto first = Shell(rsync);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Shell(rsync);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "");
  // The whole text is compared here, since rsync -a sets times with their fraction.
  EXPECT_EQ(ModTime(dir_ + "/mirror/d4/f4.txt"), ModTime(src + "/d4/f4.txt"));
  auto same = Shell("diff -r " + Quote(src) + " " + q + "/mirror -x .git");
  EXPECT_TRUE(same) << same.error().message();

  // make rebuilds what changed, and only that.
  ASSERT_FALSE(files::MkdirAll(dir_ + "/build", 0755));
  ASSERT_FALSE(files::WriteFile(dir_ + "/build/main.c", "int f(void);\nint main(void) { return f(); }\n", 0644));
  ASSERT_FALSE(files::WriteFile(dir_ + "/build/f.c", "int f(void) { return 0; }\n", 0644));
  ASSERT_FALSE(files::WriteFile(dir_ + "/build/Makefile",
                                "prog: main.o f.o\n\tcc -o prog main.o f.o\n%.o: %.c\n\tcc -c -o $@ $<\n", 0644));
  const std::string make = "make -C " + q + "/build --no-print-directory";
  auto built = Shell(make);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_NE(built->find("cc -o prog"), std::string::npos) << *built;
  // This holds only if the mount gives each built file a time that is not older than that of the
  // files it was made from.
  auto again = Shell(make);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->find("is up to date"), std::string::npos) << *again;
  auto touched = Shell("touch " + q + "/build/f.c && " + make);
  ASSERT_TRUE(touched) << touched.error().message();
  // The exact text shows that main.o was not built again, and that the new time of f.c was seen at
  // once.
  EXPECT_EQ(*touched, "cc -c -o f.o f.c\ncc -o prog main.o f.o\n");
  // The program returns what f returns, which is 0, so an error here means that it did not run
  // properly.
  auto run = Shell(q + "/build/prog");
  EXPECT_TRUE(run) << run.error().message();

  // Chosen times are kept to the nanosecond; cp -p copies them.
  auto stamped = Shell("touch -d '2001-02-03 04:05:06.123456789 UTC' " + q + "/stamp && chmod 640 " + q +
                       "/stamp && cp -p " + q + "/stamp " + q + "/copy && cp -p " + Quote(src + "/d5/f5.txt") + " " +
                       q + "/f5.txt && stat -c %a " + q + "/copy");
  ASSERT_TRUE(stamped) << stamped.error().message();
  EXPECT_EQ(*stamped, "640\n");
  // 981173106 is 2001-02-03 04:05:06 UTC in seconds since 1970.
  EXPECT_EQ(ModTime(dir_ + "/stamp"), "981173106.123456789");
  EXPECT_EQ(ModTime(dir_ + "/copy"), "981173106.123456789");
  EXPECT_EQ(ModTime(dir_ + "/f5.txt"), ModTime(src + "/d5/f5.txt"));
  // The server must hold the fraction too, or it would be lost once the kernel forgets the file.
  EXPECT_EQ(vol_->Stat(Context::Background(), "stamp")->mod_time,
            vfs::Time(std::chrono::seconds(981173106) + std::chrono::nanoseconds(123456789)));
  EXPECT_TRUE(Answers(dir_));
}

TEST_F(ProgramTest, TheProgramOutlivesAServerThatDiesDuringReadsAndListings) {
  // The file is 64 MiB so that reads are likely to be under way when the server stops.
  ASSERT_FALSE(vol_->WriteFile("big.bin", std::string(64 << 20, 'b')));
  for (int i = 0; i < 200; i++) ASSERT_FALSE(vol_->WriteFile(fmt::format("list/f{:03}", i), "x"));
  for (int trial = 0; trial < 3; trial++) {
    SCOPED_TRACE(trial);
    // Later rounds first drop the mount whose server is gone, then serve the same volume again.
    // Attach finds the new port through serving_.
    if (trial > 0) {
      process::Run(Context::Background(), {"fusermount3", "-uz", dir_});
      auto s = nfs::Serve(vol_);
      ASSERT_TRUE(s);
      serving_ = *s;
    }
    process::Output out;
    ASSERT_FALSE(Attach({"-timeout", "2s"}, &out)) << out.output;
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    // Two threads for each line make four loads, which mix large reads with listings.
    for (const std::string& line : {"cat " + Quote(dir_ + "/big.bin") + " >/dev/null",
                                    "ls -l " + Quote(dir_ + "/list") + " >/dev/null"}) {
      for (int t = 0; t < 2; t++) {
        // The line is copied into the thread because the loop variable ends before the thread
        // does; stop is shared by all of them.
        load.emplace_back([&stop, line] {
          while (!stop) (void)Shell(line, 30s);
        });
      }
    }
    std::this_thread::sleep_for(300ms);
    serving_.listener->Close();  // the server dies under the reads
    serving_.done.wait_for(3s);
    // The loads keep calling for a while after the server is gone, so new calls meet the dead
    // server as well.
    std::this_thread::sleep_for(1500ms);
    stop = true;
    // Each thread first finishes its current command, which is limited to 30 seconds.
    for (auto& t : load) t.join();
    EXPECT_TRUE(Answers(dir_));  // EIO from a live program, not a dead one
    EXPECT_TRUE(Mounted());
  }
}

// Whether process `pid` runs (a zombie counts as ended).
bool Runs(pid_t pid) {
  auto stat = files::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // The state letter stands two characters after the parenthesis that closes the program's name.
  // The name may contain parentheses itself, so the last one is sought: in "42 (a) b) S" the
  // letter is S.
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST_F(ProgramTest, WhenItsOwnerEndsTheProgramDetachesAndExits) {
  ASSERT_FALSE(vol_->WriteFile("a.txt", "one"));
  // With a file held open an ordinary unmount would be refused as busy, so the second round needs
  // the lazy one.
  for (bool hold_open : {false, true}) {
    SCOPED_TRACE(hold_open ? "a file held open" : "nothing open");
    auto owner = process::Child::Start({"sleep", "600"});
    ASSERT_TRUE(owner);
    process::Output out;
    ASSERT_FALSE(Attach({"-owner", std::to_string((*owner)->Pid())}, &out)) << out.output;
    ASSERT_TRUE(HasPrefix(out.output, "pid ")) << out.output;
    // The output is like "pid 1234"; skipping four characters leaves the number.
    const pid_t serving = std::atoi(out.output.c_str() + 4);
    ASSERT_TRUE(Runs(serving));
    int fd = hold_open ? ::open((dir_ + "/a.txt").c_str(), O_RDONLY) : -1;

    // SIGKILL gives the owner no chance to say goodbye, so the program must notice the end by
    // itself. The wait that follows collects the process, so it does not linger as a zombie.
    ASSERT_FALSE((*owner)->Signal(SIGKILL));
    (*owner)->Wait();
    bool detached = false, ended = false;
    // Up to 200 waits of 100 ms, until the mount and the program are both gone.
    for (int i = 0; i < 200 && !(detached && ended); i++) {
      detached = !Mounted();
      ended = !Runs(serving);
      if (!(detached && ended)) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(detached);
    EXPECT_TRUE(ended);
    // The file is closed only after the checks, so it was held open through the whole detaching.
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(ProgramTest, AnOwnerThatDoesNotRunIsRefused) {
  auto owner = process::Child::Start({"true"});
  ASSERT_TRUE(owner);
  // The id is noted first; after the wait the process is gone and the number refers to nothing.
  const pid_t gone = (*owner)->Pid();
  (*owner)->Wait();
  process::Output out;
  ASSERT_TRUE(Attach({"-owner", std::to_string(gone)}, &out));
  EXPECT_NE(out.output.find(fmt::format("owner process {}", gone)), std::string::npos) << out.output;
  EXPECT_FALSE(Mounted());
}

TEST_F(ProgramTest, FailsBeforeDetachingWhenTheServerIsMissing) {
  // The server is stopped before the mount, but its listener still tells Attach which port to
  // name.
  serving_.listener->Close();
  serving_.done.wait_for(3s);
  process::Output out;
  Error e = Attach({}, &out);
  ASSERT_TRUE(e);
  // The exit code and the message can reach the caller only because the program connects before it
  // goes into the background.
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.output.find("velmora-attach: 127.0.0.1:/: mount service: connect to 127.0.0.1"), std::string::npos)
      << out.output;
  EXPECT_FALSE(Mounted());
}

// The server's volume, counting the look-ups of the names ending in `name`.
class CountingFS : public vfs::FS {
 public:
  CountingFS(std::shared_ptr<vfs::FS> inner, std::string name) : inner_(std::move(inner)), name_(std::move(name)) {}
  // The count is atomic because the server may call Stat from a thread other than the test's.
  int Count() const { return count_; }

  Result<vfs::Info> Stat(const Context& ctx, std::string_view path) override {
    // Only Stat is counted; the other calls go straight through to the inner volume.
    if (HasSuffix(path, name_)) count_++;
    return inner_->Stat(ctx, path);
  }
  Result<std::vector<vfs::Info>> ReadDir(const Context& ctx, std::string_view path) override {
    return inner_->ReadDir(ctx, path);
  }
  Result<std::unique_ptr<vfs::File>> OpenFile(const Context& ctx, std::string_view path, int flags) override {
    return inner_->OpenFile(ctx, path, flags);
  }
  Error Mkdir(const Context& ctx, std::string_view path) override { return inner_->Mkdir(ctx, path); }
  Error Remove(const Context& ctx, std::string_view path) override { return inner_->Remove(ctx, path); }
  Error Rename(const Context& ctx, std::string_view a, std::string_view b) override { return inner_->Rename(ctx, a, b); }
  Result<vfs::Usage> Usage(const Context& ctx) override { return inner_->Usage(ctx); }

 private:
  std::shared_ptr<vfs::FS> inner_;
  std::string name_;
  std::atomic<int> count_{0};
};

TEST_F(ProgramTest, AMissingNameIsAskedForOnceWithinTheAttributeTime) {
  auto counting = std::make_shared<CountingFS>(vol_, "missing.txt");
  // The server from SetUp serves vol_ directly, so it is replaced by one that goes through the
  // counter before anything is mounted.
  serving_.listener->Close();
  serving_.done.wait_for(3s);
  auto s = nfs::Serve(counting);
  ASSERT_TRUE(s) << s.error().message();
  serving_ = *s;
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  const std::string missing = dir_ + "/missing.txt";
  struct stat st{};
  // Twenty failed calls in a row: the kernel should remember that the name is missing and not ask
  // for it each time.
  for (int i = 0; i < 20; i++) EXPECT_NE(::stat(missing.c_str(), &st), 0);
  EXPECT_LE(counting->Count(), 3);  // one look-up, or a few if the attribute time ran out meanwhile
  // Made through the mount, the name is there at once.
  ASSERT_FALSE(files::WriteFile(missing, "now here", 0644));
  // The remembered absence must be dropped by the create, or this read would fail.
  EXPECT_EQ(*files::ReadFile(missing), "now here");
}

TEST_F(ProgramTest, ReadsGiveTheFilesBytesAtAnyOffset) {
  // 5243213 bytes, so the file does not end on a 1 MiB boundary.
  const size_t size = 5 * (1 << 20) + 333;
  std::mt19937_64 rnd(7);
  std::string data(size, '\0');
  for (auto& ch : data) ch = static_cast<char>(rnd());
  ASSERT_FALSE(vol_->WriteFile("big.bin", data));
  process::Output out;
  ASSERT_FALSE(Attach({}, &out)) << out.output;
  auto whole = files::ReadFile(dir_ + "/big.bin");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(*whole == data);
  int fd = ::open((dir_ + "/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The first byte; ten bytes asked for where one is left; 14 bytes across the 1 MiB mark; and a
  // read at the very end, which gives none.
  std::vector<std::pair<size_t, size_t>> reads = {{0, 1}, {size - 1, 10}, {(1 << 20) - 7, 14}, {size, 5}};
  // Thirty more reads begin anywhere in the file and ask for up to 3 MiB, some of them past the
  // end.
  for (int i = 0; i < 30; i++) reads.emplace_back(rnd() % size, 1 + rnd() % (3 << 20));
  std::string buf;
  for (const auto& [off, n] : reads) {
    buf.assign(n, '\0');
    ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(off));
    ASSERT_GE(got, 0) << std::strerror(errno);
    // The expected text is cut at the end of the file, so a read that stops early fails the
    // comparison too.
    EXPECT_TRUE(buf.substr(0, static_cast<size_t>(got)) == data.substr(std::min(off, size), n)) << off << "+" << n;
  }
  ::close(fd);
}

}  // namespace
}  // namespace velmora::attach
