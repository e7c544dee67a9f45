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
bool g_active = false;  // guarded by g_mu
// The pipe the handler writes to. It is made once and never closed, so a
// handler running while a watch stops can never write into a reused descriptor.
int g_read_fd = -1, g_write_fd = -1;  // guarded by g_mu (set once)
std::atomic<bool> g_forward{false};   // whether the handler passes signals on

void OnSignal(int sig) {
  int saved = errno;
  if (g_forward.load()) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_write_fd, &b, 1);  // a full pipe already holds a wake-up
  }
  errno = saved;
}

struct Watch {
  std::vector<std::pair<int, struct sigaction>> old;
  int read_fd = -1, stop_fd = -1;
  std::thread th;
  CancelFunc cancel;
  std::function<void()> later;  // every signal after the first
  bool seen = false;            // only touched by the watcher thread
  std::once_flag once;
  bool stopped_by_self = false;  // only touched by the watcher thread

  void Loop() {
    for (;;) {
      pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) {
        if (stopped_by_self) ::close(stop_fd);
        return;
      }
      if (fds[0].revents) {
        unsigned char buf[64];
        ssize_t n, count = 0;
        while ((n = ::read(read_fd, buf, sizeof buf)) > 0) count += n;
        cancel();
        if (later && (seen || count > 1)) later();
        seen = seen || count > 0;
      }
    }
  }

  void Stop() {
    std::call_once(once, [this] {
      for (auto& [sig, sa] : old) ::sigaction(sig, &sa, nullptr);
      g_forward.store(false);
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      // Stopping from the watcher itself (its cancel reached the stop
      // function) must not join its own thread.
      if (th.get_id() == std::this_thread::get_id()) {
        th.detach();
        stopped_by_self = true;  // Loop closes stop_fd when it returns
      } else {
        th.join();
        ::close(stop_fd);
      }
      unsigned char buf[64];
      while (::read(read_fd, buf, sizeof buf) > 0) {  // signals of this watch stay with it
      }
      cancel();
      std::lock_guard l(g_mu);
      g_active = false;
    });
  }
};

}  // namespace

Result<std::pair<Context, CancelFunc>> NotifyContext(const Context& parent, std::initializer_list<int> signals) {
  return NotifyContext(parent, signals, nullptr);
}

Result<std::pair<Context, CancelFunc>> NotifyContext(const Context& parent, std::initializer_list<int> signals,
                                                     std::function<void()> later) {
  std::lock_guard l(g_mu);
  if (g_active) return Error::New("signal: a context for signals is already in use");
  if (g_read_fd < 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno(errno, "signal: pipe");
    g_read_fd = p[0];
    g_write_fd = p[1];
  }
  auto w = std::make_shared<Watch>();
  w->read_fd = g_read_fd;
  w->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (w->stop_fd < 0) return Error::FromErrno(errno, "signal: eventfd");
  auto [ctx, cancel] = WithCancel(parent);
  w->cancel = cancel;
  w->later = std::move(later);
  g_forward.store(true);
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
