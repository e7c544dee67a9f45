// Signals turned into a context's end: the handler writes the signal to a
// pipe, and a watcher thread cancels the context.
#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

namespace {

std::mutex g_mu;
bool g_active = false;                // guarded by g_mu
std::atomic<int> g_write_fd{-1};      // the pipe the handler writes to

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);  // a full pipe already holds a wake-up
  }
  errno = saved;
}

struct Watch {
  std::vector<std::pair<int, struct sigaction>> old;
  int read_fd = -1, write_fd = -1, stop_fd = -1;
  std::thread th;
  CancelFunc cancel;
  std::once_flag once;

  void Loop() {
    for (;;) {
      pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents) {
        unsigned char buf[64];
        while (::read(read_fd, buf, sizeof buf) > 0) {
        }
        cancel();
      }
    }
  }

  void Stop() {
    std::call_once(once, [this] {
      for (auto& [sig, sa] : old) ::sigaction(sig, &sa, nullptr);
      g_write_fd.store(-1);
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      th.join();
      ::close(read_fd);
      ::close(write_fd);
      ::close(stop_fd);
      cancel();
      std::lock_guard l(g_mu);
      g_active = false;
    });
  }
};

}  // namespace

Result<std::pair<Context, CancelFunc>> NotifyContext(const Context& parent, std::initializer_list<int> signals) {
  std::lock_guard l(g_mu);
  if (g_active) return Error::New("signal: a context for signals is already in use");
  auto w = std::make_shared<Watch>();
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno(errno, "signal: pipe");
  w->read_fd = p[0];
  w->write_fd = p[1];
  w->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (w->stop_fd < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return Error::FromErrno(e, "signal: eventfd");
  }
  auto [ctx, cancel] = WithCancel(parent);
  w->cancel = cancel;
  g_write_fd.store(w->write_fd);
  for (int sig : signals) {
    struct sigaction sa{}, old{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, &old) == 0) w->old.emplace_back(sig, old);
  }
  w->th = std::thread([w = w.get()] { w->Loop(); });
  g_active = true;
  return std::make_pair(ctx, CancelFunc([w] {
                          // Stop takes g_mu itself.
                          w->Stop();
                        }));
}

}  // namespace velmora
