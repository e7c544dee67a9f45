/*
 * Drives the monitor with scripted probe answers and checks the state, the log records and the
 * changes that subscribers receive. ScriptedProbe supplies the answers and counts the calls, while
 * FakeClock records the waits Run asks for and stops it by cancelling its context, so the schedule
 * is tested without real waiting. Tests that put Run in a thread use the system clock, and they
 * cancel the context and join the thread before the monitor goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "health/health.h"
#include "vfs/vfs.h"

using namespace velmora;
using namespace velmora::health;
using namespace std::chrono_literals;

namespace {

// A probe that answers from a script (passing once the script runs out) and
// counts its calls.
class ScriptedProbe {
 public:
  explicit ScriptedProbe(std::vector<bool> passes = {}) : script_(passes.begin(), passes.end()) {}
  Probe AsProbe() {
    // The probe holds a bare `this`, so the ScriptedProbe has to outlive the monitors that call
    // it. The lock lets a test read the counters while Run probes from another thread.
    return [this](const Context& ctx) -> Error {
      std::lock_guard lk(mu_);
      calls_++;
      // Kept so that a test can see the limit Check put on the probe's context.
      remaining_ = ctx.Remaining();
      bool pass = true;
      if (!script_.empty()) {
        pass = script_.front();
        script_.pop_front();
      }
      // calls_ already counts this call, so the first failure reads "probe failed #1".
      return pass ? Error() : Error::New("probe failed #" + std::to_string(calls_));
    };
  }
  void Push(bool pass) {
    std::lock_guard lk(mu_);
    script_.push_back(pass);
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::optional<Duration> Remaining() {
    std::lock_guard lk(mu_);
    return remaining_;
  }

 private:
  std::mutex mu_;
  std::deque<bool> script_;
  int calls_ = 0;
  std::optional<Duration> remaining_;
};

// A clock that stands still: Now is fixed and Sleep records the wait and
// returns at once; after `limit` waits it cancels the run.
class FakeClock : public TimeSource {
 public:
  FakeClock(size_t limit, CancelFunc stop) : limit_(limit), stop_(std::move(stop)) {}
  Time Now() override { return kNow; }
  void Sleep(const Context&, Duration d) override {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
    // The wait is recorded before the limit is tested. With a limit of 6, the sixth Sleep is
    // recorded and cancels the context, and Run returns right after it without a seventh check.
    if (waits_.size() >= limit_) stop_();
  }
  std::vector<Duration> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  static inline const Time kNow = Time(std::chrono::seconds(1'800'000'000));

 private:
  std::mutex mu_;
  size_t limit_;
  CancelFunc stop_;
  std::vector<Duration> waits_;
};

// Gives each test its own log and network probe. Base puts both into a Config and leaves the rest
// at the defaults, so with an empty script a check ends Online.
struct MonitorTest : ::testing::Test {
  std::shared_ptr<log::MemoryWriter> logs = std::make_shared<log::MemoryWriter>();
  ScriptedProbe net;

  Config Base() {
    Config c;
    c.network = net.AsProbe();
    c.logger = log::Logger(logs, log::Level::kDebug);
    return c;
  }
  std::vector<std::string> ChangeLines() {
    std::vector<std::string> out;
    for (auto& l : logs->Lines())
      if (l.find("health state changed") != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace

TEST(State, Text) {
  // The last two values lie outside the enum. Its underlying type is fixed as int, so the casts
  // are well defined and reach the fallback text after the switch.
  const std::pair<State, const char*> cases[] = {
      {State::kStarting, "starting"}, {State::kOnline, "online"},         {State::kDegraded, "degraded"},
      {State::kOffline, "offline"},   {State::kSignedOut, "signed-out"},  {static_cast<State>(7), "state(7)"},
      {static_cast<State>(-1), "state(-1)"},
  };
  for (auto [s, text] : cases) EXPECT_EQ(String(s), text);
}

TEST_F(MonitorTest, NewMonitorIsStartingAndNotReady) {
  auto m = New(Base());
  EXPECT_EQ(m->State(), State::kStarting);
  Error r = m->Ready();
  EXPECT_EQ(r.message(), "drive is offline (starting)");
  EXPECT_TRUE(Is(r, vfs::ErrOffline));
  EXPECT_FALSE(m->LastError());
  // Making a monitor runs no probe; the first call comes with Check or Run.
  EXPECT_EQ(net.Calls(), 0);
}

TEST_F(MonitorTest, StartingOfflineOnlineAndOneRecordPerChange) {
  net.Push(false);
  net.Push(false);
  net.Push(true);
  net.Push(true);
  auto m = New(Base());
  const Context ctx = Context::Background();

  EXPECT_EQ(m->Check(ctx), State::kOffline);
  EXPECT_EQ(m->Ready().message(), "drive is offline (offline)");
  EXPECT_EQ(m->LastError().message(), "probe failed #1");
  EXPECT_EQ(m->Check(ctx), State::kOffline);
  EXPECT_EQ(m->LastError().message(), "probe failed #2");  // kept up to date, not logged
  EXPECT_EQ(m->Check(ctx), State::kOnline);
  EXPECT_FALSE(m->Ready());
  EXPECT_FALSE(m->LastError());
  EXPECT_EQ(m->Check(ctx), State::kOnline);

  auto lines = ChangeLines();
  // Four checks make two changes, starting to offline and offline to online; the repeats add no
  // record.
  ASSERT_EQ(lines.size(), 2u) << logs->Text();
  EXPECT_NE(lines[0].find("level=INFO"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("from=starting to=offline err=\"probe failed #1\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("from=offline to=online err=<nil>"), std::string::npos) << lines[1];
}

TEST_F(MonitorTest, ProbePriority) {
  struct Case {
    bool net, auth, path;
    State want;
    int auth_calls, path_calls;  // later probes are not asked once one fails
  };
  // Each row gives the three answers, the state they lead to, and the calls expected of auth and
  // path. In {true, false, true} the network passes and auth fails, so the state is SignedOut,
  // auth was called once and path not at all.
  const Case cases[] = {
      {true, true, true, State::kOnline, 1, 1},      {false, false, false, State::kOffline, 0, 0},
      {false, true, true, State::kOffline, 0, 0},    {true, false, false, State::kSignedOut, 1, 0},
      {true, false, true, State::kSignedOut, 1, 0},  {true, true, false, State::kDegraded, 1, 1},
  };
  for (const Case& c : cases) {
    // New probes for each row keep the call counts from adding up across rows.
    ScriptedProbe n({c.net}), a({c.auth}), p({c.path});
    Config cfg = Base();
    cfg.network = n.AsProbe();
    cfg.auth = a.AsProbe();
    cfg.path = p.AsProbe();
    auto m = New(cfg);
    EXPECT_EQ(m->Check(Context::Background()), c.want) << c.net << c.auth << c.path;
    EXPECT_EQ(a.Calls(), c.auth_calls);
    EXPECT_EQ(p.Calls(), c.path_calls);
    EXPECT_EQ(static_cast<bool>(m->LastError()), c.want != State::kOnline);
  }
  // Auth or path probes alone.
  ScriptedProbe a({false});
  Config only_auth = Base();
  only_auth.auth = a.AsProbe();
  // Both monitors copy a probe that points at the same `a`, so the first one uses up the single
  // scripted failure.
  EXPECT_EQ(New(only_auth)->Check(Context::Background()), State::kSignedOut);
  EXPECT_EQ(New(only_auth)->Check(Context::Background()), State::kOnline);  // the script ran out: passes
}

TEST_F(MonitorTest, ProbesAreLimitedByTheProbeTimeout) {
  auto m = New(Base());
  (void)m->Check(Context::Background());
  ASSERT_TRUE(net.Remaining());
  // The default limit is 5 s and the probe reads what is left just after it starts. The lower
  // bound of 3 s leaves room for a slow machine.
  EXPECT_LE(*net.Remaining(), 5s);
  EXPECT_GT(*net.Remaining(), 3s);

  Config slow = Base();
  slow.probe_timeout = 30ms;
  // Returns only when its context ends, so without the timeout Check would never come back.
  slow.network = [](const Context& ctx) {
    ctx.Wait();
    return ctx.Err();
  };
  auto sm = New(slow);
  EXPECT_EQ(sm->Check(Context::Background()), State::kOffline);
  EXPECT_TRUE(Is(sm->LastError(), ErrDeadlineExceeded));
}

TEST_F(MonitorTest, ScheduleFollowsTheState) {
  for (bool pass : {false, false, true, true, false, true}) net.Push(pass);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto clock = std::make_shared<FakeClock>(6, cancel);
  Config cfg = Base();
  cfg.clock = clock;
  auto m = New(cfg);
  m->Run(ctx);  // returns once the clock has been asked to wait six times
  // The wait follows the answer just received: a failure gives 5 s and a pass 60 s, in the order
  // of the script above.
  const std::vector<Duration> want = {5s, 5s, 60s, 60s, 5s, 60s};
  EXPECT_EQ(clock->Waits(), want);
  EXPECT_EQ(net.Calls(), 6);
  // The changes are starting to offline, offline to online, online to offline and offline to
  // online; the second and fourth checks repeat the state before them.
  EXPECT_EQ(ChangeLines().size(), 4u);

  // Intervals of the caller's choosing.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto clock2 = std::make_shared<FakeClock>(2, cancel2);
  ScriptedProbe n2({true, false});
  Config custom = Base();
  custom.network = n2.AsProbe();
  custom.clock = clock2;
  custom.online_interval = 7ms;
  custom.offline_interval = 3ms;
  New(custom)->Run(ctx2);
  EXPECT_EQ(clock2->Waits(), (std::vector<Duration>{7ms, 3ms}));
}

TEST_F(MonitorTest, RunEndsWithItsContextRecordingOffline) {
  // Tells the test that a check is under way, so that the cancel lands in the middle of the probe
  // and not before Run has begun.
  std::atomic<bool> probing{false};
  Config cfg = Base();
  cfg.network = [&](const Context& ctx) {
    probing = true;
    ctx.Wait();
    return ctx.Err();
  };
  auto m = New(cfg);
  auto [sub, unsub] = m->Subscribe();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, c = ctx] { m->Run(c); });
  while (!probing) std::this_thread::sleep_for(1ms);
  cancel();
  run.join();
  // The probe's context is derived from ctx and ends with it. The probe then fails, and Check
  // records Offline before Run looks at ctx and returns.
  EXPECT_EQ(m->State(), State::kOffline);
  auto change = sub->TryReceive();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->to, State::kOffline);
  EXPECT_TRUE(Is(change->err, ErrCanceled));
  unsub();
}

TEST_F(MonitorTest, KickWakesTheLoop) {
  Config cfg = Base();
  cfg.online_interval = 1h;  // the real clock: only a kick brings the next check
  auto m = New(cfg);
  auto [sub, unsub] = m->Subscribe();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, c = ctx] { m->Run(c); });
  ASSERT_TRUE(sub->ReceiveFor(Context::Background(), 30s));  // the first check: starting -> online
  auto wait_calls = [&](int n) {
    // Polls up to 3000 times at 10 ms, about 30 s, and returns the count either way, so a missed
    // kick shows as a wrong number and not as a hang.
    for (int i = 0; i < 3000 && net.Calls() < n; ++i) std::this_thread::sleep_for(10ms);
    return net.Calls();
  };
  EXPECT_EQ(wait_calls(1), 1);
  m->Kick();
  EXPECT_EQ(wait_calls(2), 2);
  // The count rises inside the probe, so this kick can arrive before the second check has
  // finished. kicked_ then holds it until Run is about to wait.
  m->Kick();
  EXPECT_EQ(wait_calls(3), 3);
  cancel();
  run.join();
  unsub();
}

TEST_F(MonitorTest, SlowSubscriberMissesChangesOthersGetAll) {
  auto m = New(Base());
  auto [idle, cancel_idle] = m->Subscribe();
  auto [reader, cancel_reader] = m->Subscribe();
  std::vector<Change> got;
  const Context ctx = Context::Background();
  for (int i = 0; i < 20; ++i) {
    // Odd rounds pass and even ones fail, so each of the 20 checks changes the state. The reader
    // is emptied after every round and never fills its 8 places.
    net.Push(i % 2 == 1);  // offline, online, offline, ...
    (void)m->Check(ctx);
    while (auto c = reader->TryReceive()) got.push_back(*c);
  }
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0].from, State::kStarting);
  EXPECT_EQ(got[0].to, State::kOffline);
  EXPECT_TRUE(got[0].err);
  EXPECT_EQ(got[1].to, State::kOnline);
  EXPECT_FALSE(got[1].err);
  EXPECT_EQ(got[19].from, State::kOffline);
  // Nothing reads this channel during the loop, so the ninth change and those after it are dropped
  // while the first eight stay queued.
  EXPECT_EQ(idle->Size(), 8u);  // the first eight, in order
  for (int i = 0; i < 8; ++i) {
    auto c = idle->TryReceive();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->to, i % 2 == 0 ? State::kOffline : State::kOnline) << i;
  }
  EXPECT_EQ(idle->TryReceive(), std::nullopt);
  cancel_idle();
  cancel_reader();
}

TEST_F(MonitorTest, ChangeCarriesTheClocksTime) {
  Config cfg = Base();
  // One Check never sleeps, so the limit and the empty stop function play no part; only the fixed
  // Now matters.
  cfg.clock = std::make_shared<FakeClock>(100, [] {});
  net.Push(false);
  auto m = New(cfg);
  auto [sub, cancel] = m->Subscribe();
  (void)m->Check(Context::Background());
  auto c = sub->TryReceive();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->at, FakeClock::kNow);
  cancel();
}

TEST_F(MonitorTest, CancelClosesOnceAndStopsDelivery) {
  auto m = New(Base());
  auto [a, cancel_a] = m->Subscribe();
  auto [b, cancel_b] = m->Subscribe();
  net.Push(false);
  (void)m->Check(Context::Background());
  cancel_a();
  cancel_a();  // nothing more
  EXPECT_TRUE(a->Closed());
  EXPECT_FALSE(b->Closed());
  // What was queued is still read; then the reading loop ends.
  EXPECT_TRUE(a->Receive(Context::Background()));
  EXPECT_EQ(a->Receive(Context::Background()), std::nullopt);
  (void)m->Check(Context::Background());  // offline -> online: only b hears it
  // The earlier Offline change is still queued beside the new Online one, as b has not been read.
  EXPECT_EQ(b->Size(), 2u);
  cancel_b();
  // A cancel that outlives the monitor is harmless; the monitor closed the rest.
  auto [c, cancel_c] = m->Subscribe();
  // The cancel functions hold only weak pointers, so this drops the last owner and runs the
  // destructor. The cancel_c calls below then find the monitor gone and return.
  m.reset();
  EXPECT_TRUE(c->Closed());
  cancel_c();
  cancel_c();
}

TEST_F(MonitorTest, ManyReadersWhileChecking) {
  auto m = New(Base());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        State s = m->State();
        Error r = m->Ready();
        // The state may change between the two calls, so s and r are not compared. What holds in
        // any state is that Ready gives none or an error wrapping ErrOffline.
        EXPECT_TRUE(!r || Is(r, vfs::ErrOffline));
        (void)s;
        auto [ch, cancel] = m->Subscribe();
        cancel();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Fails when i is divisible by 3, giving offline, online, online, offline and so on, so
    // changes are sent while the readers subscribe and cancel.
    net.Push(i % 3 != 0);
    (void)m->Check(Context::Background());
  }
  // The readers loop until they see this, so it has to come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
}
