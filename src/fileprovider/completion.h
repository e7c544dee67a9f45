// Completion handlers that answer exactly once.
//
// A Completion<Answer> wraps the system's handler. The first call delivers
// its answer; later calls are counted and dropped. When the last copy goes
// away without any call (a request that ended on a path that forgot to
// answer), the handler receives ErrLostAnswer instead, so no request is ever
// left without an answer.
//
// Answer is Error itself, or a record with a member `Error error`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "fileprovider/errors.h"

namespace velmora::fileprovider {

// The answer given for a request that ended without calling its completion.
Error ErrLostAnswer();
// The answer given for a request that ended with an exception.
Error ExceptionError(std::string_view what);

template <class Answer>
Answer AnswerWithError(Error e) {
  if constexpr (std::is_same_v<Answer, Error>) {
    return e;
  } else {
    Answer a{};
    a.error = std::move(e);
    return a;
  }
}

template <class Answer>
class Completion {
 public:
  using Handler = std::function<void(Answer)>;

  Completion() = default;
  explicit Completion(Handler h) : s_(std::make_shared<State>(std::move(h))), calls_(std::make_shared<std::atomic<int>>(0)) {}

  // Delivers the answer the first time; later calls are counted only.
  void operator()(Answer a) const {
    if (!s_) return;
    calls_->fetch_add(1);
    Handler h;
    {
      std::lock_guard lk(s_->mu);
      if (s_->answered) return;
      s_->answered = true;
      h = std::move(s_->handler);
    }
    if (h) h(std::move(a));
  }
  // Calls made so far, the first included.
  int Calls() const { return calls_ ? calls_->load() : 0; }
  // The count of calls, readable after every copy of the completion is gone.
  std::shared_ptr<const std::atomic<int>> Counter() const { return calls_; }

 private:
  struct State {
    explicit State(Handler h) : handler(std::move(h)) {}
    ~State() {
      if (!answered && handler) handler(AnswerWithError<Answer>(ErrLostAnswer()));
    }
    std::mutex mu;
    bool answered = false;
    Handler handler;
  };
  std::shared_ptr<State> s_;
  std::shared_ptr<std::atomic<int>> calls_;
};

}  // namespace velmora::fileprovider
