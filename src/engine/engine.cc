/*
 * Keeps a set of drives mounted from a single loop. Each drive set to mount at start gets a first
 * attempt, then every tick drops mounts that have vanished and attempts the drives whose retry
 * time has come, until the context ends and the live mounts are unmounted. Attempt and Tick share
 * three tables keyed by drive label: live mounts, failures in a row and next retry times. A
 * success clears the drive's failure and retry entries, and a failure sets both.
 */
#include "engine/engine.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drives/drives.h"

namespace velmora::engine {
namespace {

class SteadyTime : public TimeSource {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  bool SleepUntil(const Context& ctx, Clock::time_point t) override {
    const auto now = Clock::now();
    // A moment already past needs no waiting, but an ended context must still be reported or the
    // loop would run another tick.
    if (t <= now) return !ctx.Done();
    return !ctx.WaitFor(t - now);
  }
};

class Engine {
 public:
  Engine(const config::Config& settings, Options opts)
      : settings_(settings),
        log_(opts.logger ? *opts.logger : log::Logger::Default()),
        everyone_(opts.everyone),
        mounts_(opts.mounts ? opts.mounts : PlatformMountLayer()),
        time_(opts.time ? *opts.time : SystemTime()) {}

  Error Run(const Context& ctx) {
    for (const config::Profile& p : settings_.profiles) {
      if (p.auto_mount) Attempt(ctx, p);
    }
    Clock::time_point next = time_.Now() + kTick;
    while (time_.SleepUntil(ctx, next)) {
      Tick(ctx);
      next += kTick;
      // Like a ticker, ticks missed during a slow attempt collapse into one that is due at once.
      const Clock::time_point now = time_.Now();
      // The division rounds down, so ticks stay on the 5 s grid and next never passes now. With
      // next at 38 s and now at 56 s, three whole ticks are added, giving 53 s, which is due at
      // once; the one after is 58 s.
      if (next <= now) next += (now - next) / kTick * kTick;
    }
    Stop();
    return ctx.Err();
  }

 private:
  struct Live {
    config::Profile profile;
    std::shared_ptr<Mount> mount;
  };

  // One mount attempt; the lock is not held while the mount layer works.
  void Attempt(const Context& ctx, const config::Profile& p) {
    Result<std::shared_ptr<Mount>> mounted = MountOnce(ctx, p);
    std::unique_lock lock(mu_);
    if (!mounted.ok()) {
      // A missing entry starts at 0, so the first failure counts as 1 and waits 10 s.
      const int failures = ++failures_[p.label];
      const Duration wait = Backoff(failures);
      // The wait runs from the end of the attempt: one that starts at 0 s and fails at 23 s is
      // retried at 33 s.
      retry_at_[p.label] = time_.Now() + wait;
      lock.unlock();
      log_.Error("mount failed", {{"label", p.label}, {"err", mounted.error()}, {"retry_in", wait}});
      return;
    }
    failures_.erase(p.label);
    retry_at_.erase(p.label);
    live_[p.label] = Live{p, std::move(mounted).value()};
  }

  Result<std::shared_ptr<Mount>> MountOnce(const Context& ctx, const config::Profile& p) {
    Result<std::string> remote = drives::RemotePath(settings_, p);
    if (!remote.ok()) return remote.error();
    Result<std::string> point = drives::MountPoint(p);
    if (!point.ok()) return point.error();
    auto [limited, cancel] = WithTimeout(ctx, kMountLimit);
    Result<std::shared_ptr<Mount>> m = mounts_->MountDrive(limited, {*remote, *point, p, everyone_});
    cancel();
    // A null mount counts as a failure, because Tick and Stop dereference every entry in the live
    // table.
    if (m.ok() && !*m) return Error::New("the mount layer gave no mount");
    return m;
  }

  void Tick(const Context& ctx) {
    const Clock::time_point now = time_.Now();
    std::vector<config::Profile> due;
    {
      std::lock_guard lock(mu_);
      for (auto it = live_.begin(); it != live_.end();) {
        if (mounts_->Mounted(*it->second.mount)) {
          ++it;
          continue;
        }
        log_.Info("drive disappeared", {{"label", it->first}});
        auto [limited, cancel] = WithTimeout(ctx, kGoneUnmountLimit);
        (void)it->second.mount->Unmount(limited);  // it is gone already; the outcome changes nothing
        cancel();
        // Counted from the start of this tick, so a drive found gone at 25 s is due on the tick at
        // 30 s. With manual remount no retry time is set.
        if (!it->second.profile.manual_remount) retry_at_[it->first] = now + kRemountDelay;
        // erase returns the next entry, so the loop goes on without touching the removed one.
        it = live_.erase(it);
      }
      for (const config::Profile& p : settings_.profiles) {
        if (!p.auto_mount || p.manual_remount || live_.count(p.label)) continue;
        auto at = retry_at_.find(p.label);
        if (at != retry_at_.end() && at->second <= now) due.push_back(p);
      }
    }
    // The attempts run on copies after the lock is released, since Attempt locks mu_ itself and a
    // std::mutex cannot be locked twice by one thread.
    for (const config::Profile& p : due) {
      log_.Info("re-mounting automatically", {{"label", p.label}});
      Attempt(ctx, p);
    }
  }

  void Stop() {
    std::lock_guard lock(mu_);
    for (auto& [label, live] : live_) {
      // The run's context has already ended here, so the time limit hangs on a fresh one;
      // otherwise each unmount would start out cancelled.
      auto [limited, cancel] = WithTimeout(Context::Background(), kStopUnmountLimit);
      if (Error err = live.mount->Unmount(limited)) log_.Warn("unmount", {{"label", label}, {"err", err}});
      cancel();
    }
    live_.clear();
  }

  const config::Config settings_;
  const log::Logger log_;
  const bool everyone_;
  const std::shared_ptr<MountLayer> mounts_;
  // Held by reference, so a clock passed in the options must outlive the run.
  TimeSource& time_;

  std::mutex mu_;  // guards the three tables below
  std::map<std::string, Live> live_;
  std::map<std::string, int> failures_;
  std::map<std::string, Clock::time_point> retry_at_;
};

}  // namespace

TimeSource& SystemTime() {
  static SteadyTime steady;
  return steady;
}

Error Run(const Context& ctx, const config::Config& settings, Options opts) {
  Engine engine(settings, std::move(opts));
  return engine.Run(ctx);
}

}  // namespace velmora::engine
