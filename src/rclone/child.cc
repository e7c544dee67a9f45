// Helpers for the long-lived rclone children (NFS servers, the daemon).
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket.h"
#include "internal.h"

namespace velmora::rclone {

namespace {
constexpr auto kStopGrace = std::chrono::seconds(5);

std::mutex g_port_mu;
std::function<Result<int>()> g_port_picker;
std::optional<Duration> g_stop_grace;  // guarded by g_port_mu

Duration StopGrace() {
  std::lock_guard lk(g_port_mu);
  return g_stop_grace.value_or(kStopGrace);
}
}  // namespace

void SetStopGraceForTesting(std::optional<Duration> grace) {
  std::lock_guard lk(g_port_mu);
  g_stop_grace = grace;
}

void SetPortPickerForTesting(std::function<Result<int>()> picker) {
  std::lock_guard lk(g_port_mu);
  g_port_picker = std::move(picker);
}

Result<int> FreePort() {
  std::function<Result<int>()> picker;
  {
    std::lock_guard lk(g_port_mu);
    picker = g_port_picker;
  }
  return picker ? picker() : net::FreePort();
}

namespace {

// Reads a child's output pipe until its end, handing over each read. Stops
// also when the child has ended and nothing is left to read, so a process the
// child left behind holding the pipe cannot keep the reader waiting.
void PumpOutput(process::Child& child, int fd, const std::function<void(std::string_view)>& on_read) {
  std::string buf(4096, '\0');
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

}  // namespace

std::function<void(std::string_view)> LineReader(std::function<void(std::string)> line_out) {
  auto emit = [line_out = std::move(line_out)](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line_out(std::move(line));
  };
  return [emit, pending = std::string()](std::string_view chunk) mutable {
    if (chunk.empty()) {  // the end of the output
      if (!pending.empty()) emit(std::exchange(pending, {}));
      return;
    }
    pending.append(chunk);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      emit(pending.substr(0, nl));
  };
}

LongChild::~LongChild() {
  (void)Stop();
  if (reader_.joinable()) reader_.join();
}

Error LongChild::Start(const std::vector<std::string>& argv, process::StartOptions opts,
                       std::function<void(std::string_view)> on_read) {
  for (auto& [k, v] : ChildEnv()) opts.env.emplace(k, v);
  opts.stdio = process::Stdio::kStderr;
  auto child = process::Child::Start(argv, opts);
  if (!child) return child.error();
  cmd_ = std::move(*child);
  reader_ = std::thread([this, on_read = std::move(on_read)] {
    PumpOutput(*cmd_, cmd_->OutputFd(), on_read);
    on_read({});  // the end of the output
    // Polling, so that Stop can still signal the child meanwhile.
    std::optional<Error> result;
    while (!result) result = cmd_->WaitFor(std::chrono::seconds(1));
    done_.TrySend(*result);
  });
  return {};
}

std::optional<Error> LongChild::Exited() {
  auto result = done_.TryReceive();
  if (result) done_.TrySend(*result);
  return result;
}

std::optional<Error> LongChild::WaitExit(const Context& ctx, Duration d) {
  auto result = done_.ReceiveFor(ctx, d);
  if (result) done_.TrySend(*result);
  return result;
}

Error LongChild::Stop() {
  Error out;
  std::call_once(once_, [&] {
    if (!cmd_) return;
    std::optional<Error> result = done_.TryReceive();
    const bool asked = !result;
    if (asked) {
      (void)cmd_->Signal(kInterruptSignal);  // fails only when the process has already ended
      result = done_.ReceiveFor(Context::Background(), StopGrace());
      if (!result) {
        (void)cmd_->Signal(SIGKILL);
        while (!result) result = done_.ReceiveFor(Context::Background(), std::chrono::seconds(1));
      }
    }
    const std::string text = *result ? result->message() : "";
    if (text.find("signal") != std::string::npos) return;
    if (asked && text == "exit status " + std::to_string(kInterruptExitStatus)) return;
    out = *result;
  });
  return out;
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
