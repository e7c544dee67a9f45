// Connections: garbage on one leaves the others served, many calls in flight
// on one, a long answer to a one-at-a-time client, and held sockets that do
// not lock clients out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nfs/testing/loopback_server.h"

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;

using testing::Answered;
using testing::CapturedLog;
using testing::Head;
using testing::NfsServerTest;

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

}  // namespace
}  // namespace velmora::nfs
