#include "engine/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmora::engine {
namespace {

// Virtual time: it moves only when the engine waits, and the run ends (its
// context is cancelled) when a wait would pass `end`.
class FakeTime : public TimeSource {
 public:
  FakeTime(Duration end, CancelFunc cancel) : end_(start_ + end), cancel_(std::move(cancel)) {}
  Clock::time_point Now() override { return now_; }
  bool SleepUntil(const Context& ctx, Clock::time_point t) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start_).count());
    if (ctx.Done()) return false;
    if (t > end_) {
      now_ = end_;
      cancel_();
      return false;
    }
    if (t > now_) now_ = t;
    return true;
  }
  // Seconds since the start.
  int64_t Elapsed() const { return std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count(); }
  void Advance(Duration d) { now_ += d; }

  std::vector<int64_t> waits;  // the seconds the engine asked to wait for

 private:
  const Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1000);
  Clock::time_point now_ = start_;
  const Clock::time_point end_;
  CancelFunc cancel_;
};

class FakeMount : public Mount {
 public:
  FakeMount(std::string dir, Error unmount_err) : dir_(std::move(dir)), unmount_err_(std::move(unmount_err)) {}
  std::string Dir() const override { return dir_; }
  Error Unmount(const Context&) override {
    unmounts++;
    return unmount_err_;
  }
  int unmounts = 0;

 private:
  std::string dir_;
  Error unmount_err_;
};

// Records every attempt (label and second) and fails or mounts as told.
class FakeLayer : public MountLayer {
 public:
  explicit FakeLayer(FakeTime& time) : time_(time) {}

  Result<std::shared_ptr<Mount>> MountDrive(const Context& ctx, const WinFspMountRequest& req) override {
    attempts.push_back({req.profile.label, time_.Elapsed()});
    requests.push_back(req);
    time_.Advance(attempt_takes);
    auto until = succeed_from.find(req.profile.label);
    if (until == succeed_from.end() || time_.Elapsed() < until->second) return ErrUnsupported;
    auto m = std::make_shared<FakeMount>(req.mount_point, unmount_errors[req.profile.label]);
    mounts[req.profile.label].push_back(m);
    return std::shared_ptr<Mount>(m);
  }
  bool Mounted(const Mount& m) override {
    auto gone = gone_at.find(m.Dir());
    return gone == gone_at.end() || time_.Elapsed() < gone->second;
  }

  std::vector<std::pair<std::string, int64_t>> attempts;
  std::vector<WinFspMountRequest> requests;
  std::map<std::string, int64_t> succeed_from;  // label → first second at which mounting succeeds
  std::map<std::string, int64_t> gone_at;       // mount dir → second from which it is gone
  std::map<std::string, Error> unmount_errors;  // label → error of its Unmount
  std::map<std::string, std::vector<std::shared_ptr<FakeMount>>> mounts;
  Duration attempt_takes{0};

 private:
  FakeTime& time_;
};

config::Profile Drive(std::string label, bool auto_mount, bool manual_remount = false) {
  config::Profile p;
  p.label = label;
  p.backend = "rclone";
  p.remote = "gd";
  p.path = label;
  p.mount_dir = "/mnt/" + label;
  p.auto_mount = auto_mount;
  p.manual_remount = manual_remount;
  return p;
}

// The seconds at which `label` was attempted.
std::vector<int64_t> Times(const FakeLayer& layer, const std::string& label) {
  std::vector<int64_t> out;
  for (const auto& [l, t] : layer.attempts)
    if (l == label) out.push_back(t);
  return out;
}

int Count(const std::vector<std::string>& lines, std::string_view needle) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

struct Harness {
  explicit Harness(Duration end) {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    time = std::make_unique<FakeTime>(end, cancel);
    layer = std::make_shared<FakeLayer>(*time);
    out = std::make_shared<log::MemoryWriter>();
  }
  Error Run(const config::Config& settings) {
    Options opts;
    opts.logger = log::Logger(out, log::Level::kDebug);
    opts.mounts = layer;
    opts.time = time.get();
    return engine::Run(ctx, settings, std::move(opts));
  }

  Context ctx = Context::Background();
  std::unique_ptr<FakeTime> time;
  std::shared_ptr<FakeLayer> layer;
  std::shared_ptr<log::MemoryWriter> out;
};

TEST(Backoff, Schedule) {
  const std::pair<int, int> table[] = {{1, 10}, {2, 30}, {3, 60}, {4, 120}, {5, 300}, {6, 300}, {100, 300}, {0, 300}, {-3, 300}};
  for (auto [failures, seconds] : table) EXPECT_EQ(Backoff(failures), std::chrono::seconds(seconds)) << failures;
}

TEST(PlatformLayer, RefusesEveryMount) {
  auto layer = PlatformMountLayer();
  Result<std::shared_ptr<Mount>> m = layer->MountDrive(Context::Background(), {"gd:x", "/mnt/x", Drive("x", true), false});
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrUnsupported));
  EXPECT_EQ(m.error().message(), "WinFsp mounts are Windows only");
}

// Two auto-mount drives and one set to manual remount, all failing: every
// one is tried at start; afterwards the two are retried after 10, 30, 60 and
// 120 s and then every 300 s, and the third never again. A drive not set to
// mount at start is never tried.
TEST(Run, RetriesOnTheBackoffSchedule) {
  Harness h(std::chrono::seconds(1200));
  config::Config settings;
  settings.profiles = {Drive("A", true), Drive("B", true), Drive("C", true, true), Drive("D", false)};
  EXPECT_TRUE(Is(h.Run(settings), ErrCanceled));

  const std::vector<int64_t> schedule = {0, 10, 40, 100, 220, 520, 820, 1120};
  EXPECT_EQ(Times(*h.layer, "A"), schedule);
  EXPECT_EQ(Times(*h.layer, "B"), schedule);
  EXPECT_EQ(Times(*h.layer, "C"), std::vector<int64_t>{0});
  EXPECT_TRUE(Times(*h.layer, "D").empty());
  // The first retry comes on the tick at 10 s for the two, before anything else.
  ASSERT_GE(h.layer->attempts.size(), 5u);
  EXPECT_EQ(h.layer->attempts[3], (std::pair<std::string, int64_t>{"A", 10}));
  EXPECT_EQ(h.layer->attempts[4], (std::pair<std::string, int64_t>{"B", 10}));

  const auto lines = h.out->Lines();
  EXPECT_EQ(Count(lines, "msg=\"mount failed\""), 8 + 8 + 1);
  EXPECT_EQ(Count(lines, "msg=\"re-mounting automatically\""), 7 + 7);
  EXPECT_EQ(Count(lines, "label=C"), 1);
  // The logged waits follow the failures.
  EXPECT_EQ(Count(lines, "label=A err=\"WinFsp mounts are Windows only\" retry_in=10s"), 1);
  EXPECT_EQ(Count(lines, "label=A err=\"WinFsp mounts are Windows only\" retry_in=2m0s"), 1);
  EXPECT_EQ(Count(lines, "label=A err=\"WinFsp mounts are Windows only\" retry_in=5m0s"), 4);
  // The request carries what the drive paths say.
  EXPECT_EQ(h.layer->requests[0].remote, "gd:A");
  EXPECT_EQ(h.layer->requests[0].mount_point, "/mnt/A");
}

// With the platform's own layer: the drive-path failures come before the
// mount layer's, and each is logged once at start and retried at 10 s.
TEST(Run, PlatformFailuresAreLoggedAndRetried) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  FakeTime time(std::chrono::seconds(12), cancel);
  auto out = std::make_shared<log::MemoryWriter>();
  config::Config settings;
  config::Profile demo = Drive("Demo", true);
  demo.backend = "demo";
  config::Profile graph = Drive("Work", true);
  graph.backend = "graph";
  graph.account = "nobody";
  settings.profiles = {demo, graph, Drive("Photos", true)};
  Options opts;
  opts.logger = log::Logger(out, log::Level::kInfo);
  opts.time = &time;
  EXPECT_TRUE(Is(engine::Run(ctx, settings, std::move(opts)), ErrCanceled));

  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 9u) << out->Text();
  const char* want[] = {
      "level=ERROR msg=\"mount failed\" label=Demo err=\"backend \\\"demo\\\" cannot be mounted by rclone\" retry_in=10s",
      "level=ERROR msg=\"mount failed\" label=Work err=\"its Microsoft account is signed out\" retry_in=10s",
      "level=ERROR msg=\"mount failed\" label=Photos err=\"WinFsp mounts are Windows only\" retry_in=10s",
      "level=INFO msg=\"re-mounting automatically\" label=Demo",
      "level=ERROR msg=\"mount failed\" label=Demo err=\"backend \\\"demo\\\" cannot be mounted by rclone\" retry_in=30s",
      "level=INFO msg=\"re-mounting automatically\" label=Work",
      "level=ERROR msg=\"mount failed\" label=Work err=\"its Microsoft account is signed out\" retry_in=30s",
      "level=INFO msg=\"re-mounting automatically\" label=Photos",
      "level=ERROR msg=\"mount failed\" label=Photos err=\"WinFsp mounts are Windows only\" retry_in=30s",
  };
  for (size_t i = 0; i < lines.size(); i++) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
}

// A drive that mounts stays live and is not retried; one that disappears is
// unmounted, logged and mounted again 5 s later, unless it is set to manual
// remount. At the end every live drive is unmounted, a failure logged at warn.
TEST(Run, LiveDrivesDisappearAndAreUnmountedAtTheEnd) {
  Harness h(std::chrono::seconds(100));
  config::Config settings;
  settings.profiles = {Drive("A", true), Drive("B", true), Drive("M", true, true), Drive("Late", true)};
  h.layer->succeed_from = {{"A", 0}, {"B", 0}, {"M", 0}, {"Late", 10}};
  h.layer->gone_at = {{"/mnt/B", 22}, {"/mnt/M", 22}};
  h.layer->unmount_errors["A"] = Error::New("device busy");
  EXPECT_TRUE(Is(h.Run(settings), ErrCanceled));

  EXPECT_EQ(Times(*h.layer, "A"), std::vector<int64_t>{0});
  EXPECT_EQ(Times(*h.layer, "Late"), (std::vector<int64_t>{0, 10}));  // fails once, then live
  EXPECT_EQ(Times(*h.layer, "M"), std::vector<int64_t>{0});           // gone at 25, never remounted
  // B is seen gone on the tick at 25, remounted on the tick at 30, and gone at once again...
  const std::vector<int64_t> b = Times(*h.layer, "B");
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 30);
  EXPECT_EQ(b[2], 40);  // ...seen on the tick at 35, remounted 5 s later

  const auto lines = h.out->Lines();
  EXPECT_EQ(Count(lines, "msg=\"drive disappeared\" label=M"), 1);
  EXPECT_GE(Count(lines, "msg=\"drive disappeared\" label=B"), 2);
  EXPECT_EQ(Count(lines, "level=WARN msg=unmount label=A err=\"device busy\""), 1);
  EXPECT_EQ(Count(lines, "mount failed"), 1);  // Late's first attempt

  // Every mount made was unmounted exactly once: when it disappeared or at the end.
  for (const auto& [label, ms] : h.layer->mounts)
    for (const auto& m : ms) EXPECT_EQ(m->unmounts, 1) << label;
}

// Ticks missed while an attempt runs long collapse into one, taken at once.
TEST(Run, SlowAttemptsDoNotPileUpTicks) {
  Harness h(std::chrono::seconds(80));
  h.layer->attempt_takes = std::chrono::seconds(23);
  config::Config settings;
  settings.profiles = {Drive("A", true)};
  EXPECT_TRUE(Is(h.Run(settings), ErrCanceled));
  // Fails at 0 (done at 23, retry at 33; ticks from 28); the tick at 33
  // retries (done at 56). The ticks of 38 to 53 missed meanwhile become one
  // tick at once, then every 5 s again.
  EXPECT_EQ(Times(*h.layer, "A"), (std::vector<int64_t>{0, 33}));
  EXPECT_EQ(h.time->waits, (std::vector<int64_t>{28, 33, 53, 58, 63, 68, 73, 78, 83}));
}

TEST(Run, EndsWithTheContextsError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  config::Config settings;  // no drives
  Options opts;
  opts.logger = log::Logger();
  EXPECT_TRUE(Is(engine::Run(ctx, settings, std::move(opts)), ErrDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace velmora::engine
