// The protocol layer's server on a loopback port (NfsServerTest), with calls
// sent and replies read over plain sockets, the head of a reply, and the
// process's log kept in memory.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/socket.h"
#include "nfs/handler.h"
#include "nfs/protocol.h"
#include "nfs/rpc.h"
#include "nfs/server.h"
#include "nfs/testing/root_only_fs.h"
#include "nfs/xdr.h"

namespace velmora::nfs::testing {

// A server on a loopback port, stopped at the end of the test.
class NfsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  // SetUp already calls this with defaults. Calling it again while serving_ is joinable would end
  // the process, as std::thread does on such an assignment, so a fixture needing other options
  // overrides SetUp.
  void Start(ServerOptions opts, std::shared_ptr<FileSystem> fs = nullptr) {
    if (!fs) fs = std::make_shared<testing::RootOnlyFS>(std::vector<std::string>{"a", "bb", "ccc"});
    handler_ = std::make_shared<CachingHandler>(std::make_shared<NullAuthHandler>(fs), 1024, 1024);
    server_ = std::make_unique<Server>(handler_, std::move(opts));
    // Port 0 lets the kernel pick a free port, which LocalPort then reads back for Connect.
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    port_ = net::LocalPort(listener_.get());
    serving_ = std::thread([this] { serve_err_ = server_->Serve(listener_.get()); });
  }
  void TearDown() override {
    server_->Close();
    // The join must come before the check below, because the serving thread writes serve_err_ when
    // Serve returns.
    serving_.join();
    EXPECT_TRUE(Is(serve_err_, ErrServerClosed)) << serve_err_.message();
  }

  net::Fd Connect() {
    auto c = net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(c.ok()) << c.error().message();
    // Limits each receive to 10 seconds, so a reply that never comes fails the read instead of
    // hanging the test.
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
    // Holds the place of the four-byte record mark, which has to precede the xid; Seal runs once
    // the whole call is in the buffer.
    w.U32(0);
    w.U32(xid);
    w.U32(rpc::kCall);
    w.U32(rpcvers);
    w.U32(prog);
    w.U32(vers);
    w.U32(proc);
    w.U32(flavor);
    // The length 24 is spelled out because the literal starts with a zero byte, where a plain C
    // string would end. Other flavors send an empty body.
    w.Opaque(flavor == rpc::kAuthSys ? std::string_view("\0\0\0\1\0\0\0\4host\0\0\0\0\0\0\0\0\0\0\0\0", 24) : "");
    w.U32(rpc::kAuthNone);
    w.U32(0);
    // Added without a length prefix, so args must already be XDR encoded.
    w.Fixed(args);
    rpc::Seal(w);
    return net::WriteAll(fd, w.Data(), w.Size());
  }
  static std::string ReadRecord(int fd) {
    char mark[4];
    if (net::ReadFull(fd, mark, 4)) return "";
    // The top bit of the mark flags the last fragment and the low 31 bits give the length:
    // 0x80000018 means 24 bytes. One fragment is read, so a reply has to fit in one.
    std::string body(xdr::Load32(mark) & 0x7fffffff, '\0');
    if (net::ReadFull(fd, body.data(), body.size())) return "";
    return body;
  }
  std::string RootHandle(int fd, std::string_view dir = "/") {
    xdr::Writer a;
    a.Opaque(dir);
    std::string reply = Call(fd, 7, kMountProgram, 3, kMountMnt, {a.Data(), a.Size()});
    xdr::Reader r(reply);
    // Skips xid, message type, reply status, verifier flavor, verifier length and accept status.
    // The count of six holds only for an accepted reply with an empty verifier.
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

// The first seven words of a reply in wire order. In an accepted reply with an empty verifier, c
// is the accept status and d the first word of the result.
struct ReplyHead {
  uint32_t xid, type, reply_stat, a, b, c, d;
};
inline ReplyHead Head(const std::string& reply) {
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

// Whether a NULL call on c is answered; false when the server closed it.
inline bool Answered(int fd) {
  xdr::Writer w;
  w.U32(0);
  for (uint32_t v : {55u, rpc::kCall, 2u, kNfsProgram, 3u, 0u, 0u, 0u, 0u, 0u}) w.U32(v);
  rpc::Seal(w);
  // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE and kill
  // the test process.
  if (::send(fd, w.Data(), w.Size(), MSG_NOSIGNAL) != static_cast<ssize_t>(w.Size())) return false;
  char head[12];
  // The 12 bytes are the mark, xid and message type, so the xid sits at offset 4. The rest of the
  // reply stays unread on the socket, so make this the last use of the connection.
  return !net::ReadFull(fd, head, sizeof head) && xdr::Load32(head + 4) == 55;
}

// Keeps the process's default logger in memory for one test.
class CapturedLog {
 public:
  CapturedLog() : before_(log::Logger::Default()) {
    log::Logger::SetDefault(log::Logger(mem_, log::Level::kDebug));
  }
  // Puts back the logger saved at construction, so nested captures must end in reverse order.
  ~CapturedLog() { log::Logger::SetDefault(before_); }
  size_t Count(std::string_view text) const {
    size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (auto& line : mem_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string Text() const { return mem_->Text(); }

 private:
  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  log::Logger before_;
};

}  // namespace velmora::nfs::testing
