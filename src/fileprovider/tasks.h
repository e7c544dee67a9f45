// The pool on which an extension runs its asynchronous work: each task on a
// thread of its own. An exception that leaves a task is caught and handed to
// the task's failure function, so a request always reaches its answer.
// WaitIdle lets the system (and tests) wait until every task has ended; it
// also joins their threads, so none is still ending while the process exits.
// Running tasks keep the pool's counters alive, so the pool may go away (even
// from one of its own tasks) while tasks still run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace velmora::fileprovider {

class TaskPool {
 public:
  TaskPool() : s_(std::make_shared<State>()) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `body` on a new thread; an exception thrown from it is given to
  // `failed` as an error (ExceptionError).
  void Spawn(std::function<void()> body, std::function<void(const Error&)> failed = {});

  // Blocks until no task runs or `d` passes; true when idle.
  bool WaitIdle(Duration d);
  int64_t Running() const;
  int64_t Started() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  struct State {
    ~State();
    std::mutex mu;
    std::condition_variable cv;
    int64_t running = 0;
    int64_t started = 0;
    std::list<Worker> workers;
  };
  // Joins the given workers, every one of which has finished.
  static void Reap(std::list<Worker>& workers);
  std::shared_ptr<State> s_;
};

}  // namespace velmora::fileprovider
