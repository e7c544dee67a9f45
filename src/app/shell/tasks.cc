#include "app/shell/tasks.h"

#include <algorithm>
#include <thread>

namespace velmora::app {

Tasks::Tasks() : s_(std::make_shared<State>()) {}

void Tasks::Go(std::string name, std::function<void()> f) {
  uint64_t id;
  {
    std::lock_guard lk(s_->mu);
    id = s_->next++;
    s_->running.emplace_back(id, std::move(name));
  }
  // Detached: a task that outlives Wait's limit must not hold up the
  // process's end; the state it touches is shared with it.
  std::thread([s = s_, id, f = std::move(f)] {
    f();
    {
      std::lock_guard lk(s->mu);
      std::erase_if(s->running, [id](const auto& r) { return r.first == id; });
    }
    s->cv.notify_all();
  }).detach();
}

std::vector<std::string> Tasks::Running() const {
  std::lock_guard lk(s_->mu);
  std::vector<std::string> names;
  for (const auto& r : s_->running) names.push_back(r.second);
  return names;
}

std::vector<std::string> Tasks::Wait(Duration limit) const {
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, limit, [&] { return s_->running.empty(); });
  }
  return Running();
}

}  // namespace velmora::app
