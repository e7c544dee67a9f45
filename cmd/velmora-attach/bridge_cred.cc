// The caller's credentials, with its groups reused per process for a while,
// and how long it waits.
#include <algorithm>
#include <mutex>

#include "bridge_internal.h"

namespace velmora::attach {

namespace {

constexpr int kMaxCallerGroups = 32;
constexpr size_t kMaxCachedProcesses = 4096;  // caller groups kept at most

}  // namespace

Cred Bridge::CredOf(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  Cred c{ctx->uid, ctx->gid, {}};
  const auto now = Clock::now();
  // The request waits no longer than one call may, and ends at once when its
  // caller is interrupted (the kernel then waits for our answer).
  c.deadline = now + client_.Timeout();
  c.interrupted = [req] { return fuse_req_interrupted(req) != 0; };
  {
    std::lock_guard lk(groups_mu_);
    auto it = groups_.find(ctx->pid);
    if (it != groups_.end() && it->second.uid == c.uid && it->second.gid == c.gid && now < it->second.until) {
      c.groups = it->second.list;
      return c;
    }
  }
  // Read from /proc/PID/status: too slow for every request.
  gid_t groups[kMaxCallerGroups];
  int n = fuse_req_getgroups(req, kMaxCallerGroups, groups);
  for (int i = 0; i < n && i < kMaxCallerGroups; i++) {
    if (groups[i] != ctx->gid) c.groups.push_back(groups[i]);
  }
  std::lock_guard lk(groups_mu_);
  if (groups_.size() >= kMaxCachedProcesses) std::erase_if(groups_, [&](const auto& g) { return now >= g.second.until; });
  if (groups_.size() < kMaxCachedProcesses) groups_[ctx->pid] = Groups{c.uid, c.gid, c.groups, now + opts_.groups_ttl};
  return c;
}

}  // namespace velmora::attach
