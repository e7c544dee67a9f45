// Other running processes as /proc shows them: finding a program's
// processes and stopping them with a bounded wait.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace velmora::process {

struct Running {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;
  // The program's path; empty when it cannot be read (another user's
  // process). A program whose file was deleted or replaced keeps the path it
  // had, without the kernel's " (deleted)" mark.
  std::string exe;
  bool exe_deleted = false;
  std::vector<std::string> args;  // its command line; empty when it cannot be read
};

// Every process that still runs (zombies are left out).
std::vector<Running> ListRunning();
// One process, when it still runs.
std::optional<Running> FindRunning(pid_t pid);
// Whether `path` lies inside `dir` (or is `dir`), compared by path.
bool Inside(std::string_view path, std::string_view dir);

// Sends SIGTERM to each, waits up to `grace` for them to end, then SIGKILL to
// those left and waits up to 2 s more (never past the context's end). Gives
// those still running at the end. A process is only signalled while it runs
// the program it ran when listed (a reused id is left alone).
std::vector<Running> Terminate(const Context& ctx, const std::vector<Running>& procs, Duration grace);

}  // namespace velmora::process
