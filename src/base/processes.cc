/*
 * Reads processes from /proc and ends chosen ones. ListRunning and FindRunning go through Read,
 * which joins the stat, status, exe and cmdline entries of one pid into a Running. Terminate takes
 * such records as a snapshot and reads each pid again before it signals, since a process can end,
 * and its pid pass to another, in between.
 */
#include "base/processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace velmora::process {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// The state letter, parent and real user of /proc/PID; false when it is gone.
bool ReadStat(pid_t pid, char* state, pid_t* ppid, uid_t* uid) {
  auto stat = files::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // "PID (COMM) S PPID ...": COMM may hold blanks and parentheses.
  size_t close = stat->rfind(')');
  // Makes sure that the state at close + 2 exists and that the parent's digits can be read from
  // close + 4. In "7 (a) b) S 1" the last ')' is at 7, the state at 9 and the parent at 11.
  if (close == std::string::npos || close + 4 > stat->size()) return false;
  *state = (*stat)[close + 2];
  *ppid = static_cast<pid_t>(std::strtol(stat->c_str() + close + 4, nullptr, 10));
  auto status = files::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  for (std::string_view line : SplitLines(*status)) {
    if (HasPrefix(line, "Uid:")) {
      *uid = static_cast<uid_t>(std::strtoul(std::string(line.substr(4)).c_str(), nullptr, 10));
      return true;
    }
  }
  return false;
}

std::optional<Running> Read(pid_t pid) {
  Running r;
  r.pid = pid;
  char state = 0;
  // Zombies count as gone, so Terminate does not wait for an ended process that its parent has yet
  // to reap.
  if (!ReadStat(pid, &state, &r.ppid, &r.uid) || state == 'Z' || state == 'X') return std::nullopt;
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0) {
    r.exe.assign(buf, static_cast<size_t>(n));
    // The kernel adds this suffix once the file is unlinked. A file whose real name ends that way
    // is still found by access and keeps its full name.
    if (HasSuffix(r.exe, kDeleted) && ::access(r.exe.c_str(), F_OK) != 0) {
      r.exe.resize(r.exe.size() - kDeleted.size());
      r.exe_deleted = true;
    }
  }
  if (auto cmdline = files::ReadFileAtMost("/proc/" + std::to_string(pid) + "/cmdline", 64 * 1024)) {
    size_t start = 0;
    for (size_t i = 0; i < cmdline->size(); i++)
      if ((*cmdline)[i] == '\0') {
        r.args.push_back(cmdline->substr(start, i - start));
        start = i + 1;
      }
  }
  return r;
}

// Guards against a reused pid that now runs another executable or belongs to another user.
// exe_deleted is not compared, so a process still matches after its file is deleted.
bool Same(const Running& a, const std::optional<Running>& b) { return b && b->exe == a.exe && b->uid == a.uid; }

}  // namespace

std::vector<Running> ListRunning() {
  std::vector<Running> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto r = Read(static_cast<pid_t>(pid))) out.push_back(std::move(*r));
  }
  ::closedir(d);
  return out;
}

std::optional<Running> FindRunning(pid_t pid) { return pid > 0 ? Read(pid) : std::nullopt; }

bool Inside(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || !HasPrefix(path, dir)) return false;
  // The prefix must end at a path boundary: /a/b is inside /a, /ab is not. "/" already ends in its
  // slash, hence its own case.
  return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

std::vector<Running> Terminate(const Context& ctx, const std::vector<Running>& procs, Duration grace) {
  auto left = [&] {
    std::vector<Running> out;
    for (const Running& p : procs)
      if (Same(p, Read(p.pid))) out.push_back(p);
    return out;
  };
  auto signal_all = [&](int sig) {
    for (const Running& p : left()) (void)::kill(p.pid, sig);
  };
  auto wait = [&](Duration limit) {
    auto [wctx, cancel] = WithTimeout(ctx, limit);
    while (!left().empty() && !wctx.Done()) wctx.WaitFor(std::chrono::milliseconds(20));
    cancel();
  };
  signal_all(SIGTERM);
  wait(grace);
  // Reached early when ctx ends during the grace time; what is left is then killed without waiting
  // out the rest.
  if (!left().empty()) {
    signal_all(SIGKILL);
    wait(std::chrono::seconds(2));
  }
  return left();
}

}  // namespace velmora::process
