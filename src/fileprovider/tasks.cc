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

TaskPool::~TaskPool() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

void TaskPool::Spawn(std::function<void()> body, std::function<void(const Error&)> failed) {
  {
    std::lock_guard lk(mu_);
    running_++;
    started_++;
  }
  std::thread([this, body = std::move(body), failed = std::move(failed)]() mutable {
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
    body = nullptr;  // captured completions answer (or give up) before the pool counts the task as ended
    failed = nullptr;
    std::lock_guard lk(mu_);
    running_--;
    cv_.notify_all();
  }).detach();
}

bool TaskPool::WaitIdle(Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return running_ == 0; });
}

int64_t TaskPool::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

int64_t TaskPool::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

}  // namespace velmora::fileprovider
