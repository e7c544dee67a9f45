/*
 * Plays the handover between two starts in memory: a flag decides the claim, and a delivered text
 * goes to the handler on the caller's thread, or is queued until Serve runs.
 */
#include "app/shell/instance.h"

namespace velmora::app {

Result<bool> FakeInstance::Claim(const Context&, std::string_view show) {
  std::lock_guard lk(mu);
  if (!another_running) return true;
  handed.emplace_back(show);
  return false;
}

void FakeInstance::Serve(const Context& ctx, std::function<void(std::string)> on_show) {
  std::vector<std::string> pending;
  {
    std::lock_guard lk(mu);
    on_show_ = on_show;
    pending.swap(pending_);
  }
  for (auto& s : pending) on_show(s);
  ctx.Wait();
  std::lock_guard lk(mu);
  // From here on deliveries are queued again instead of reaching a handler whose run is over.
  on_show_ = nullptr;
}

void FakeInstance::Deliver(const std::string& show) {
  std::function<void(std::string)> f;
  {
    std::lock_guard lk(mu);
    if (!on_show_) {
      pending_.push_back(show);
      return;
    }
    // Copied so that the call happens without the lock, and a handler may use this object itself.
    f = on_show_;
  }
  f(show);
}

}  // namespace velmora::app
