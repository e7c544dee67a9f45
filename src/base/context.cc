/*
 * Implements cancellable contexts as shared states linked from parent to child. WithCancel
 * registers a callback on the parent, so ending a parent ends its live children with the same
 * error; WithDeadline adds a time to such a child and queues it with one background timer thread.
 * Cancel, deadline and parent all meet in State::End, which records the first error, wakes waiters
 * and then runs the callbacks with the state's mutex released. Background has no state, so its
 * methods take the null branch.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {


struct Context::State : std::enable_shared_from_this<Context::State> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback End is running now (0 for none) and the thread running it:
  // a registration dropped meanwhile waits for it to return.
  uint64_t running = 0;
  std::thread::id running_on;
  std::condition_variable ran;
  mutable int efd = -1;
  Callback parent_link;  // removes us from the parent when we go away

  ~State() {
    if (efd >= 0) ::close(efd);
  }

  void End(const Error& why) {
    {
      std::lock_guard lk(mu);
      // The first reason wins: a cancel that comes after the deadline leaves the deadline error in
      // place. This call may return while the first one is still running callbacks.
      if (err) return;
      err = why;
      if (efd >= 0) {
        uint64_t one = 1;
        (void)!::write(efd, &one, sizeof one);
      }
    }
    cv.notify_all();
    // One callback at a time, taken under the lock: a registration dropped
    // before its turn never runs, one dropped during its run waits for it.
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lk(mu);
        // OnDone adds nothing once err is set, so the map only shrinks and the loop ends. Ids
        // rise, so callbacks run in the order they were registered.
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running = first->first;
        running_on = std::this_thread::get_id();
        f = std::move(first->second);
        callbacks.erase(first);
      }
      f();
      // Frees what the callback captured before `running` is cleared, so a Reset that waited finds
      // the captures gone too.
      f = nullptr;
      {
        std::lock_guard lk(mu);
        running = 0;
      }
      ran.notify_all();
    }
  }
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      queue_.erase(first);
      // End runs callbacks, and one that creates a context with a deadline calls Add, which needs
      // mu_.
      lk.unlock();
      if (auto s = weak.lock()) s->End(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Sorted by time, so the first entry is the next due. Weak pointers let a context be freed
  // before its deadline; its entry then expires with nothing to end.
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Context::Callback::Callback(Callback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Callback::~Callback() { Reset(); }
void Context::Callback::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lk(s->mu);
    // Once End has taken the callback it may be running on another thread:
    // wait until it has returned, so that what it uses may go away after us.
    if (s->callbacks.erase(id_) == 0 && s->running == id_ && s->running_on != std::this_thread::get_id())
      s->ran.wait(lk, [&] { return s->running != id_; });
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Duration::zero() ? Duration(left) : Duration::zero();
}

bool Context::WaitFor(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return static_cast<bool>(state_->err); });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return static_cast<bool>(state_->err); });
}

Context::Callback Context::OnDone(std::function<void()> f) const {
  if (!state_) return {};
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(f));
      return Callback(state_, id);
    }
  }
  // Called without the lock, because `f` may ask this context for Err, which takes the same mutex.
  f();
  return {};
}

int Context::DoneFd() const {
  if (!state_) return -1;
  std::lock_guard lk(state_->mu);
  if (state_->efd < 0) {
    // A context that has already ended starts the counter at 1, so the descriptor is readable from
    // the start; otherwise End writes to it.
    state_->efd = ::eventfd(state_->err ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->efd;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.Deadline();
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> parent_weak = parent.state_;
  // Weak pointers keep the parent's callback from holding the child alive. If the parent has
  // already ended, OnDone runs this at once and the child starts out ended.
  s->parent_link = parent.OnDone([weak, parent_weak] {
    auto c = weak.lock();
    auto p = parent_weak.lock();
    if (c && p) c->End(Context(p).Err());
  });
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) {
      c->End(ErrCanceled);
      // Declared outside the locked block so it is destroyed after c->mu is released: its Reset
      // may wait for the parent's callback, which itself needs c->mu in End.
      Context::Callback link;  // taken under the lock: cancel may be called from several threads
      {
        std::lock_guard lk(c->mu);
        link = std::move(c->parent_link);
      }
    }
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  auto [ctx, cancel] = WithCancel(parent);
  // With a parent due in 2 s and 5 s asked for, the child keeps the 2 s it inherited and needs no
  // timer, since the parent ends it. Asking for 1 s goes on to set its own.
  if (parent_deadline && *parent_deadline <= deadline) return {ctx, cancel};
  ctx.state_->deadline = deadline;
  if (deadline <= Clock::now()) {
    ctx.state_->End(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error SleepFor(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace velmora
