// RPC framing and answers: record marks, fragments and their limits, and the
// answers for calls the server does not serve.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "nfs/testing/loopback_server.h"

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;

using testing::Head;
using testing::NfsServerTest;
using testing::ReplyHead;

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

}  // namespace
}  // namespace velmora::nfs
