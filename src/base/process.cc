/*
 * Starts programs with posix_spawn and follows them to their end. Spawn does the shared work: it
 * finds the executable, opens the pipes asked for, sets up the child's descriptors and signals,
 * and returns the pid with our pipe ends. Run reads those pipes while it watches the context, then
 * reaps; StartDetached leaves the reaping to a background thread. Child reaps through Reap, which
 * stores the wait status under mu_ for the other methods. A pid is ours to signal only until it is
 * reaped, so Child tries Reap before it sends anything.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace velmora::process {

namespace {

// Closes whichever ends it still holds, which covers Spawn's early returns. An end that is closed
// or handed to the caller must be set to -1, or the destructor would close that number again.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() { Close(); }
  void Close() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
  Error Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, std::string("pipe: ") + std::strerror(errno));
    r = fds[0];
    w = fds[1];
    return {};
  }
};

// Copies the inherited entries whose key is not in changes, then adds the changes that have a
// value, so a key mapped to nullopt is left out. With A=1 inherited and A set to 2, the child gets
// A=2 alone.
std::vector<std::string> BuildEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    std::string key(kv.substr(0, kv.find('=')));
    if (changes.count(key)) continue;
    env.emplace_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : "signal " + std::to_string(sig);
  // Lowers the first letter of the system's text: "Terminated" becomes "terminated".
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

bool IsExecutable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;  // read end of standard output (or of both combined), or -1
  int err_fd = -1;  // read end of standard error kept apart, or -1
  int in_fd = -1;   // write end of stdin, or -1
};

// Where the child's standard output and error go.
enum class Out { kInherit, kNull, kCombined, kSplit, kStderrOnly };

Result<Spawned> Spawn(const std::vector<std::string>& argv, const Options& opts, Out mode, bool want_stdin) {
  if (argv.empty()) return Error::New("exec: no command");
  auto path = LookPath(argv[0]);
  if (!path) return path.error();

  Pipe out, err, in;
  if (mode == Out::kCombined || mode == Out::kSplit || mode == Out::kStderrOnly) {
    if (auto e = out.Open()) return e;
  }
  if (mode == Out::kSplit) {
    if (auto e = err.Open()) return e;
  }
  if (want_stdin) {
    if (auto e = in.Open()) return e;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are passed on through exec. Without these flags the child would
  // start with this thread's mask, and with SIGPIPE ignored once FeedStdin has run.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  // The pipe ends are close-on-exec, but dup2 in the child makes copies at 0, 1 and 2 without that
  // flag, so just the copies stay open in the new program.
  if (want_stdin) posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  switch (mode) {
    case Out::kInherit:
      break;
    case Out::kNull:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Out::kCombined:
      posix_spawn_file_actions_adddup2(&fa, out.w, 1);
      posix_spawn_file_actions_adddup2(&fa, out.w, 2);
      break;
    case Out::kSplit:
      posix_spawn_file_actions_adddup2(&fa, out.w, 1);
      posix_spawn_file_actions_adddup2(&fa, err.w, 2);
      break;
    case Out::kStderrOnly:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, out.w, 2);
      break;
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(opts.env);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (rc != 0) {
    return Error::FromErrno(rc, fmt::format("fork/exec {}: {}", *path, std::strerror(rc)));
  }
  Spawned s;
  s.pid = pid;
  // Our copy of the write end must go: while it is open, reading out.r never reaches end of file,
  // even after the child has exited.
  if (out.r >= 0) {
    ::close(out.w);
    out.w = -1;
    s.out_fd = std::exchange(out.r, -1);
  }
  if (err.r >= 0) {
    ::close(err.w);
    err.w = -1;
    s.err_fd = std::exchange(err.r, -1);
  }
  if (want_stdin) {
    ::close(in.r);
    in.r = -1;
    s.in_fd = in.w;
    in.w = -1;
  }
  return s;
}

// Feeds a child's standard input from a helper thread, so a chatty child cannot
// deadlock us, then closes it. A child that stops reading ends the feed (EPIPE).
void FeedStdin(int in, std::string data) {
  // Without this, writing to a child that has closed its input would raise SIGPIPE and end this
  // process. It is done once and holds for the whole process.
  static const bool kSigpipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)kSigpipeIgnored;
  std::thread([in, data = std::move(data)] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(in);
  }).detach();
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return Error::FromErrno(ENOENT, fmt::format("exec: {}: no such executable file", Quote(name)));
  }
  const char* path = std::getenv("PATH");
  return LookPathIn(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

Result<std::string> LookPathIn(const std::string& name, std::string_view dirs) {
  // An empty entry, whether leading, doubled or trailing, is looked up as ".": "/bin:" tries
  // /bin/name, then ./name. The last entry has no colon after it, which ends the loop once it has
  // been checked.
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // GCC 12 at -O3 warns wrongly of overlapping copies (-Wrestrict) inside the
    // inlined std::string code of this line (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    if (dir.empty()) dir = ".";
#pragma GCC diagnostic pop
    std::string candidate = dir + "/" + name;
    if (IsExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error::FromErrno(ENOENT, fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

Result<std::string> Executable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return files::PathError("readlink", "/proc/self/exe", errno);
  // readlink cuts a long path without an error, so a full buffer is treated as a path that may be
  // incomplete.
  if (static_cast<size_t>(n) >= buf.size()) return files::PathError("readlink", "/proc/self/exe", ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string BundlePathOf(std::string_view executable) {
  std::string dir = files::Dir(executable);
  while (dir != "/" && dir != "." && !dir.empty()) {
    if (HasSuffix(dir, ".app")) return dir;
    dir = files::Dir(dir);
  }
  return {};
}

Result<std::string> LookPathBeside(const std::string& name) {
  if (name.find('/') == std::string::npos) {
    if (auto self = Executable()) {
      std::string candidate = files::JoinPath(files::Dir(*self), name);
      if (IsExecutable(candidate)) return candidate;
    }
  }
  return LookPath(name);
}

std::string ExitText(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal: " + SignalName(WTERMSIG(st));
  return "exit status unknown";
}

Error Run(const Context& ctx, const std::vector<std::string>& argv, Output* out, const Options& opts) {
  Output local;
  Output& o = out ? *out : local;
  // Cleared before the first return, so a caller who reuses an Output does not see an earlier
  // run's values when this one fails to start.
  o = Output{};
  if (auto e = ctx.Err()) return e;
  const bool split = opts.split_stderr || opts.on_stderr_line;
  auto sp = Spawn(argv, opts, split ? Out::kSplit : Out::kCombined, !opts.stdin_data.empty());
  if (!sp) return sp.error();
  const pid_t pid = sp->pid;
  if (sp->in_fd >= 0) FeedStdin(sp->in_fd, opts.stdin_data);
  // Standard error kept apart is also handed out line by line.
  size_t err_done = 0;  // bytes of o.err already passed to on_stderr_line
  // Works on all of o.err, not on single reads, so a line split over two reads comes out whole.
  // After "a", a line end and "b" it passes "a" and err_done is 2; "b" waits for its line end or
  // for at_end.
  auto pass_lines = [&](bool at_end) {
    if (!opts.on_stderr_line) return;
    size_t nl;
    while ((nl = o.err.find('\n', err_done)) != std::string::npos) {
      std::string_view line(o.err.data() + err_done, nl - err_done);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      opts.on_stderr_line(line);
      err_done = nl + 1;
    }
    if (at_end && err_done < o.err.size()) {
      opts.on_stderr_line(std::string_view(o.err).substr(err_done));
      err_done = o.err.size();
    }
  };
  int fds[2] = {sp->out_fd, sp->err_fd};
  std::string* sinks[2] = {&o.output, &o.err};
  bool killed = false;
  auto kill_at = Clock::time_point::max();
  char buf[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll skips negative descriptors, so a closed or unused stream needs no case of its own.
    struct pollfd pfds[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    // Once killed, the context's descriptor is left out, so the kill is sent and the 500 ms limit
    // set just once.
    nfds_t nfds = (!killed && pfds[2].fd >= 0) ? 3 : 2;
    int timeout = -1;
    if (killed) {
      // After the kill, read what is left for a short while only: a grandchild may hold the pipe.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    }
    int rc = ::poll(pfds, nfds, timeout);
    if (rc < 0 && errno == EINTR) continue;
    // A timeout can come only after the kill; until then the timeout is -1 and poll waits without
    // limit.
    if (rc == 0) break;
    if (nfds == 3 && (pfds[2].revents & POLLIN)) {
      ::kill(pid, SIGKILL);
      killed = true;
      kill_at = Clock::now() + std::chrono::milliseconds(500);
    }
    for (int i = 0; i < 2; i++) {
      // A hang-up is read too: data may still be in the pipe, and it takes a read of 0 bytes to
      // show the end.
      if (fds[i] < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
      if (i == 1) pass_lines(false);
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  pass_lines(true);
  // A child may close its output and go on running: the context still ends it.
  int st = 0;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    // WNOHANG lets the loop keep watching the context: it waits on it for 1, 2, 4 and so on up to
    // 64 ms between checks. After the kill there is nothing more to watch for, so waitpid may
    // block.
    pid_t r = ::waitpid(pid, &st, killed ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) break;
    if (ctx.WaitFor(step)) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
  if (WIFEXITED(st)) o.exit_code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  return Error::New(ExitText(st));
}

Result<pid_t> StartDetached(const std::vector<std::string>& argv, const Options& opts) {
  Options o = opts;
  o.new_session = true;
  auto sp = Spawn(argv, o, Out::kNull, false);
  if (!sp) return sp.error();
  pid_t pid = sp->pid;
  // Without this wait the ended child would stay a zombie for as long as this program runs.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv, const StartOptions& opts) {
  Out mode = Out::kInherit;
  switch (opts.stdio) {
    case Stdio::kInherit: mode = Out::kInherit; break;
    case Stdio::kNull: mode = Out::kNull; break;
    case Stdio::kPipe: mode = Out::kCombined; break;
    case Stdio::kStderr: mode = Out::kStderrOnly; break;
  }
  auto sp = Spawn(argv, opts, mode, !opts.stdin_data.empty());
  if (!sp) return sp.error();
  if (sp->in_fd >= 0) FeedStdin(sp->in_fd, opts.stdin_data);
  std::unique_ptr<Child> c(new Child());
  c->pid_ = sp->pid;
  c->out_fd_ = sp->out_fd;
  return c;
}

Child::~Child() {
  // Tried before the kill, because the pid of a child already reaped may belong to another process
  // by now.
  if (!Reap(false)) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool Child::Reap(bool block) {
  if (block) {
    // Wait for the end without reaping and without the lock, so that Signal
    // and Alive from other threads go on meanwhile; reaped below.
    siginfo_t info{};
    // WNOWAIT leaves the ended child a zombie, which keeps its pid taken until waitpid below
    // collects it under mu_. If another thread collects it first, waitid stops with ECHILD and the
    // stored status is used.
    while (!Status() && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lk(mu_);
  // status_ is set once and not changed after that; from then on the pid must not be waited for
  // again.
  if (status_) return true;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid_) {
      status_ = st;
      return true;
    }
    if (r < 0) {  // not our child any more: treat as gone
      status_ = 0;
      return true;
    }
    return false;
  }
}

Error Child::Signal(int sig) {
  // An ended child that is not yet reaped still accepts signals without an error, so reaping first
  // is what tells the caller that it has finished.
  if (Reap(false)) return Error::New("os: process already finished");
  if (::kill(pid_, sig) != 0) return Error::FromErrno(errno);
  return {};
}

bool Child::Alive() { return !Reap(false); }

Error Child::Wait() {
  Reap(true);
  // Reap(true) comes back with status_ set, so the optional holds a value here.
  int st = *Status();
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  return Error::New(ExitText(st));
}

std::optional<Error> Child::WaitFor(Duration d) {
  auto end = Clock::now() + d;
  auto step = std::chrono::milliseconds(1);
  // Sleeps 1, 2, 4, 8, 16 and then 32 ms between checks, so it can return about one sleep after
  // the deadline. With d at zero it checks once and does not sleep.
  while (!Reap(false)) {
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(step);
    if (step < std::chrono::milliseconds(20)) step *= 2;
  }
  return Wait();
}

std::optional<int> Child::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

}  // namespace velmora::process
