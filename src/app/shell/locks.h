// The locks of the desktop app and the only ways they may nest.
//
// Every lock of the App record is an AppMutex with its own id. A thread may
// hold the main lock while it takes the icon-cache lock or reads the health
// monitor's state (both while drive rows are drawn); any other nesting is a
// fault: code that needs the settings and another lock copies what it needs
// under the main lock and releases it first. Each thread keeps the list of the
// App locks it holds, and taking a lock checks it against that list.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace velmora::app {

enum class LockId { kMain, kTokens, kRc, kUpdate, kIcon, kHealthRead };

// "mu", "tokMu", "rcMu", "updMu", "iconMu", "health".
std::string_view LockName(LockId id);

// Whether `inner` may be taken while `outer` is held.
bool NestingAllowed(LockId outer, LockId inner);

// Receives every forbidden nesting. The default writes both names to standard
// error and aborts the process. Returns the previous handler.
using NestingHandler = std::function<void(LockId outer, LockId inner)>;
NestingHandler SetNestingHandler(NestingHandler h);

// The App locks the calling thread holds, oldest first.
std::vector<LockId> HeldLocks();

// A mutex that takes part in the nesting check. The data it guards is marked
// VELMORA_GUARDED_BY, which Clang's thread-safety analysis checks.
class VELMORA_CAPABILITY("mutex") AppMutex {
 public:
  explicit AppMutex(LockId id) : id_(id) {}
  AppMutex(const AppMutex&) = delete;
  AppMutex& operator=(const AppMutex&) = delete;

  void lock() VELMORA_ACQUIRE();
  void unlock() VELMORA_RELEASE();
  bool try_lock() VELMORA_TRY_ACQUIRE(true);
  LockId Id() const { return id_; }

 private:
  const LockId id_;
  std::mutex mu_;
};

// Marks a lock taken elsewhere (the health monitor's read lock) as held for
// the life of the value, so that it takes part in the check.
class HeldScope {
 public:
  explicit HeldScope(LockId id);
  ~HeldScope();
  HeldScope(const HeldScope&) = delete;
  HeldScope& operator=(const HeldScope&) = delete;

 private:
  LockId id_;
};

}  // namespace velmora::app

// std::lock_guard and std::unique_lock over an AppMutex, as the standard ones
// but marked for the thread-safety analysis (the standard library's guards
// carry no marks, so Clang would not see them take the lock). Callers write
// the usual `std::lock_guard lk(app.mu);`. The unique_lock has what the
// app's code uses: take at once or later, release early, take again.
template <>
class VELMORA_SCOPED_CAPABILITY std::lock_guard<velmora::app::AppMutex> {
 public:
  using mutex_type = velmora::app::AppMutex;
  explicit lock_guard(mutex_type& m) VELMORA_ACQUIRE(m) : m_(m) { m_.lock(); }
  lock_guard(mutex_type& m, std::adopt_lock_t) VELMORA_REQUIRES(m) : m_(m) {}
  ~lock_guard() VELMORA_RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  mutex_type& m_;
};

template <>
class VELMORA_SCOPED_CAPABILITY std::unique_lock<velmora::app::AppMutex> {
 public:
  using mutex_type = velmora::app::AppMutex;
  explicit unique_lock(mutex_type& m) VELMORA_ACQUIRE(m) : m_(&m) {
    m_->lock();
    owns_ = true;
  }
  unique_lock(mutex_type& m, std::defer_lock_t) noexcept VELMORA_EXCLUDES(m) : m_(&m) {}
  ~unique_lock() VELMORA_RELEASE() {
    if (owns_) m_->unlock();
  }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  void lock() VELMORA_ACQUIRE() {
    m_->lock();
    owns_ = true;
  }
  void unlock() VELMORA_RELEASE() {
    m_->unlock();
    owns_ = false;
  }

 private:
  mutex_type* m_;
  bool owns_ = false;
};
