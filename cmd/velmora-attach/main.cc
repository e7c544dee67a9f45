// velmora-attach: mounts an NFS version 3 export at a folder through FUSE,
// for machines whose kernel has no NFS client.
//
//   velmora-attach [-ro] [-port N] [-mountport N] [-timeout D] [-owner PID] HOST:/EXPORT FOLDER
//
// It connects, mounts, and only then detaches into the background, so a
// failure is reported on standard error with exit status 1 while the caller
// still waits. The background process serves the folder until it is
// unmounted (fusermount3 -u FOLDER; forced: fusermount3 -uz FOLDER), or,
// with -owner, until that process ends: then it detaches the folder lazily
// and exits, so no orphan answers for a server that is gone.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attach_args.h"
#include "base/files.h"
#include "base/error.h"
#include "base/log.h"
#include "fuse_bridge.h"
#include "owner_watch.h"

namespace velmora::attach {
namespace {

constexpr int kMaxFuseThreads = 16;
// The kernel's read-ahead of the mount (its default is 128 KiB): with 16 MiB
// a reader has many 1 MiB FUSE reads in flight, and a first `cat` runs about
// as fast as the server sends; our own window then only adds hand-overs.
constexpr unsigned kReadAheadKB = 16 * 1024;

// Each READ's reply (1 MiB) arrives in a buffer the client allocates in the
// thread that reads it, up to 16 FUSE threads. With an arena per thread every
// thread faults in buffers of its own; with one arena, and 1 MiB buffers kept
// on the heap rather than mapped afresh each time, a buffer one thread freed
// is the next one's. The program then holds about what its connections carry
// at once (its RSS after a first 256 MiB cat: 25 MB before, 12-16 MB with),
// and a first read after mounting does not wait on pages being faulted in.
void TuneMalloc() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

// The program's answer to its caller when it cannot serve: one line on
// standard error (what happens while serving goes to the log).
void Report(std::string_view text) {
  fmt::print(stderr, "velmora-attach: {}\n", text);
  std::fflush(stderr);
}

// Where the serving process reports the outcome of the mount: the pipe to the
// waiting parent, or standard error in the foreground.
class Notifier {
 public:
  explicit Notifier(int fd) : fd_(fd) {}

  void Fail(const std::string& text) {
    if (fd_ < 0) return Report(text);
    Send(text);
  }

  // Detaches from the caller's output and reports success; false when the
  // caller is gone (then nobody knows of the mount and it must not stay).
  bool Ready() {
    if (fd_ < 0) return true;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(null);
    }
    return Send("ok");
  }

 private:
  bool Send(const std::string& text) {
    bool ok = ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd_);
    fd_ = -1;
    return ok;
  }

  int fd_;
};

Cred OwnCred() {
  Cred c{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid()), {}};
  gid_t groups[64];
  int n = ::getgroups(64, groups);
  for (int i = 0; i < n; i++) {
    if (groups[i] != c.gid) c.groups.push_back(groups[i]);
  }
  return c;
}

// The FUSE session of a mounted folder; unmounted and destroyed with it.
class Session {
 public:
  static Result<std::unique_ptr<Session>> Mount(const Args& args, Bridge& bridge) {
    auto se = fuse::NewSession("velmora-attach", FuseOptions(args), Bridge::Ops(), &bridge);
    if (!se) return se.error();
    std::unique_ptr<Session> s(new Session(*se));
    if (fuse_set_signal_handlers(*se) != 0) return Error::New("fuse: cannot set signal handlers");
    s->handlers_ = true;
    if (Error e = fuse::Mount(*se, args.mountpoint)) return e;
    s->mounted_ = true;
    return s;
  }
  ~Session() {
    if (mounted_) fuse_session_unmount(se_);
    if (handlers_) fuse_remove_signal_handlers(se_);
    fuse_session_destroy(se_);
  }

  fuse_session* get() const { return se_; }

  // Serves requests until the folder is unmounted or the session is ended.
  bool Loop() { return fuse::Loop(se_, kMaxFuseThreads); }

 private:
  explicit Session(fuse_session* se) : se_(se) {}
  fuse_session* se_;
  bool handlers_ = false, mounted_ = false;
};

// Mounts and serves until unmounted; the exit status.
int Serve(const Args& args, Notifier& notify, const log::Logger& log) {
  ClientConfig cfg;
  cfg.host = args.host;
  cfg.nfs_port = args.port;
  cfg.mount_port = args.mount_port;
  cfg.export_path = args.export_path;
  cfg.timeout = args.timeout;
  cfg.connections = args.connections;
  cfg.logger = log;
  Client client(cfg);
  const Cred cred = OwnCred();
  if (Error e = client.Mount(cred)) {
    notify.Fail(fmt::format("{}: {}", args.source, e.message()));
    return 1;
  }
  // Told to the server whatever happens below.
  struct Unmount {
    Client& client;
    const Cred& cred;
    ~Unmount() { client.Unmount(cred); }
  } unmount{client, cred};

  BridgeOptions opts;
  opts.read_only = args.read_only;
  opts.logger = log;
  if (auto state = files::UserStateDir()) opts.hidden_record = *state + "/velmora/attach-hidden-files";
  Bridge bridge(client, opts);
  if (!args.read_only) bridge.CleanRoot(cred);

  auto session = Session::Mount(args, bridge);
  if (!session) {
    notify.Fail(session.error().message());
    return 1;
  }
  std::unique_ptr<OwnerWatch> watch;
  if (args.owner > 0) {
    auto w = OwnerWatch::Start(args.owner, args.mountpoint, (*session)->get(), log);
    if (!w) {
      notify.Fail(w.error().message());
      return 1;
    }
    watch = std::move(*w);
  }
  if (!notify.Ready()) return 1;
  log.Info("serving", {{"source", args.source}, {"dir", args.mountpoint}});
  // The kernel then asks for a reader's pages in large requests, well ahead of
  // it. Set once the mount is answering: the kernel sets its own value when
  // the session starts.
  std::thread read_ahead([&] {
    struct stat st{};
    if (::stat(args.mountpoint.c_str(), &st) != 0) return;
    if (Error e = SetReadAhead(args.mountpoint, kReadAheadKB)) {
      log.Debug("kernel read-ahead left as it is", {{"err", e}});
    } else {
      bridge.KernelReadsAhead();
    }
  });
  bool ok = (*session)->Loop();
  read_ahead.join();
  watch.reset();
  return ok ? 0 : 1;
}

int Main(int argc, char** argv) {
  const log::Logger log(std::make_shared<log::FdWriter>(STDERR_FILENO), log::Level::kInfo);
  auto args = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) {
    if (!Is(args.error(), flags::ErrHelp)) Report(args.error().message());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  TuneMalloc();
  if (args->foreground) {
    Notifier notify(-1);
    return Serve(*args, notify, log);
  }

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    Report(fmt::format("pipe: {}", std::strerror(errno)));
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    Report(fmt::format("fork: {}", std::strerror(errno)));
    return 1;
  }
  if (pid == 0) {
    ::close(p[0]);
    ::setsid();  // out of the caller's process group: its Ctrl-C is not ours
    if (::chdir("/") != 0) {
    }
    Notifier notify(p[1]);
    std::exit(Serve(*args, notify, log));
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (text == "ok") {
    // The owner watches the serving process by its id.
    if (args->owner > 0) fmt::print(stdout, "pid {}\n", pid);
    return 0;
  }
  if (text.empty()) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    text = "the serving process ended before the mount was ready";
  }
  Report(text);
  return 1;
}

}  // namespace
}  // namespace velmora::attach

int main(int argc, char** argv) { return velmora::attach::Main(argc, argv); }
