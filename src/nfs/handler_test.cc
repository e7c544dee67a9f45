// The caching handler's tables: handles kept in least-recently-used order,
// and renames and removals followed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nfs/handler.h"
#include "nfs/protocol.h"
#include "nfs/testing/root_only_fs.h"

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;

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
