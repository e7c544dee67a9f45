#include "fileprovider/tasks.h"

#include <exception>
#include <iterator>

#include "fileprovider/completion.h"

namespace velmora::fileprovider {

Error ErrLostAnswer() {
  return NewError(kCocoaErrorDomain, kFileReadUnknown, "the request ended without an answer");
}

Error ExceptionError(std::string_view what) {
  return NewError(kCocoaErrorDomain, kFileReadUnknown, fmt::format("the request failed: {}", what));
}

TaskPool::State::~State() {
  // The last reference may be a task's own: a thread cannot join itself.
  for (Worker& w : workers)
    if (w.thread.joinable()) w.thread.detach();
}

void TaskPool::Reap(std::list<Worker>& workers) {
  for (Worker& w : workers) {
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
    else w.thread.join();  // past its last step: returns at once
  }
  workers.clear();
}

void TaskPool::Spawn(std::function<void()> body, std::function<void(const Error&)> failed) {
  std::list<Worker> done;
  {
    std::lock_guard lk(s_->mu);
    s_->running++;
    s_->started++;
    // Workers that have finished are taken out to be joined below, so they do not pile up.
    for (auto it = s_->workers.begin(); it != s_->workers.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), s_->workers, it);
      it = next;
    }
    s_->workers.emplace_back();
    Worker* self = &s_->workers.back();
    self->thread = std::thread([s = s_, self, body = std::move(body), failed = std::move(failed)]() mutable {
      Error thrown;
      try {
        body();
      } catch (const std::exception& e) {
        thrown = ExceptionError(e.what());
      } catch (...) {
        thrown = ExceptionError("unknown exception");
      }
      if (thrown && failed) {
        try {
          failed(thrown);
        } catch (...) {
        }
      }
      // Captured completions answer (or give up) before the task counts as ended.
      body = nullptr;
      failed = nullptr;
      std::lock_guard lk(s->mu);
      s->running--;
      self->finished = true;
      s->cv.notify_all();
    });
  }
  Reap(done);
}

bool TaskPool::WaitIdle(Duration d) {
  std::list<Worker> done;
  {
    std::unique_lock lk(s_->mu);
    if (!s_->cv.wait_for(lk, d, [&] { return s_->running == 0; })) return false;
    done.swap(s_->workers);  // idle: every worker has finished
  }
  Reap(done);
  return true;
}

int64_t TaskPool::Running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

int64_t TaskPool::Started() const {
  std::lock_guard lk(s_->mu);
  return s_->started;
}

}  // namespace velmora::fileprovider
