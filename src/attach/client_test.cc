// The attach program's NFS client against our own loopback server, directly
// and through a proxy that can fall silent or go away.
#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-mount.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "attach/nfs_client.h"
#include "attach/testing/client_fixture.h"
#include "net/socket.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

// NFS and mount statuses are separate number spaces, each with its own mapping function. A status
// without a closer errno comes out as EIO, as the made-up 12345 shows.
TEST(Client, StatusesBecomeTheErrnoProgramsExpect) {
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_NOENT), ENOENT);
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_NOTEMPTY), ENOTEMPTY);
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_BADHANDLE), ESTALE);
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_NOTSUPP), EOPNOTSUPP);
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_ROFS), EROFS);
  EXPECT_EQ(ErrnoOfStatus(NFS3ERR_JUKEBOX), EAGAIN);
  EXPECT_EQ(ErrnoOfStatus(12345), EIO);
  EXPECT_EQ(ErrnoOfMountStatus(MNT3ERR_NAMETOOLONG), ENAMETOOLONG);
  EXPECT_EQ(ErrnoOfMountStatus(MNT3ERR_ACCES), EACCES);
  EXPECT_EQ(ErrnoOfMountStatus(MNT3ERR_NOTSUPP), EOPNOTSUPP);
  EXPECT_EQ(ErrnoOfMountStatus(MNT3ERR_SERVERFAULT), EIO);
}

// A TCP proxy in front of a server: it can fall silent (hold every byte) or
// go away (drop every connection and stop listening).
class Proxy {
 public:
  // Port 0 lets the kernel pick a free port, which is then read back. If listening fails, no
  // thread starts and Port() stays -1, which a test can check for.
  explicit Proxy(int target) : target_(target) {
    auto l = net::Listen("127.0.0.1:0");
    if (!l) return;
    listener_ = std::move(*l);
    port_ = net::LocalPort(listener_.get());
    threads_.emplace_back([this] { Accept(); });
  }
  ~Proxy() { Close(); }
  int Port() const { return port_; }
  // The connections it has taken so far.
  int Accepted() {
    std::lock_guard lk(mu_);
    // Each proxied connection adds two descriptors, the client's side and the server's, so 6 of
    // them mean 3 connections. One whose dial to the server failed is not counted.
    return static_cast<int>(fds_.size() / 2);
  }
  // While on, the pumps stop reading but the sockets stay open, so the client sees silence and not
  // a lost connection. Accept ignores the flag and goes on taking new connections.
  void Hold(bool on) { hold_ = on; }
  void Close() {
    // Makes a second call do nothing, as when a test closes the proxy and the destructor then does
    // so again.
    if (closed_.exchange(true)) return;
    {
      // Shutting down ends the traffic for both peers and unblocks the pumps, while the
      // descriptors keep their numbers until they are closed below.
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    std::lock_guard lk(mu_);
    // Closing waits until the pumps have been joined; a number closed earlier could be reused by
    // another socket while a pump still read from it or wrote to it.
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    EXPECT_FALSE(listener_.Close());
  }

 private:
  void Accept() {
    while (!closed_) {
      // The 50 ms limit bounds how long the thread can sleep before it looks at `closed_` again.
      struct pollfd p = {listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      auto s = net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(target_));
      // With no server behind it, the proxy drops the client at once, so the client sees a closed
      // connection and does not wait for a reply.
      if (!s) {
        ::close(c);
        continue;
      }
      // From here the raw descriptor belongs to `fds_`, and Close closes it together with the
      // client's.
      int srv = s->release();
      std::lock_guard lk(mu_);
      fds_.push_back(c);
      fds_.push_back(srv);
      // One thread per direction, so a stalled direction does not hold up the other.
      threads_.emplace_back([this, c, srv] { Pump(c, srv); });
      threads_.emplace_back([this, c, srv] { Pump(srv, c); });
    }
  }
  void Pump(int from, int to) {
    char buf[65536];
    while (!closed_) {
      if (hold_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      struct pollfd p = {from, POLLIN, 0};
      // `hold_` is looked at again because it may have been set during the poll. Bytes not read
      // stay in the kernel's buffer and are passed on once the hold ends.
      if (::poll(&p, 1, 50) <= 0 || hold_) continue;
      ssize_t n = ::read(from, buf, sizeof buf);
      // At the end of the stream or on an error the pump stops and shuts down only the sending
      // side of `to`, which passes the end on while the opposite pump can still deliver what is
      // under way.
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

// Covers transfers that need several pieces. With 1 MiB pieces the 3158073 bytes go out as four
// WRITEs, the last carrying 12345 bytes.
TEST_F(ClientTest, WritesAndReadsInLargePipelinedPieces) {
  auto c = Connect(serving_.listener->Port());
  EXPECT_EQ(c->ReadSize(), 1u << 20);  // the server's FSINFO sizes
  EXPECT_EQ(c->WriteSize(), 1u << 20);
  auto f = c->Create(me_, c->Root(), "big.bin", 0644, true, false);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->attr.type, NF3REG);

  std::string data(3 * (1 << 20) + 12345, '\0');
  // The fixed seed gives the same bytes on every run, and random content makes swapped or
  // misplaced pieces show up in the comparison.
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto n = c->Write(me_, f->fh, 0, data);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, data.size());

  // The fourth READ asks for 17345 bytes and gets 12345; that short piece ends the count, so the
  // result is the file's length and not the buffer's.
  std::string back(data.size() + 5000, '\0');  // asks past the end
  auto r = c->Read(me_, f->fh, 0, back);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(*r, data.size());
  EXPECT_TRUE(back.compare(0, data.size(), data) == 0);

  // Pieces are counted from the start of the buffer, not of the file, so these 100 bytes travel in
  // a single READ. The boundary they cross, at 1048576, is the one between the first two WRITEs.
  std::string mid(100, '\0');
  r = c->Read(me_, f->fh, (1 << 20) - 50, mid);  // across a piece boundary
  ASSERT_TRUE(r);
  EXPECT_EQ(mid, data.substr((1 << 20) - 50, 100));

  AttrChange shrink;
  shrink.size = 10;
  auto a = c->SetAttrs(me_, f->fh, shrink);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->size, 10u);
}

TEST_F(ClientTest, ReadsInPlaceFromTheReply) {
  auto c = Connect(serving_.listener->Port());
  auto f = c->Create(me_, c->Root(), "two.bin", 0644, true, false);
  ASSERT_TRUE(f) << f.error().message();
  std::string data(2 * (1 << 20) + 100, '\0');
  std::mt19937 rng(11);
  for (auto& ch : data) ch = static_cast<char>(rng());
  ASSERT_TRUE(c->Write(me_, f->fh, 0, data));

  struct Case {
    uint64_t off;
    size_t size, want;
  };
  // Each case gives an offset, the size asked for and the bytes expected. In the third, the read
  // starts 10 bytes before the end, so 10 of the 4096 come back.
  const Case cases[] = {
      {0, 1 << 20, 1 << 20},           // one whole READ
      {(1 << 20) - 50, 100, 100},      // across the server's block of 1 MiB
      {data.size() - 10, 4096, 10},    // past the end: fewer
      {data.size() + 10, 4096, 0},     // wholly past the end: none
  };
  for (const Case& k : cases) {
    // Counting the calls shows that `use` runs exactly once for a successful read, even when there
    // are no bytes to hand over.
    int uses = 0;
    std::string got;
    auto n = c->ReadInPlace(me_, f->fh, k.off, k.size, [&](std::span<const char> b) {
      uses++;
      got.assign(b.data(), b.size());
    });
    ASSERT_TRUE(n) << k.off << ": " << n.error().message();
    EXPECT_EQ(*n, k.want) << k.off;
    EXPECT_EQ(uses, 1) << k.off;
    // The offset is clamped to the file's length because substr throws for a position beyond the
    // end; the last case then compares two empty strings.
    EXPECT_TRUE(got == data.substr(std::min<size_t>(k.off, data.size()), k.want)) << k.off;
  }

  // What one READ cannot carry, and a file that is gone: an error, and nothing used.
  int uses = 0;
  auto use = [&](std::span<const char>) { uses++; };
  EXPECT_FALSE(c->ReadInPlace(me_, f->fh, 0, c->ReadSize() + 1, use));
  // An Error converts to true when something failed, so ASSERT_FALSE here demands that the removal
  // succeeds.
  ASSERT_FALSE(c->Remove(me_, c->Root(), "two.bin"));
  // The handle outlives the name, and the server answers it with a stale status. The reply reader
  // returns on that status before it gets to any data, so `use` is not called.
  auto gone = c->ReadInPlace(me_, f->fh, 0, 4096, use);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Errno(), ESTALE) << gone.error().message();
  EXPECT_EQ(uses, 0);
}

TEST_F(ClientTest, ListsALargeFolderWithHandlesAndAttributes) {
  // The files are written straight to the volume behind the server, so the client meets them for
  // the first time in the listing.
  for (int i = 0; i < 3000; i++) ASSERT_FALSE(vol_->WriteFile(fmt::format("many/file-{:04}.txt", i), "x"));
  auto c = Connect(serving_.listener->Port());
  auto dir = c->Lookup(me_, c->Root(), "many");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->attr.type, NF3DIR);
  uint64_t self = 0;
  auto list = c->ReadDirPlus(me_, dir->fh, &self);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3000u);
  EXPECT_EQ(self, dir->attr.fileid);
  // The set catches repeats: if an entry were listed twice in place of another, the list would
  // still hold 3000 but the set fewer.
  std::set<std::string> names;
  for (const auto& e : *list) {
    names.insert(e.name);
    ASSERT_TRUE(e.fh && e.attr) << e.name;
    EXPECT_EQ(e.attr->size, 1u);
  }
  EXPECT_EQ(names.size(), 3000u);
  auto one = c->Lookup(me_, dir->fh, "file-0042.txt");
  ASSERT_TRUE(one);
  EXPECT_TRUE(names.count("file-0042.txt"));
  // The listing and a separate lookup must agree on the file's id; 0 stands for a name not found
  // in the list.
  EXPECT_EQ(one->attr.fileid, [&] {
    for (const auto& e : *list)
      if (e.name == "file-0042.txt") return e.attr->fileid;
    return uint64_t{0};
  }());
}

// The steps build on each other: `dir` has to hold inner.txt for the first Rmdir to fail, and the
// rename empties it so that the last one succeeds.
TEST_F(ClientTest, FailuresCarryTheirErrno) {
  ASSERT_FALSE(vol_->WriteFile("dir/inner.txt", "hello"));
  auto c = Connect(serving_.listener->Port());
  const Handle& root = c->Root();
  auto missing = c->Lookup(me_, root, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  ASSERT_FALSE(vol_->WriteFile("taken.txt", "x"));
  auto dup = c->Create(me_, root, "taken.txt", 0644, /*exclusive=*/true, false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Errno(), EEXIST);

  EXPECT_EQ(c->Rmdir(me_, root, "dir").Errno(), ENOTEMPTY);
  EXPECT_EQ(c->Mkdir(me_, root, "dir", 0755).error().Errno(), EEXIST);
  EXPECT_EQ(c->Remove(me_, root, "nothing").Errno(), ENOENT);

  auto dir = c->Lookup(me_, root, "dir");
  ASSERT_TRUE(dir);
  ASSERT_FALSE(c->Rename(me_, dir->fh, "inner.txt", root, "moved.txt"));
  EXPECT_EQ(c->Lookup(me_, dir->fh, "inner.txt").error().Errno(), ENOENT);
  auto moved = c->Lookup(me_, root, "moved.txt");
  ASSERT_TRUE(moved);
  // The length of "hello", which shows that the moved name still leads to the same content.
  EXPECT_EQ(moved->attr.size, 5u);
  EXPECT_FALSE(c->Remove(me_, root, "moved.txt"));
  EXPECT_FALSE(c->Rmdir(me_, root, "dir"));

  auto st = c->Stat(me_, root);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->total_bytes, uint64_t{1} << 40);
}

TEST_F(ClientTest, ASilentServerFailsTheCallAndALiveOneIsReachedAgain) {
  Proxy proxy(serving_.listener->Port());
  ASSERT_GT(proxy.Port(), 0);
  auto c = Connect(proxy.Port(), 2s);
  ASSERT_FALSE(c->Root().empty());
  // Mounting opened the mount service's connection and every one of the pool,
  // so the first reads, which use them all at once, wait on no connect.
  for (auto until = Clock::now() + 5s; proxy.Accepted() < 1 + c->Connections() && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);  // the proxy takes connections the kernel already made
  }
  // Equality also catches surplus connections, which the loop's lower bound would let through.
  EXPECT_EQ(proxy.Accepted(), 1 + c->Connections());
  ASSERT_TRUE(c->GetAttr(me_, c->Root()));

  // The connections stay open but carry nothing, so only the call's own time limit can end it.
  proxy.Hold(true);
  auto t0 = Clock::now();
  auto r = c->GetAttr(me_, c->Root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EIO);
  EXPECT_LT(Clock::now() - t0, 20s);  // the 2 s limit, with room for a loaded machine

  // Just after a call timed out, calls fail without waiting; then the
  // server is asked again, on a new connection.
  proxy.Hold(false);
  auto back = c->GetAttr(me_, c->Root());
  // For a second after a timeout the pool refuses calls outright, so early attempts are expected
  // to fail; the loop keeps asking every 50 ms for up to 10 s.
  for (auto until = Clock::now() + 10s; !back && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    back = c->GetAttr(me_, c->Root());
  }
  EXPECT_TRUE(back) << back.error().message();
}

TEST_F(ClientTest, AServerThatIsGoneFailsCallsAtOnce) {
  Proxy proxy(serving_.listener->Port());
  auto c = Connect(proxy.Port());
  ASSERT_TRUE(c->GetAttr(me_, c->Root()));
  // Closing ends the pooled connections and the listener, so the client is told of the loss and
  // need not wait for a deadline.
  proxy.Close();
  auto t0 = Clock::now();
  auto r = c->GetAttr(me_, c->Root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EIO);
  auto again = c->Lookup(me_, c->Root(), "x");  // reconnecting is refused
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), EIO);
  EXPECT_LT(Clock::now() - t0, 5s);  // no waiting for the 10 s limit
}

TEST(ClientMount, ReportsAnExportThatCannotBeReached) {
  // A port that was just found free should have no listener, so the connect is refused.
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  ClientConfig cfg;
  cfg.host = "127.0.0.1";
  // Only the NFS port is set, yet the message expected below names it for the mount service:
  // without a port of its own, that service is sought on the NFS port.
  cfg.nfs_port = *port;
  Client c(cfg);
  Error e = c.Mount({});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("mount service: connect to 127.0.0.1 port " + std::to_string(*port)), std::string::npos)
      << e.message();
}

}  // namespace
}  // namespace velmora::attach
