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

// A mutex that takes part in the nesting check.
class AppMutex {
 public:
  explicit AppMutex(LockId id) : id_(id) {}
  AppMutex(const AppMutex&) = delete;
  AppMutex& operator=(const AppMutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();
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
