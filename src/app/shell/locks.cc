/*
 * Checks the order in which a thread takes the App's locks. Enter compares a new lock with those
 * in the thread's own list, sends forbidden pairs to Report and adds the lock; Leave takes it out
 * again. AppMutex and HeldScope both go through this pair. The list is thread-local and needs no
 * lock, while the handler is shared and has its own mutex.
 */
#include "app/shell/locks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <string>

namespace velmora::app {

namespace {

thread_local std::vector<LockId> t_held;

std::mutex g_handler_mu;
NestingHandler g_handler;  // empty: the default

void Report(LockId outer, LockId inner) {
  // The handler is copied and called outside the mutex, so it may itself call SetNestingHandler
  // without a deadlock.
  NestingHandler h;
  {
    std::lock_guard lk(g_handler_mu);
    h = g_handler;
  }
  if (h) {
    h(outer, inner);
    return;
  }
  std::fprintf(stderr, "velmora: lock %s taken while holding %s\n", std::string(LockName(inner)).c_str(),
               std::string(LockName(outer)).c_str());
  std::abort();
}

void Enter(LockId id) {
  for (LockId held : t_held)
    if (!NestingAllowed(held, id)) Report(held, id);
  // Added even after a report, when the handler returns, so that the later Leave finds its entry.
  t_held.push_back(id);
}

void Leave(LockId id) {
  // Searches from the newest entry, as locks may be released out of order. next(it).base() is the
  // forward iterator to the same element.
  auto it = std::find(t_held.rbegin(), t_held.rend(), id);
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

}  // namespace

std::string_view LockName(LockId id) {
  switch (id) {
    case LockId::kMain: return "mu";
    case LockId::kTokens: return "tokMu";
    case LockId::kRc: return "rcMu";
    case LockId::kUpdate: return "updMu";
    case LockId::kIcon: return "iconMu";
    case LockId::kHealthRead: return "health";
  }
  return "?";
}

bool NestingAllowed(LockId outer, LockId inner) {
  return outer == LockId::kMain && (inner == LockId::kIcon || inner == LockId::kHealthRead);
}

NestingHandler SetNestingHandler(NestingHandler h) {
  std::lock_guard lk(g_handler_mu);
  return std::exchange(g_handler, std::move(h));
}

std::vector<LockId> HeldLocks() { return t_held; }

void AppMutex::lock() {
  // Checked before blocking, so a nesting that would deadlock is reported instead of hanging.
  Enter(id_);
  mu_.lock();
}

bool AppMutex::try_lock() {
  // A failed try must leave no entry behind.
  if (!mu_.try_lock()) return false;
  Enter(id_);
  return true;
}

void AppMutex::unlock() {
  Leave(id_);
  mu_.unlock();
}

HeldScope::HeldScope(LockId id) : id_(id) { Enter(id); }
HeldScope::~HeldScope() { Leave(id_); }

}  // namespace velmora::app
