#include <gtest/gtest.h>

#include "nfs/adapter.h"

namespace velmora::nfs {
namespace {

TEST(FileID, FollowsTheIdentifierOrThePath) {
  vfs::Info with_id;
  with_id.id = "abc";
  EXPECT_EQ(fileID("x/y", with_id), fileID("elsewhere", with_id));
  vfs::Info no_id;
  EXPECT_EQ(fileID("a/b", no_id), fileID("/a//b/", no_id));
  EXPECT_NE(fileID("a/b", no_id), fileID("a/c", no_id));
}

}  // namespace
}  // namespace velmora::nfs
