/*
 * Stops the app's helpers in one pass: the presenter first, then the processes picked from a
 * single listing by program path or by descent from this process. A failure does not end the pass;
 * the messages are gathered and joined with "; " into one error.
 */
#include "app/uninstall/helpers.h"

#include <unistd.h>

#include <map>
#include <vector>

#include "base/files.h"
#include "base/processes.h"
#include "provider/system.h"

namespace velmora::app {

Error StopHelpers(const Context& ctx, const std::string& bundle) {
  std::vector<std::string> stuck;
  if (Error e = provider::StopPresenter(ctx, true)) stuck.push_back(e.message());

  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  auto running = process::ListRunning();
  std::map<pid_t, pid_t> parent;
  for (const auto& p : running) parent[p.pid] = p.ppid;
  auto descends = [&](pid_t pid) {
    // The hop limit ends the walk even if the listed parents form a loop.
    for (int hops = 0; pid > 1 && hops < 64; hops++) {
      auto it = parent.find(pid);
      if (it == parent.end()) return false;
      if (it->second == self) return true;
      pid = it->second;
    }
    return false;
  };
  std::vector<process::Running> helpers;
  for (const auto& p : running) {
    if (p.pid == self || p.uid != uid) continue;
    // With an empty bundle path only descendants are picked.
    if ((!bundle.empty() && process::Inside(p.exe, bundle)) || descends(p.pid)) helpers.push_back(p);
  }
  for (const auto& p : process::Terminate(ctx, helpers, kHelperStopWait))
    stuck.push_back(fmt::format("{} (pid {}) did not stop", files::Base(p.exe), p.pid));
  if (stuck.empty()) return {};
  std::string text;
  for (const auto& s : stuck) text += (text.empty() ? "" : "; ") + s;
  return Error::New(text);
}

}  // namespace velmora::app
