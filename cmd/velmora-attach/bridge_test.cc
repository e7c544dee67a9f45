// The bridge's own bookkeeping, without a mount: NFS attributes as a stat
// record, and the inode table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "attach/nfs_client.h"
#include "fuse_bridge.h"

namespace velmora::attach {
namespace {

TEST(Bridge, StatOfAttributesAndTheInodeTable) {
  fattr3 a{};
  a.type = NF3DIR;
  a.mode = 0755;
  a.nlink = 2;
  a.size = 4096;
  a.used = 1000;
  a.fileid = 77;
  a.mtime = {1700000000, 5};
  struct stat st = StatOf(a, 65536);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_ino, 77u);
  EXPECT_EQ(st.st_blocks, 2);  // 1000 bytes in 512-byte blocks, rounded up
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  EXPECT_EQ(st.st_blksize, 65536);

  Client client(ClientConfig{});
  Bridge b(client, {});
  fuse_ino_t x = b.Remember("handle-x");
  EXPECT_EQ(b.Remember("handle-x"), x);  // one inode per handle
  fuse_ino_t y = b.Remember("handle-y");
  EXPECT_NE(x, y);
  EXPECT_NE(x, FUSE_ROOT_ID);
  b.Forget(x, 1);
  EXPECT_EQ(b.HandleOf(x), "handle-x");  // looked up twice, forgotten once
  b.Forget(x, 1);
  EXPECT_FALSE(b.HandleOf(x));
  b.Forget(FUSE_ROOT_ID, 100);  // the root stays
  EXPECT_TRUE(b.HandleOf(FUSE_ROOT_ID));
  EXPECT_EQ(b.InodeCount(), 2u);
}

}  // namespace
}  // namespace velmora::attach
