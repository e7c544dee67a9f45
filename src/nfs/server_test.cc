// The protocol layer on its own: RPC framing and answers, bad input, the
// caching handler's table, spoken to over loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <random>
#include <thread>

#include "base/log.h"
#include "net/socket.h"
#include "nfs/handler.h"
#include "nfs/testing/root_only_fs.h"
#include "nfs/protocol.h"
#include "nfs/rpc.h"
#include "nfs/server.h"
#include "server_internal.h"
#include "nfs/xdr.h"

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;


// A server on a loopback port, stopped at the end of the test.
class NfsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(ServerOptions opts, std::shared_ptr<FileSystem> fs = nullptr) {
    if (!fs) fs = std::make_shared<testing::RootOnlyFS>(std::vector<std::string>{"a", "bb", "ccc"});
    handler_ = std::make_shared<CachingHandler>(std::make_shared<NullAuthHandler>(fs), 1024, 1024);
    server_ = std::make_unique<Server>(handler_, std::move(opts));
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    port_ = net::LocalPort(listener_.get());
    serving_ = std::thread([this] { serve_err_ = server_->Serve(listener_.get()); });
  }
  void TearDown() override {
    server_->Close();
    serving_.join();
    EXPECT_TRUE(Is(serve_err_, ErrServerClosed)) << serve_err_.message();
  }

  net::Fd Connect() {
    auto c = net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(c.ok()) << c.error().message();
    timeval tv{10, 0};
    ::setsockopt(c->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return std::move(*c);
  }

  // Sends one call and reads the reply record (empty on failure).
  static std::string Call(int fd, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, std::string_view args = {},
                          uint32_t rpcvers = 2, uint32_t flavor = rpc::kAuthNone) {
    if (Send(fd, xid, prog, vers, proc, args, rpcvers, flavor)) return "";
    return ReadRecord(fd);
  }
  static Error Send(int fd, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, std::string_view args = {},
                    uint32_t rpcvers = 2, uint32_t flavor = rpc::kAuthNone) {
    xdr::Writer w;
    w.U32(0);
    w.U32(xid);
    w.U32(rpc::kCall);
    w.U32(rpcvers);
    w.U32(prog);
    w.U32(vers);
    w.U32(proc);
    w.U32(flavor);
    w.Opaque(flavor == rpc::kAuthSys ? std::string_view("\0\0\0\1\0\0\0\4host\0\0\0\0\0\0\0\0\0\0\0\0", 24) : "");
    w.U32(rpc::kAuthNone);
    w.U32(0);
    w.Fixed(args);
    rpc::Seal(w);
    return net::WriteAll(fd, w.Data(), w.Size());
  }
  static std::string ReadRecord(int fd) {
    char mark[4];
    if (net::ReadFull(fd, mark, 4)) return "";
    std::string body(xdr::Load32(mark) & 0x7fffffff, '\0');
    if (net::ReadFull(fd, body.data(), body.size())) return "";
    return body;
  }
  std::string RootHandle(int fd, std::string_view dir = "/") {
    xdr::Writer a;
    a.Opaque(dir);
    std::string reply = Call(fd, 7, kMountProgram, 3, kMountMnt, {a.Data(), a.Size()});
    xdr::Reader r(reply);
    for (int i = 0; i < 6; ++i) r.U32();
    EXPECT_EQ(r.U32(), 0u);  // MNT3_OK
    return std::string(r.Opaque(64));
  }

  std::shared_ptr<CachingHandler> handler_;
  std::unique_ptr<Server> server_;
  net::Fd listener_;
  int port_ = 0;
  std::thread serving_;
  Error serve_err_;
};

struct ReplyHead {
  uint32_t xid, type, reply_stat, a, b, c, d;
};
ReplyHead Head(const std::string& reply) {
  xdr::Reader r(reply);
  ReplyHead h{};
  h.xid = r.U32();
  h.type = r.U32();
  h.reply_stat = r.U32();
  h.a = r.U32();
  h.b = r.U32();
  h.c = r.U32();
  h.d = r.U32();
  return h;
}

TEST_F(NfsServerTest, NullProbeBytesGetTheSameXid) {
  net::Fd c = Connect();
  const unsigned char probe[44] = {0x80, 0, 0, 0x28, 'T', 'S', 'Y', '1', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x01, 0x86, 0xa3,
                                   0,    0, 0, 3,    0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0};
  ASSERT_FALSE(net::WriteAll(c.get(), probe, sizeof probe));
  char head[12];
  ASSERT_FALSE(net::ReadFull(c.get(), head, sizeof head));
  EXPECT_EQ(std::string_view(head + 4, 4), "TSY1");
  EXPECT_EQ(xdr::Load32(head + 8), 1u);  // reply
}

TEST_F(NfsServerTest, RpcLevelAnswers) {
  net::Fd c = Connect();
  struct Case {
    const char* what;
    uint32_t prog, vers, proc, rpcvers, flavor;
    uint32_t reply_stat, stat, low, high;
  } cases[] = {
      {"nfs null", kNfsProgram, 3, 0, 2, rpc::kAuthNone, 0, rpc::kSuccess, 0, 0},
      {"mount null with AUTH_SYS", kMountProgram, 3, 0, 2, rpc::kAuthSys, 0, rpc::kSuccess, 0, 0},
      {"unknown program", 100021, 4, 0, 2, rpc::kAuthNone, 0, rpc::kProgUnavail, 0, 0},
      {"nfs version 4", kNfsProgram, 4, 0, 2, rpc::kAuthNone, 0, rpc::kProgMismatch, 3, 3},
      {"mount version 1", kMountProgram, 1, 0, 2, rpc::kAuthNone, 0, rpc::kProgMismatch, 3, 3},
      {"nfs procedure 22", kNfsProgram, 3, 22, 2, rpc::kAuthNone, 0, rpc::kProcUnavail, 0, 0},
      {"mount procedure 6", kMountProgram, 3, 6, 2, rpc::kAuthNone, 0, rpc::kProcUnavail, 0, 0},
      {"getattr without arguments", kNfsProgram, 3, kGetAttr, 2, rpc::kAuthNone, 0, rpc::kGarbageArgs, 0, 0},
      {"rpc version 3", kNfsProgram, 3, 0, 3, rpc::kAuthNone, 1, rpc::kRpcMismatch, 2, 2},
      {"kerberos", kNfsProgram, 3, 0, 2, 6, 1, rpc::kAuthError, rpc::kAuthRejectedCred, 0},
  };
  uint32_t xid = 100;
  for (auto& k : cases) {
    std::string reply = Call(c.get(), ++xid, k.prog, k.vers, k.proc, {}, k.rpcvers, k.flavor);
    ASSERT_FALSE(reply.empty()) << k.what;
    ReplyHead h = Head(reply);
    EXPECT_EQ(h.xid, xid) << k.what;
    EXPECT_EQ(h.type, 1u) << k.what;
    EXPECT_EQ(h.reply_stat, k.reply_stat) << k.what;
    if (k.reply_stat == 0) {
      EXPECT_EQ(h.c, k.stat) << k.what;  // after the verifier
      if (k.stat == rpc::kProgMismatch) {
        EXPECT_EQ(h.d, k.low) << k.what;
        EXPECT_EQ(xdr::Load32(reply.data() + 28), k.high) << k.what;
      }
    } else {
      EXPECT_EQ(h.a, k.stat) << k.what;
      EXPECT_EQ(h.b, k.low) << k.what;
    }
  }
}

TEST_F(NfsServerTest, StaleAndBadHandles) {
  net::Fd c = Connect();
  std::string root = RootHandle(c.get());
  ASSERT_EQ(root.size(), 16u);
  struct Case {
    std::string handle;
    uint32_t status;
  } cases[] = {
      {root, kOK},
      {std::string(16, '\x01'), kErrStale},                    // another server's handle
      {root.substr(0, 8) + std::string(8, '\x7f'), kErrStale},  // never given out
      {"short", kErrBadHandle},
  };
  for (auto& k : cases) {
    xdr::Writer a;
    a.Opaque(k.handle);
    std::string reply = Call(c.get(), 9, kNfsProgram, 3, kGetAttr, {a.Data(), a.Size()});
    ASSERT_GE(reply.size(), 28u);
    EXPECT_EQ(xdr::Load32(reply.data() + 24), k.status);
  }
}

TEST_F(NfsServerTest, MountExportsOneFolderAndListsMounts) {
  net::Fd c = Connect();
  std::string reply = Call(c.get(), 3, kMountProgram, 3, kMountExport);
  xdr::Reader r(reply);
  for (int i = 0; i < 6; ++i) r.U32();
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.Opaque(1024), "/");
  EXPECT_FALSE(r.Bool());  // no groups
  EXPECT_FALSE(r.Bool());  // no more exports
  EXPECT_TRUE(r.Ok());

  std::string root = RootHandle(c.get());
  reply = Call(c.get(), 4, kMountProgram, 3, kMountDump);
  xdr::Reader d(reply);
  for (int i = 0; i < 6; ++i) d.U32();
  EXPECT_TRUE(d.Bool());
  EXPECT_EQ(d.Opaque(255), "127.0.0.1");
  EXPECT_EQ(d.Opaque(1024), "/");
  EXPECT_FALSE(d.Bool());

  // "" and "/" are the root, however written; a file is no folder to mount.
  EXPECT_EQ(RootHandle(c.get(), ""), root);
  EXPECT_EQ(RootHandle(c.get(), "//./"), root);
  xdr::Writer file;
  file.Opaque("/bb");
  reply = Call(c.get(), 5, kMountProgram, 3, kMountMnt, {file.Data(), file.Size()});
  EXPECT_EQ(Head(reply).d, 20u);  // MNT3ERR_NOTDIR
}

TEST_F(NfsServerTest, LinksAreRefusedAndTargetsPastTheLocalLimitAreTooLong) {
  net::Fd c = Connect();
  std::string root = RootHandle(c.get());
  struct Case {
    size_t name, target;
    uint32_t status;
  } cases[] = {
      {1, 1, kErrNotSupp},
      {1, 4095, kErrNotSupp},
      {1, 4096, kErrNameTooLong},
      {1, 100000, kErrNameTooLong},
      {256, 1, kErrNameTooLong},
  };
  uint32_t xid = 20;
  for (const Case& k : cases) {
    xdr::Writer a;
    a.Opaque(root);
    a.Opaque(std::string(k.name, 'l'));
    for (int i = 0; i < 6; ++i) a.U32(0);  // no attributes set
    a.Opaque(std::string(k.target, 't'));
    std::string reply = Call(c.get(), ++xid, kNfsProgram, 3, kSymlink, {a.Data(), a.Size()});
    ASSERT_GE(reply.size(), 28u) << k.name << " " << k.target;
    EXPECT_EQ(xdr::Load32(reply.data() + 24), k.status) << "a name of " << k.name << ", a target of " << k.target;
  }
}

TEST_F(NfsServerTest, GarbageLeavesOtherConnectionsServed) {
  net::Fd good = Connect();
  {
    // A huge record mark closes the connection.
    net::Fd c = Connect();
    const unsigned char huge[8] = {0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4};
    ASSERT_FALSE(net::WriteAll(c.get(), huge, sizeof huge));
    char b;
    EXPECT_LE(::recv(c.get(), &b, 1, 0), 0);
  }
  {
    // A truncated record, then the client goes away.
    net::Fd c = Connect();
    const unsigned char part[10] = {0x80, 0, 1, 0, 0, 0, 0, 1, 0, 0};
    ASSERT_FALSE(net::WriteAll(c.get(), part, sizeof part));
  }
  {
    // Random bytes in well-formed records, and raw random bytes.
    std::mt19937 rng(42);
    net::Fd c = Connect();
    for (int i = 0; i < 200; ++i) {
      std::string body(rng() % 300, '\0');
      for (auto& ch : body) ch = static_cast<char>(rng());
      if (body.size() >= 8) xdr::Store32(body.data() + 4, 0);  // mostly calls
      xdr::Writer w;
      w.U32(0x80000000u | static_cast<uint32_t>(body.size()));
      w.Fixed(body);
      ::send(c.get(), w.Data(), 4 + body.size(), MSG_NOSIGNAL);
    }
    net::Fd raw = Connect();
    std::string noise(100000, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng());
    ::send(raw.get(), noise.data(), noise.size(), MSG_NOSIGNAL);
  }
  std::string reply = Call(good.get(), 77, kNfsProgram, 3, kNull);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(Head(reply).xid, 77u);
  net::Fd fresh = Connect();
  reply = Call(fresh.get(), 78, kMountProgram, 3, kMountNull);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(Head(reply).xid, 78u);
}

TEST_F(NfsServerTest, ManyCallsInFlightOnOneConnection) {
  net::Fd c = Connect();
  std::string root = RootHandle(c.get());
  xdr::Writer all;
  for (uint32_t xid = 1000; xid < 1200; ++xid) {
    xdr::Writer w;
    w.U32(0);
    w.U32(xid);
    for (uint32_t v : {rpc::kCall, 2u, kNfsProgram, 3u, static_cast<uint32_t>(kGetAttr), 0u, 0u, 0u, 0u}) w.U32(v);
    w.Opaque(root);
    rpc::Seal(w);
    all.Fixed({w.Data(), w.Size()});
  }
  std::thread sender([&] { ASSERT_FALSE(net::WriteAll(c.get(), all.Data(), all.Size())); });
  std::vector<bool> seen(200);
  for (int i = 0; i < 200; ++i) {
    std::string reply = ReadRecord(c.get());
    ASSERT_GE(reply.size(), 28u);
    uint32_t xid = xdr::Load32(reply.data());
    ASSERT_TRUE(xid >= 1000 && xid < 1200);
    EXPECT_FALSE(seen[xid - 1000]);
    seen[xid - 1000] = true;
    EXPECT_EQ(xdr::Load32(reply.data() + 24), kOK);
  }
  sender.join();
}

// Root files of which "slow" has its attributes wait, once closed, until the
// gate opens again.
class GatedFS : public testing::RootOnlyFS {
 public:
  GatedFS() : RootOnlyFS({"slow"}) {}
  Result<FileRecord> Stat(const std::string& p) override {
    std::unique_lock lock(mu_);
    if (p == "slow" && closed_) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !closed_; });
    }
    return RootOnlyFS::Stat(p);
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  // Waits until a call waits at the gate.
  bool WaitForCaller() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

class NfsGatedServerTest : public NfsServerTest {
 protected:
  void SetUp() override {
    gated_ = std::make_shared<GatedFS>();
    Start({}, gated_);
  }
  std::shared_ptr<GatedFS> gated_;
};

TEST_F(NfsGatedServerTest, ALongAnswerToAOneAtATimeClientLeavesItsConnectionServed) {
  net::Fd c = Connect();
  std::string root = RootHandle(c.get());
  xdr::Writer look;
  look.Opaque(root);
  look.Opaque("slow");
  std::string found = Call(c.get(), 1, kNfsProgram, 3, kLookup, {look.Data(), look.Size()});
  xdr::Reader r(found);
  for (int i = 0; i < 6; ++i) r.U32();
  ASSERT_EQ(r.U32(), kOK);
  std::string slow(r.Opaque(kMaxHandle));

  // Many calls one at a time, as a client waiting for each reply sends them.
  xdr::Writer of_root;
  of_root.Opaque(root);
  for (uint32_t xid = 10; xid < 40; ++xid)
    ASSERT_EQ(Head(Call(c.get(), xid, kNfsProgram, 3, kGetAttr, {of_root.Data(), of_root.Size()})).xid, xid);

  // Then one that takes long, and another call meanwhile: that one is
  // answered while the first still waits.
  gated_->Close();
  xdr::Writer of_slow;
  of_slow.Opaque(slow);
  ASSERT_FALSE(Send(c.get(), 50, kNfsProgram, 3, kGetAttr, {of_slow.Data(), of_slow.Size()}));
  ASSERT_TRUE(gated_->WaitForCaller());
  std::string meanwhile = Call(c.get(), 51, kNfsProgram, 3, kNull);
  gated_->Open();
  EXPECT_EQ(Head(meanwhile).xid, 51u);
  std::string late = ReadRecord(c.get());
  EXPECT_EQ(Head(late).xid, 50u);
  ASSERT_GE(late.size(), 28u);
  EXPECT_EQ(xdr::Load32(late.data() + 24), kOK);
}

TEST_F(NfsServerTest, ReadDirPagesWithCookiesAndVerifiers) {
  net::Fd c = Connect();
  std::string root = RootHandle(c.get());
  struct Page {
    std::vector<std::string> names;
    uint64_t verifier = 0, last_cookie = 0;
    bool eof = false;
    uint32_t status = 0;
  };
  auto readdir = [&](uint64_t cookie, uint64_t verf, uint32_t count) {
    xdr::Writer a;
    a.Opaque(root);
    a.U64(cookie);
    a.U64(verf);
    a.U32(count);
    std::string reply = Call(c.get(), 11, kNfsProgram, 3, kReadDir, {a.Data(), a.Size()});
    xdr::Reader r(reply);
    for (int i = 0; i < 6; ++i) r.U32();
    Page p;
    p.status = r.U32();
    if (r.Bool()) r.Fixed(84);  // the folder's attributes
    if (p.status != kOK) return p;
    p.verifier = r.U64();
    while (r.Bool()) {
      r.U64();  // file id
      p.names.emplace_back(r.Opaque(255));
      p.last_cookie = r.U64();
    }
    p.eof = r.Bool();
    EXPECT_TRUE(r.Ok());
    return p;
  };
  Page all = readdir(0, 0, 4096);
  ASSERT_EQ(all.status, kOK);
  EXPECT_EQ(all.names, (std::vector<std::string>{"a", "bb", "ccc"}));
  EXPECT_TRUE(all.eof);

  // A reply with room for one entry at a time: three pages, one verifier.
  constexpr uint32_t kOneEntry = 4 + 88 + 8 + 4 + 8 + 4 + 8 + 8 + 8;
  Page p1 = readdir(0, 0, kOneEntry);
  ASSERT_EQ(p1.names, std::vector<std::string>{"a"});
  EXPECT_FALSE(p1.eof);
  Page p2 = readdir(p1.last_cookie, p1.verifier, kOneEntry);
  ASSERT_EQ(p2.names, std::vector<std::string>{"bb"});
  EXPECT_EQ(p2.verifier, p1.verifier);
  Page p3 = readdir(p2.last_cookie, p2.verifier, kOneEntry + 4);
  EXPECT_EQ(p3.names, std::vector<std::string>{"ccc"});
  EXPECT_TRUE(p3.eof);

  EXPECT_EQ(readdir(0, 0, 40).status, kErrTooSmall);
  EXPECT_EQ(readdir(99, p1.verifier, 4096).status, kErrBadCookie);
  // An unknown verifier lists the folder again and goes on from the cookie.
  Page again = readdir(2, 12345, 4096);
  EXPECT_EQ(again.names, std::vector<std::string>{"ccc"});
}

// Whether a NULL call on c is answered; false when the server closed it.
bool Answered(int fd) {
  xdr::Writer w;
  w.U32(0);
  for (uint32_t v : {55u, rpc::kCall, 2u, kNfsProgram, 3u, 0u, 0u, 0u, 0u, 0u}) w.U32(v);
  rpc::Seal(w);
  if (::send(fd, w.Data(), w.Size(), MSG_NOSIGNAL) != static_cast<ssize_t>(w.Size())) return false;
  char head[12];
  return !net::ReadFull(fd, head, sizeof head) && xdr::Load32(head + 4) == 55;
}

// Keeps the process's default logger in memory for one test.
class CapturedLog {
 public:
  CapturedLog() : before_(log::Logger::Default()) {
    log::Logger::SetDefault(log::Logger(mem_, log::Level::kDebug));
  }
  ~CapturedLog() { log::Logger::SetDefault(before_); }
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (auto& line : mem_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string Text() const { return mem_->Text(); }

 private:
  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  log::Logger before_;
};

TEST_F(NfsServerTest, OnlyTheOwnerAndRootAreServed) {
  server_->Close();
  serving_.join();
  CapturedLog log;
  std::atomic<int64_t> next{4242};  // the owner the check reports; -1: cannot be told
  ServerOptions opts;
  opts.owner = 1000;
  opts.max_connections = 2;
  opts.peer_owner = [&](int) -> Result<uint32_t> {
    if (next < 0) return Error::New("sock_diag: no answer");
    return static_cast<uint32_t>(next.load());
  };
  Start(opts);

  // Other users, and owners that cannot be told, are closed at once, each
  // logged once, and hold no place in the table.
  for (int64_t who : {4242, 4242, 4242, 4343, -1, -1}) {
    next = who;
    net::Fd c = Connect();
    EXPECT_FALSE(Answered(c.get())) << who;
  }
  EXPECT_EQ(log.Count("msg=\"nfs: refused a connection of another user\" uid=4242"), 1u) << log.Text();
  EXPECT_EQ(log.Count("uid=4343"), 1u) << log.Text();
  EXPECT_EQ(log.Count("nfs: refused a connection whose owner is unknown"), 1u) << log.Text();

  next = 1000;
  net::Fd own = Connect();
  next = 0;
  net::Fd root = Connect();
  EXPECT_TRUE(Answered(own.get()));
  EXPECT_TRUE(Answered(root.get()));
}

TEST(NfsPeerOwner, TheKernelNamesTheConnectingUser) {
  // Both of the kernel's tables name the owner of our own connections.
  for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
    auto l = net::Listen(where);
    if (!l && std::string_view(where) == "[::1]:0") continue;  // no IPv6 loopback here
    ASSERT_TRUE(l) << l.error().message();
    std::string host = std::string_view(where) == "127.0.0.1:0" ? "127.0.0.1" : "::1";
    auto c = net::Dial(Context::Background(), net::JoinHostPort(host, net::LocalPort(l->get())));
    ASSERT_TRUE(c) << c.error().message();
    net::Fd accepted(::accept4(l->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.Valid());
    for (auto table : {PeerTable::kSockDiag, PeerTable::kProc}) {
      auto owner = PeerOwnerBy(table, accepted.get());
      ASSERT_TRUE(owner) << owner.error().message();
      EXPECT_EQ(*owner, ::geteuid()) << where;
    }
    // A listening socket has no other end.
    EXPECT_FALSE(PeerOwner(l->get()));
  }

  // And of another user's: a child connects as "nobody" and waits.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(net::LocalPort(l->get())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
    char b;
    ::recv(fd, &b, 1, 0);  // until the parent closes its end
    ::_exit(0);
  }
  net::Fd accepted(::accept4(l->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.Valid());
  for (auto table : {PeerTable::kSockDiag, PeerTable::kProc}) {
    auto owner = PeerOwnerBy(table, accepted.get());
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, 65534u);
  }
  accepted.Close();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(NfsPeerOwner, AConnectionClosedBeforeItIsAcceptedHasNoOwner) {
  // Its socket is gone (or waits out its close, owned by nobody): whoever it
  // belonged to, it must not pass for root. As root the child connects as
  // "nobody", so a wrong answer would also be a wrong user.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(net::LocalPort(l->get())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
    ::_exit(0);  // closes it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  net::Fd accepted(::accept4(l->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.Valid());
  for (auto table : {PeerTable::kSockDiag, PeerTable::kProc}) {
    auto owner = PeerOwnerBy(table, accepted.get());
    EXPECT_FALSE(owner) << "owner " << *owner << " by table " << static_cast<int>(table);
  }
  EXPECT_FALSE(PeerOwner(accepted.get()));
}

TEST_F(NfsServerTest, AnotherLocalUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A child that connects as "nobody" and sends a NULL call: exit status 0
  // when the server closed the connection without a reply.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char probe[44] = {0x80, 0, 0, 0x28, 'T', 'S', 'Y', '1', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x01, 0x86, 0xa3,
                                   0,    0, 0, 3,    0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, probe, sizeof probe, MSG_NOSIGNAL);
    char b[12];
    ::_exit(::recv(fd, b, sizeof b, MSG_WAITALL) == 12 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 3: setuid failed; 4: connect failed";
  // The server's own user is still served.
  net::Fd c = Connect();
  EXPECT_TRUE(Answered(c.get()));
}

TEST_F(NfsServerTest, HeldSocketsDoNotLockClientsOut) {
  server_->Close();
  serving_.join();
  CapturedLog log;
  ServerOptions opts;
  opts.max_connections = 4;
  opts.partial_record_limit = 1s;
  opts.idle_limit = 2s;
  std::atomic<int64_t> skipped_ms{0};  // how far the idle clock is ahead
  opts.idle_clock = [&skipped_ms] { return Clock::now() + std::chrono::milliseconds(skipped_ms.load()); };
  Start(opts);

  // Part of a record, then silence: closed after the limit.
  {
    net::Fd c = Connect();
    const unsigned char part[10] = {0x80, 0, 0, 40, 0, 0, 0, 1, 0, 0};
    ASSERT_FALSE(net::WriteAll(c.get(), part, sizeof part));
    char b;
    EXPECT_EQ(::recv(c.get(), &b, 1, 0), 0);  // the server's end, long before the client's 10 s
  }

  // The table full of sockets that never send a whole request: two idle,
  // two sending a never-ending record a byte at a time.
  std::vector<net::Fd> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect());
  const unsigned char mark[4] = {0x00, 0x01, 0x00, 0x00};  // 64 KiB fragments, never the last
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (int i = 2; i < 4; ++i) {
    ASSERT_FALSE(net::WriteAll(held[i].get(), mark, sizeof mark));
    tricklers.emplace_back([&, fd = held[i].get()] {
      while (!stop) {
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // At once the table is full: a new client waits its turn (is closed).
  {
    net::Fd early = Connect();
    EXPECT_FALSE(Answered(early.get()));
  }
  // Past the idle limit each new client takes the place of one of them.
  skipped_ms += 2500;
  std::vector<net::Fd> fresh;
  for (int i = 0; i < 4; ++i) {
    fresh.push_back(Connect());
    EXPECT_TRUE(Answered(fresh.back().get())) << i;
  }
  stop = true;
  for (auto& t : tricklers) t.join();
  for (auto& c : held) {
    char b;
    EXPECT_LE(::recv(c.get(), &b, 1, 0), 0);
  }
  // The new ones are now the table, and in use: another waits.
  net::Fd late = Connect();
  EXPECT_FALSE(Answered(late.get()));
}

TEST(RpcRecordReader, FragmentsDirectBodiesAndLimits) {
  // Two fragments, one record; then a large single fragment read in place.
  std::string stream;
  auto add = [&](std::string_view body, bool last) {
    char m[4];
    xdr::Store32(m, (last ? 0x80000000u : 0) | static_cast<uint32_t>(body.size()));
    stream.append(m, 4).append(body);
  };
  add("abcd", false);
  add("efgh", true);
  std::string big(100000, 'x');
  add(big, true);
  add("", true);

  rpc::RecordReader rr(1 << 20);
  std::vector<rpc::Record> out;
  size_t at = 0;
  while (at < stream.size()) {
    auto buf = rr.Buffer();
    size_t n = std::min<size_t>({buf.size(), stream.size() - at, 7000});
    std::memcpy(buf.data(), stream.data() + at, n);
    at += n;
    ASSERT_FALSE(rr.Commit(n, out));
  }
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::string(out[0].data.get(), out[0].size), "abcdefgh");
  EXPECT_EQ(std::string(out[1].data.get(), out[1].size), big);
  EXPECT_EQ(out[2].size, 0u);

  rpc::RecordReader small(1000);
  std::string over;
  char m[4];
  xdr::Store32(m, 600);  // not last: 600 + 600 passes the limit
  over.append(m, 4).append(600, 'a').append(m, 4);
  auto buf = small.Buffer();
  std::memcpy(buf.data(), over.data(), over.size());
  EXPECT_TRUE(small.Commit(over.size(), out));
}

TEST(RpcRecordReader, LargeBodiesAreReadInPlace) {
  // Large calls back to back, as a client writing a file sends them, then
  // small ones: of a large body only what came with its header is copied.
  constexpr size_t kBody = 1 << 20;
  std::string stream;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) bodies.push_back(std::string(kBody, static_cast<char>('a' + i)));
  for (int i = 0; i < 3; ++i) bodies.push_back(std::string(100, static_cast<char>('x' + i)));
  for (auto& b : bodies) {
    char m[4];
    xdr::Store32(m, 0x80000000u | static_cast<uint32_t>(b.size()));
    stream.append(m, 4).append(b);
  }

  rpc::RecordReader rr(4u << 20);
  std::vector<rpc::Record> out;
  size_t at = 0, staged = 0, reads = 0;
  while (at < stream.size()) {
    auto buf = rr.Buffer();
    size_t n = std::min(buf.size(), stream.size() - at);  // the socket has it all
    std::memcpy(buf.data(), stream.data() + at, n);
    if (!rr.Direct()) staged += n;
    at += n;
    ++reads;
    ASSERT_FALSE(rr.Commit(n, out));
  }
  ASSERT_EQ(out.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i)
    EXPECT_TRUE(std::string_view(out[i].data.get(), out[i].size) == bodies[i]) << "record " << i;
  // The first read fills the staging buffer; after each large body only a
  // header's worth is read before the next body goes in place.
  EXPECT_LE(staged, rpc::RecordReader::kStaging + 4 * rpc::RecordReader::kHeaderRead);
  EXPECT_LE(reads, 2u * bodies.size());
}

TEST(RpcRecordReader, ARecordOfManyTinyFragmentsIsReadInLinearTime) {
  // 2 MiB sent one byte per fragment: growing the record by each fragment
  // alone would copy terabytes. The bound is generous; done right it takes
  // well under a second.
  constexpr size_t kSize = 2u << 20;
  rpc::RecordReader rr(4u << 20);
  std::vector<rpc::Record> out;
  std::string chunk;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (size_t sent = 0; sent < kSize;) {
    chunk.clear();
    for (; sent < kSize && chunk.size() + 5 <= rpc::RecordReader::kStaging; ++sent) {
      char m[4];
      xdr::Store32(m, (sent + 1 == kSize ? 0x80000000u : 0) | 1u);
      chunk.append(m, 4).push_back(static_cast<char>(sent % 251));
    }
    for (size_t at = 0; at < chunk.size();) {
      auto buf = rr.Buffer();
      size_t n = std::min(buf.size(), chunk.size() - at);
      std::memcpy(buf.data(), chunk.data() + at, n);
      at += n;
      ASSERT_FALSE(rr.Commit(n, out));
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stuck at byte " << sent;
  }
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size, kSize);
  for (size_t i = 0; i < kSize; i += 4099) ASSERT_EQ(out[0].data.get()[i], static_cast<char>(i % 251)) << i;
}

TEST(NfsCachingHandler, LruRenamesAndRemovals) {
  auto fs = std::make_shared<testing::RootOnlyFS>();
  CachingHandler h(std::make_shared<NullAuthHandler>(fs), 4, 2);
  std::shared_ptr<FileSystem> f = fs;
  auto root = *h.ToHandle(f, "");
  auto a = *h.ToHandle(f, "a");
  auto ab = *h.ToHandle(f, "a/b");
  auto abc = *h.ToHandle(f, "a/b/c");
  EXPECT_EQ(*h.ToHandle(f, "a"), a);  // one handle per path
  EXPECT_EQ(h.FromHandle(a)->second, "a");

  // Renaming a folder moves the handles below it.
  h.Renamed(*fs, "a", "z");
  EXPECT_EQ(h.FromHandle(a)->second, "z");
  EXPECT_EQ(h.FromHandle(abc)->second, "z/b/c");
  // Removing a folder makes its handles stale.
  h.Removed(*fs, "z/b");
  EXPECT_TRUE(Is(h.FromHandle(ab).error(), StatusError(kErrStale)));
  EXPECT_TRUE(Is(h.FromHandle(abc).error(), StatusError(kErrStale)));
  // A rename onto an existing name makes the replaced handle stale.
  auto y = *h.ToHandle(f, "y");
  h.Renamed(*fs, "z", "y");
  EXPECT_TRUE(Is(h.FromHandle(y).error(), StatusError(kErrStale)));
  EXPECT_EQ(h.FromHandle(a)->second, "y");

  // The limit evicts the least recently used, never the root.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(h.ToHandle(f, std::to_string(i).insert(0, 1, 'n')).ok());
  EXPECT_EQ(h.HandleCount(), 4u);
  EXPECT_EQ(h.FromHandle(root)->second, "");
  EXPECT_TRUE(Is(h.FromHandle(a).error(), StatusError(kErrStale)));

  // Verifiers: at most two listings are kept.
  auto l = std::make_shared<CachedListing>();
  uint64_t v1 = h.VerifierFor("d", l);
  uint64_t v2 = h.VerifierFor("d", l);
  EXPECT_NE(v1, v2);
  EXPECT_EQ(h.DataForVerifier("d", v1), l);
  EXPECT_EQ(h.DataForVerifier("e", v1), nullptr);  // another folder's
  h.VerifierFor("d", l);
  EXPECT_EQ(h.DataForVerifier("d", v2), nullptr);  // evicted
}

}  // namespace
}  // namespace velmora::nfs
