// Contexts and children seen from several threads: a registration or a child
// that goes away while another thread still works with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/wait.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// The state letter of a thread of this process ('R' running, 'S' asleep in a wait), or 0.
char ThreadState(pid_t tid) {
  auto stat = files::ReadFile(fmt::format("/proc/self/task/{}/stat", tid));
  if (!stat) return 0;
  // "TID (NAME) STATE ...": the name may hold spaces and parentheses, so the state follows the last ')'.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : 0;
}

}  // namespace

TEST(ContextLifetime, DroppedRegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  std::thread ender([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::sleep_for(1ms);
  reg.Reset();  // what the callback uses may go away once this returns
  EXPECT_TRUE(finished);
  ender.join();
}

TEST(ContextLifetime, RegistrationDroppedBeforeItsTurnNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> first_started{false}, second_ran{false};
  auto first = ctx.OnDone([&] {
    first_started = true;
    std::this_thread::sleep_for(200ms);
  });
  auto second = ctx.OnDone([&] { second_ran = true; });
  std::thread ender([cancel = cancel] { cancel(); });
  while (!first_started) std::this_thread::sleep_for(1ms);
  second.Reset();
  ender.join();
  EXPECT_FALSE(second_ran);
}

TEST(ContextLifetime, CancelFromSeveralThreadsAtOnce) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  for (int i = 0; i < 200; i++) {
    auto [ctx, cancel] = WithCancel(parent);
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int j = 0; j < 4; j++)
      ts.emplace_back([&go, cancel = cancel] {
        while (!go) {
        }
        cancel();
      });
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  }
  cancel_parent();
}

TEST(ProcessLifetime, ContextEndsChildThatClosedItsOutput) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = Clock::now();
  process::Output out;
  Error e = process::Run(ctx, {"sh", "-c", "echo bye; exec >/dev/null 2>&1; exec sleep 60"}, &out);
  EXPECT_EQ(e.message(), "signal: killed");
  EXPECT_EQ(out.output, "bye\n");
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(ProcessLifetime, SignalWhileAnotherThreadWaits) {
  auto c = process::Child::Start({"sleep", "60"});
  ASSERT_TRUE(c);
  process::Child* child = c->get();
  Error waited;
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    waited = child->Wait();
  });
  // The signal comes while the waiter is blocked in Wait: the kernel shows its thread asleep.
  ASSERT_TRUE(testutil::WaitFor([&] { return tid != 0 && ThreadState(tid) == 'S'; }));
  auto start = Clock::now();
  EXPECT_TRUE(child->Alive());
  EXPECT_FALSE(child->Signal(SIGTERM));
  waiter.join();
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(waited.message(), "signal: terminated");
  EXPECT_FALSE(child->Alive());
}
