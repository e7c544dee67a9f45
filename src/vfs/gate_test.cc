/*
 * Runs a Gate over a fake backend and checks which calls get through, with what deadline and with
 * which error. The fixture owns the backend and Make builds gates on it, so a test can compare the
 * gate's answers with the calls the backend recorded. CallAll sends a fixed sequence through, and
 * tests pick its results by index: 0 to 2 are metadata reads, 3 to 6 need readiness. Later tests
 * look at the time limit passed down and at readiness changing between calls.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "vfs/testing/fake_fs.h"

using namespace velmora;
using namespace velmora::vfs;
using namespace std::chrono_literals;
using vfs::fake::FakeFS;

namespace {

// What a monitor's readiness test gives while offline.
Error NotReady() {
  // Built once, so repeated calls give the same value for SameAs to recognise. Wrapping ErrOffline
  // keeps Is true although the text differs.
  static const Error kErr = Errorf("{} ({})", ErrOffline, "offline");
  return kErr;
}

struct GateTest : ::testing::Test {
  std::shared_ptr<FakeFS> inner = std::make_shared<FakeFS>();
  Context ctx = Context::Background();

  // "a" is known to Stat and ReadDir but is not set up for opening, hence the ErrNotExist expected
  // from OpenFile below.
  GateTest() {
    inner->stats["a"] = fake::FileInfo("a", 3);
    inner->dirs[""] = {fake::FileInfo("a", 3)};
  }
  Gate Make(bool ready, bool allow_metadata) {
    Gate g;
    g.fs = inner;
    g.ready = [ready] { return ready ? Error() : NotReady(); };
    g.allow_metadata = allow_metadata;
    return g;
  }
};

// Every operation once, through the gate; gives each one's error (none for success).
std::vector<Error> CallAll(Gate& g, const Context& ctx) {
  // A braced list is evaluated left to right, which fixes both the indexes and the order of the
  // recorded calls.
  return {
      g.Stat(ctx, "a").error(),
      g.ReadDir(ctx, "").error(),
      g.Usage(ctx).error(),
      g.OpenFile(ctx, "a", kReadOnly).error(),
      g.Mkdir(ctx, "m"),
      g.Remove(ctx, "a"),
      g.Rename(ctx, "a", "b"),
  };
}

}  // namespace

TEST_F(GateTest, UnsetReadyPassesEverythingThrough) {
  Gate g;
  g.fs = inner;
  auto errs = CallAll(g, ctx);
  EXPECT_FALSE(errs[0]);
  EXPECT_FALSE(errs[1]);
  EXPECT_FALSE(errs[2]);
  EXPECT_TRUE(Is(errs[3], ErrNotExist));  // the backend's own answer
  EXPECT_EQ(inner->Calls(), (std::vector<std::string>{"Stat a", "ReadDir ", "Usage", "OpenFile a", "Mkdir m",
                                                       "Remove a", "Rename a b"}));
  EXPECT_EQ(inner->LastRemaining(), std::nullopt);  // the caller's context, untouched
}

TEST_F(GateTest, ReadyPassesCallersContextUntouched) {
  Gate g = Make(true, true);
  auto [c, cancel] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(g.Stat(c, "a").ok());
  ASSERT_TRUE(inner->LastRemaining());
  EXPECT_GT(*inner->LastRemaining(), 50min);  // not cut to the metadata limit
  cancel();
}

TEST_F(GateTest, NotReadyWithoutMetadataRefusesEverything) {
  Gate g = Make(false, false);
  for (const Error& e : CallAll(g, ctx)) {
    EXPECT_TRUE(e.SameAs(NotReady())) << e.message();
  }
  EXPECT_TRUE(inner->Calls().empty());
}

TEST_F(GateTest, NotReadyWithMetadataListsButRefusesChanges) {
  Gate g = Make(false, true);
  auto errs = CallAll(g, ctx);
  EXPECT_FALSE(errs[0]);
  EXPECT_FALSE(errs[1]);
  EXPECT_FALSE(errs[2]);
  for (size_t i = 3; i < errs.size(); ++i) {
    EXPECT_TRUE(Is(errs[i], ErrOffline)) << i;
    EXPECT_EQ(errs[i].message(), "drive is offline (offline)");
  }
  EXPECT_EQ(inner->Calls(), (std::vector<std::string>{"Stat a", "ReadDir ", "Usage"}));
  EXPECT_TRUE(Is(g.SetModTime(ctx, "a", Time{}), ErrOffline));
}

TEST_F(GateTest, MetadataWhileNotReadyIsLimitedToThreeSeconds) {
  Gate g = Make(false, true);
  // Zero and -5s both fail the gate's "greater than zero" test, so the 3 s default applies.
  for (Duration setting : {Duration(0), Duration(-5s)}) {
    g.metadata_timeout = setting;
    ASSERT_TRUE(g.ReadDir(ctx, "").ok());
    auto left = inner->LastRemaining();
    ASSERT_TRUE(left);
    EXPECT_LE(*left, 3s);
    EXPECT_GT(*left, 1s);  // generous: the call itself is instant
  }
}

TEST_F(GateTest, SlowMetadataEndsAtTheLimitWithTheBackendsError) {
  Gate g = Make(false, true);
  g.metadata_timeout = 50ms;
  inner->block = true;
  auto start = Clock::now();
  auto r = g.Stat(ctx, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  // Far above the 50 ms limit, so a slow machine still passes.
  EXPECT_LT(Clock::now() - start, 20s);
  auto u = g.Usage(ctx);
  EXPECT_TRUE(Is(u.error(), ErrDeadlineExceeded));
}

TEST_F(GateTest, ReadinessIsAskedOnEveryCall) {
  std::atomic<bool> up{false};
  Gate g;
  g.fs = inner;
  // `up` is captured by reference, so changing it reaches the gate without rebuilding it.
  g.ready = [&] { return up ? Error() : NotReady(); };
  EXPECT_TRUE(Is(g.Mkdir(ctx, "x"), ErrOffline));
  up = true;
  EXPECT_FALSE(g.Mkdir(ctx, "x"));
  up = false;
  EXPECT_TRUE(Is(g.Remove(ctx, "x"), ErrOffline));
}
