// Calls and their answers: stale and bad handles, the mount service, links
// refused, and listings paged with cookies and verifiers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "nfs/testing/loopback_server.h"

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;

using testing::Head;
using testing::NfsServerTest;

// A handle of the right length that the server does not recognise is stale, while one of the wrong
// length is bad. The third case keeps the root's first 8 bytes and changes only the last 8, so a
// match on the first half alone must not be enough.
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
    // An accepted RPC reply with an empty verifier starts with six 4-byte words, so the NFS status
    // is at offset 24 and the reply needs at least 28 bytes.
    EXPECT_EQ(xdr::Load32(reply.data() + 24), k.status);
  }
}

TEST_F(NfsServerTest, MountExportsOneFolderAndListsMounts) {
  net::Fd c = Connect();
  std::string reply = Call(c.get(), 3, kMountProgram, 3, kMountExport);
  xdr::Reader r(reply);
  // Skips the six words of the RPC reply header; the export list follows, each item announced by a
  // true flag.
  for (int i = 0; i < 6; ++i) r.U32();
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.Opaque(1024), "/");
  EXPECT_FALSE(r.Bool());  // no groups
  EXPECT_FALSE(r.Bool());  // no more exports
  EXPECT_TRUE(r.Ok());

  // Asked for before the dump, which must then list exactly one mount.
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

// The cases sit on both sides of the limits: a target of 4095 bytes gets the plain refusal and one
// of 4096 is too long, as is a name of 256 bytes. The target of 100000 bytes shows that a far
// larger request still gets a proper answer.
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
    // One zero each for mode, uid, gid, size, access time and modification time; a zero means that
    // no value follows.
    for (int i = 0; i < 6; ++i) a.U32(0);  // no attributes set
    a.Opaque(std::string(k.target, 't'));
    std::string reply = Call(c.get(), ++xid, kNfsProgram, 3, kSymlink, {a.Data(), a.Size()});
    ASSERT_GE(reply.size(), 28u) << k.name << " " << k.target;
    EXPECT_EQ(xdr::Load32(reply.data() + 24), k.status) << "a name of " << k.name << ", a target of " << k.target;
  }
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
  // Sends one READDIR call and decodes its reply in wire order. The last cookie and the verifier
  // are kept so that the next call can go on from there.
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
    // The attributes are optional in failed replies too, so they are read before the status is
    // checked.
    if (r.Bool()) r.Fixed(84);  // the folder's attributes
    if (p.status != kOK) return p;
    p.verifier = r.U64();
    // A true flag precedes each entry and a false one ends the list; the end-of-folder flag comes
    // after it.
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
  // The sum is 140 bytes. Status, attributes and verifier take 100, the closing flags 8, and an
  // entry with a name of up to 4 bytes takes 24 (flag 4, id 8, length 4, padded name 4, cookie 8).
  // One entry makes 132 and fits; two make 156 and do not.
  Page p1 = readdir(0, 0, kOneEntry);
  ASSERT_EQ(p1.names, std::vector<std::string>{"a"});
  EXPECT_FALSE(p1.eof);
  Page p2 = readdir(p1.last_cookie, p1.verifier, kOneEntry);
  ASSERT_EQ(p2.names, std::vector<std::string>{"bb"});
  EXPECT_EQ(p2.verifier, p1.verifier);
  Page p3 = readdir(p2.last_cookie, p2.verifier, kOneEntry + 4);
  EXPECT_EQ(p3.names, std::vector<std::string>{"ccc"});
  EXPECT_TRUE(p3.eof);

  // 40 bytes cannot hold even the folder's attributes, so the call fails instead of returning an
  // empty page.
  EXPECT_EQ(readdir(0, 0, 40).status, kErrTooSmall);
  // The verifier is a known one here, so the refusal is due to the cookie, which lies past the
  // three entries.
  EXPECT_EQ(readdir(99, p1.verifier, 4096).status, kErrBadCookie);
  // An unknown verifier lists the folder again and goes on from the cookie.
  Page again = readdir(2, 12345, 4096);
  // Cookie 2 stands after "a" and "bb", which leaves one name.
  EXPECT_EQ(again.names, std::vector<std::string>{"ccc"});
}

}  // namespace
}  // namespace velmora::nfs
