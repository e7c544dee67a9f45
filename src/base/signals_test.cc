// Signals ending a context, and their handling put back afterwards.
#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

using namespace velmora;

namespace {

std::atomic<int> g_seen{0};

TEST(NotifyContext, EndsAtASignalAndPutsTheHandlingBack) {
  struct sigaction mine{}, old{};
  mine.sa_handler = [](int) { g_seen++; };
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &mine, &old), 0);

  auto r = NotifyContext(Context::Background(), {SIGUSR1, SIGUSR2});
  ASSERT_TRUE(r) << r.error().message();
  auto [ctx, stop] = *r;
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(NotifyContext(Context::Background(), {SIGUSR1}).error().message(),
            "signal: a context for signals is already in use");

  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_EQ(g_seen.load(), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);  // still caught until stop
  stop();
  stop();

  ASSERT_EQ(::raise(SIGUSR1), 0);  // our own handler again
  EXPECT_EQ(g_seen.load(), 1);
  ::sigaction(SIGUSR1, &old, nullptr);

  // Stop and the parent's end end it too, and a new one may be made.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto again = NotifyContext(parent, {SIGUSR2});
  ASSERT_TRUE(again) << again.error().message();
  cancel_parent();
  EXPECT_TRUE(again->first.Done());
  again->second();
  auto third = NotifyContext(Context::Background(), {SIGUSR2});
  ASSERT_TRUE(third);
  third->second();
  EXPECT_TRUE(third->first.Done());
}

TEST(NotifyContext, StopFromTheWatcherItself) {
  // The watcher thread ends the context; a callback on that end stops the watch.
  auto r = NotifyContext(Context::Background(), {SIGUSR2});
  ASSERT_TRUE(r) << r.error().message();
  auto [ctx, stop] = *r;
  std::atomic<bool> stopped{false};
  auto reg = ctx.OnDone([&, stop = stop] {
    stop();
    stopped = true;
  });
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  for (int i = 0; i < 3000 && !stopped; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stopped);
  auto next = NotifyContext(Context::Background(), {SIGUSR2});  // the watch is over
  ASSERT_TRUE(next) << next.error().message();
  next->second();
}

}  // namespace

TEST(NotifyContext, LaterSignalsAreToldApart) {
  std::atomic<int> later{0};
  auto r = NotifyContext(Context::Background(), {SIGUSR2}, [&] { later++; });
  ASSERT_TRUE(r) << r.error().message();
  auto [ctx, stop] = *r;
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  for (int i = 0; i < 20; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(later.load(), 0);  // the first ends the context only
  ASSERT_EQ(::raise(SIGUSR2), 0);
  for (int i = 0; i < 3000 && later.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(later.load(), 1);
  stop();
}
