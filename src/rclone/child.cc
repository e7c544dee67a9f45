// Helpers for the long-lived rclone children (NFS servers, the daemon).
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket.h"
#include "rclone/internal.h"

namespace velmora::rclone {

namespace {
std::mutex g_port_mu;
std::function<Result<int>()> g_port_picker;
}  // namespace

void setPortPickerForTesting(std::function<Result<int>()> picker) {
  std::lock_guard lk(g_port_mu);
  g_port_picker = std::move(picker);
}

Result<int> freePort() {
  std::function<Result<int>()> picker;
  {
    std::lock_guard lk(g_port_mu);
    picker = g_port_picker;
  }
  return picker ? picker() : net::FreePort();
}

void ExitBox::Put(Error result) {
  {
    std::lock_guard lk(mu_);
    v_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Error> ExitBox::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(v_, std::nullopt);
}

std::optional<Error> ExitBox::TakeFor(Duration d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return v_.has_value(); });
  return std::exchange(v_, std::nullopt);
}

void pumpOutput(process::Child& child, int fd, size_t buf_size, const std::function<void(std::string_view)>& on_read) {
  std::string buf(buf_size, '\0');
  bool ended = false;  // the child has ended: read what is left, then stop
  for (;;) {
    struct pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, ended ? 0 : 200);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (rc == 0) {
      if (ended) return;
      ended = !child.Alive();
      continue;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    on_read(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

Error waitExit(process::Child& child) {
  for (;;) {
    if (auto r = child.WaitFor(std::chrono::seconds(1))) return *r;
  }
}

void Tail::Add(std::string line) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
  if (lines_.size() > n_) lines_.erase(lines_.begin());
}

std::string Tail::Joined() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); i++) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

}  // namespace velmora::rclone

namespace velmora::rclone {

Error stopChild(process::Child& cmd, ExitBox& done) {
  std::optional<Error> result = done.TryTake();
  const bool asked = !result;
  if (asked) {
    (void)cmd.Signal(interruptSignal);  // fails only when the process has already ended
    result = done.TakeFor(std::chrono::seconds(5));
    if (!result) {
      (void)cmd.Signal(SIGKILL);
      while (!result) result = done.TakeFor(std::chrono::seconds(1));
    }
  }
  const std::string text = *result ? result->message() : "";
  if (text.find("signal") != std::string::npos) return {};
  if (asked && text == "exit status " + std::to_string(interruptExitStatus)) return {};
  return *result;
}

}  // namespace velmora::rclone
