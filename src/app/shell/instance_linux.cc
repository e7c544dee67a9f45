// One running app per user on Linux: the running app holds an exclusive lock
// on "app.lock" for its life and listens on "app.sock" beside it; a later
// start that cannot take the lock connects and hands over its `-show` text.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "app/shell/instance.h"
#include "base/files.h"
#include "net/socket.h"

namespace velmora::app {

namespace {

using namespace std::chrono_literals;

constexpr Duration kRetry = 100ms;      // between attempts while the running app starts
constexpr Duration kPeerLimit = 2s;     // for one later start to send its text

// Waits until `fd` is readable or `ctx` ends / `limit` passes; true when readable.
bool WaitReadable(int fd, const Context& ctx, Duration limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || ctx.Done()) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[0].revents) return true;
  }
}

// Reads up to a line end (not kept), at most `max` bytes, within the limit.
Result<std::string> ReadLine(int fd, const Context& ctx, Duration limit, size_t max) {
  std::string line;
  auto until = Clock::now() + limit;
  while (line.size() <= max) {
    if (!WaitReadable(fd, ctx, until - Clock::now())) return Error::New("no answer in time");
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno);
    if (n == 0) return ErrEOF;
    line.append(buf, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return Error::New("line too long");
}

class LinuxInstanceImpl : public Instance {
 public:
  explicit LinuxInstanceImpl(std::string dir)
      : lock_path_(files::JoinPath(dir, "app.lock")), sock_path_(files::JoinPath(dir, "app.sock")) {}

  Result<bool> Claim(const Context& ctx, std::string_view show) override {
    net::Fd lock(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.Valid()) return files::PathError("open", lock_path_, errno);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // A socket left by an app that ended without cleaning up is ours to replace.
      ::unlink(sock_path_.c_str());
      Result<net::Fd> l = net::ListenUnix(sock_path_);
      if (!l.ok()) return l.error();
      lock_ = std::move(lock);
      listener_ = std::move(*l);
      return true;
    }
    if (errno != EWOULDBLOCK) return files::PathError("lock", lock_path_, errno);
    std::string text(show.substr(0, kMaxShowText));
    std::replace(text.begin(), text.end(), '\n', ' ');
    text += '\n';
    Error last;
    // The running app may not listen yet: it takes the lock first.
    while (!ctx.Done()) {
      Result<net::Fd> c = net::DialUnix(sock_path_);
      if (c.ok()) {
        if (Error e = net::WriteAll(c->get(), text.data(), text.size()))
          return Errorf("hand over to the running app: {}", e);
        Result<std::string> reply = ReadLine(c->get(), ctx, kPeerLimit, 16);
        if (!reply.ok()) return Errorf("hand over to the running app: {}", reply.error());
        if (*reply != "ok") return Errorf("hand over to the running app: unexpected answer {}", *reply);
        return false;
      }
      last = c.error();
      (void)SleepFor(ctx, kRetry);
    }
    return Errorf("the app is already running but does not answer: {}", last ? last : ctx.Err());
  }

  void Serve(const Context& ctx, std::function<void(std::string show)> on_show) override {
    if (!listener_.Valid()) return;
    while (WaitReadable(listener_.get(), ctx, std::chrono::hours(24 * 365))) {
      net::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.Valid()) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      Result<std::string> line = ReadLine(c.get(), ctx, kPeerLimit, kMaxShowText + 1);
      if (!line.ok()) continue;
      on_show(line->substr(0, kMaxShowText));
      (void)net::WriteAll(c.get(), "ok\n", 3);
    }
  }

  ~LinuxInstanceImpl() override {
    if (listener_.Valid()) ::unlink(sock_path_.c_str());
  }

 private:
  const std::string lock_path_, sock_path_;
  net::Fd lock_;      // held with an exclusive lock while this process is the running app
  net::Fd listener_;
};

}  // namespace

Result<std::string> RuntimeDir() {
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') {
    dir = files::JoinPath(xdg, "velmora");
  } else {
    // Never a folder under /tmp: another user could make it first. The state
    // folder lies in the user's home, where nobody else makes folders.
    Result<std::string> state = files::UserStateDir();
    if (!state.ok()) return state.error();
    std::string parent = files::JoinPath(*state, "velmora");
    if (Error e = files::MkdirAll(parent, 0700)) return e;
    dir = files::JoinPath(parent, "run");
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return files::PathError("mkdir", dir, errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return files::PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return Errorf("{}: not a private folder of this user", dir);
  return dir;
}

std::shared_ptr<Instance> LinuxInstance(std::string dir) { return std::make_shared<LinuxInstanceImpl>(std::move(dir)); }

}  // namespace velmora::app
