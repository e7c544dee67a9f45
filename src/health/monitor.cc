/*
 * Turns the outcome of up to three probes into one state and passes state changes to the log and
 * to subscribers. Run calls Check, and Check ends in Set, which updates the state, the latest
 * error and the queues together under mu_. Waking Run goes through kick_mu_ instead, so a Kick
 * never waits for a reader of the state.
 */
#include "health/health.h"
#include "vfs/vfs.h"

namespace velmora::health {

namespace {

using namespace std::chrono_literals;

Config WithDefaults(Config c) {
  if (!c.network) c.network = TCPProbe(DefaultProbeAddr());
  if (c.probe_timeout <= Duration::zero()) c.probe_timeout = 5s;
  if (c.online_interval <= Duration::zero()) c.online_interval = 60s;
  if (c.offline_interval <= Duration::zero()) c.offline_interval = 5s;
  if (!c.logger) c.logger = log::Logger::Default();
  if (!c.clock) c.clock = SystemTime();
  return c;
}

}  // namespace

std::shared_ptr<Monitor> New(Config cfg) {
  std::shared_ptr<Monitor> m(new Monitor(WithDefaults(std::move(cfg))));
  // The cancel functions from Subscribe lock this pointer, so it is set before the monitor is
  // handed out. It is weak because a shared one would keep the monitor alive forever.
  m->self_ = m;
  return m;
}

Monitor::Monitor(Config cfg) : cfg_(std::move(cfg)) {}

Monitor::~Monitor() {
  for (auto& [id, ch] : subs_) ch->Close();
}

void Monitor::Run(const Context& ctx) {
  for (;;) {
    health::State s = Check(ctx);
    if (ctx.Done()) return;
    auto [wait_ctx, end_wait] = WithCancel(ctx);
    {
      std::lock_guard lk(kick_mu_);
      // A kick during Check found no wake_ to call and left only the flag. Ending the wait's
      // context before Sleep makes the next check follow at once.
      if (kicked_) {
        kicked_ = false;
        end_wait();
      } else {
        wake_ = end_wait;
      }
    }
    cfg_.clock->Sleep(wait_ctx, s == health::State::kOnline ? cfg_.online_interval : cfg_.offline_interval);
    {
      std::lock_guard lk(kick_mu_);
      wake_ = nullptr;
      kicked_ = false;  // a kick during the wait was this wake-up
    }
    end_wait();
    if (ctx.Done()) return;
  }
}

void Monitor::Kick() {
  std::lock_guard lk(kick_mu_);
  kicked_ = true;
  if (wake_) {
    wake_();
    wake_ = nullptr;
  }
}

health::State Monitor::Check(const Context& ctx) {
  const std::pair<const Probe*, health::State> probes[] = {
      {&cfg_.network, health::State::kOffline},
      {&cfg_.auth, health::State::kSignedOut},
      {&cfg_.path, health::State::kDegraded},
  };
  health::State to = health::State::kOnline;
  Error err;
  for (const auto& [probe, failed] : probes) {
    // Auth and path have no default, and calling an empty std::function throws.
    if (!*probe) continue;
    auto [probe_ctx, cancel] = WithTimeout(ctx, cfg_.probe_timeout);
    err = (*probe)(probe_ctx);
    cancel();
    if (err) {
      to = failed;
      break;
    }
  }
  Set(to, err);
  return to;
}

void Monitor::Set(health::State to, const Error& err) {
  std::unique_lock lk(mu_);
  // Stored before the comparison, so a repeated failure refreshes LastError without a log record
  // or a Change.
  last_err_ = err;
  if (to == state_) return;
  const health::State from = state_;
  state_ = to;
  cfg_.logger->Info("health state changed", {{"from", String(from)}, {"to", String(to)}, {"err", err}});
  const Change change{from, to, err, cfg_.clock->Now()};
  for (auto& [id, ch] : subs_) (void)ch->TrySend(change);  // a full subscriber misses this one
}

health::State Monitor::State() const {
  std::shared_lock lk(mu_);
  return state_;
}

Error Monitor::Ready() const {
  // State takes mu_ itself; holding it here too would lock it twice in one thread.
  health::State s = State();
  if (s == health::State::kOnline) return {};
  return Errorf("{} ({})", vfs::ErrOffline, String(s));
}

Error Monitor::LastError() const {
  std::shared_lock lk(mu_);
  return last_err_;
}

std::pair<std::shared_ptr<Channel<Change>>, CancelFunc> Monitor::Subscribe() {
  std::unique_lock lk(mu_);
  const uint64_t id = next_sub_++;
  auto ch = std::make_shared<Channel<Change>>(kSubscriberRoom);
  subs_.emplace(id, ch);
  CancelFunc cancel = [weak = self_, id] {
    auto m = weak.lock();
    if (!m) return;  // the monitor closed every channel when it went
    std::unique_lock lk(m->mu_);
    auto it = m->subs_.find(id);
    // Ids are not reused, so a second cancel finds nothing and cannot close another subscriber's
    // channel.
    if (it == m->subs_.end()) return;
    it->second->Close();
    m->subs_.erase(it);
  };
  return {std::move(ch), std::move(cancel)};
}

}  // namespace velmora::health
