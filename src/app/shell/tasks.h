// Background tasks of the desktop app: each runs on a thread of its own, and
// the app can wait, for a bounded time, until they have all returned.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"

namespace velmora::app {

class Tasks {
 public:
  Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts `f` on a new thread; `name` identifies it in Running.
  void Go(std::string name, std::function<void()> f);
  // The names of the tasks that have not returned yet, in start order.
  std::vector<std::string> Running() const;
  // Waits until every task has returned or `limit` has passed; gives the
  // names of those still running (empty when all returned).
  std::vector<std::string> Wait(Duration limit) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint64_t, std::string>> running;
    uint64_t next = 0;
  };
  std::shared_ptr<State> s_;  // shared with the threads, which may outlive the group
};

}  // namespace velmora::app
