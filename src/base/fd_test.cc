/*
 * Checks on real pipes that Fd closes a descriptor exactly when its ownership ends, using fcntl,
 * which fails on a closed descriptor, as the probe.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace velmora;

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesOnceOnEveryPath) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  {
    Fd r(raw[0]);
    Fd w(raw[1]);
    EXPECT_TRUE(r.Valid());
    Fd moved = std::move(r);
    EXPECT_FALSE(r.Valid());
    EXPECT_EQ(moved.get(), raw[0]);
    // Assigning over an open one closes it first.
    w = std::move(moved);
    EXPECT_FALSE(IsOpen(raw[1]));
    // raw[0] has passed from r through moved to w, and none of those moves may close it.
    EXPECT_TRUE(IsOpen(raw[0]));
  }
  EXPECT_FALSE(IsOpen(raw[0])) << "closed when it went out of scope";

  ASSERT_EQ(::pipe(raw), 0);
  Fd kept(raw[0]);
  int given = kept.release();
  EXPECT_FALSE(kept.Valid());
  EXPECT_TRUE(IsOpen(given));
  ::close(given);

  Fd closed(raw[1]);
  EXPECT_FALSE(closed.Close());
  EXPECT_FALSE(closed.Close()) << "closing twice does nothing";
  EXPECT_FALSE(Fd().Close());
}

}  // namespace
