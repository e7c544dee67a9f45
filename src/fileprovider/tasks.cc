#include "fileprovider/tasks.h"

#include <exception>
#include <thread>

#include "fileprovider/completion.h"

namespace velmora::fileprovider {

Error ErrLostAnswer() {
  return NewError(kCocoaErrorDomain, kFileReadUnknown, "the request ended without an answer");
}

Error ExceptionError(std::string_view what) {
  return NewError(kCocoaErrorDomain, kFileReadUnknown, fmt::format("the request failed: {}", what));
}

void TaskPool::Spawn(std::function<void()> body, std::function<void(const Error&)> failed) {
  {
    std::lock_guard lk(s_->mu);
    s_->running++;
    s_->started++;
  }
  std::thread([s = s_, body = std::move(body), failed = std::move(failed)]() mutable {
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
    s->cv.notify_all();
  }).detach();
}

bool TaskPool::WaitIdle(Duration d) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->running == 0; });
}

int64_t TaskPool::running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

int64_t TaskPool::started() const {
  std::lock_guard lk(s_->mu);
  return s_->started;
}

}  // namespace velmora::fileprovider
