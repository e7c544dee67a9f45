// The server: accepting connections (whose owner may be served, room in the
// table), the sweeper and watch threads beside the accept loop, and the
// public calls.
#include "nfs/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "net/socket.h"
#include "server_internal.h"

namespace velmora::nfs {

const Error ErrServerClosed = Error::New("nfs: server closed");

namespace {

// The send buffer asked for, so a whole 1 MiB reply leaves in one go.
constexpr int kSendBuffer = 4 << 20;

// Whether the kernel grants kSendBuffer (it caps SO_SNDBUF at twice
// net.core.wmem_max). A fixed size also ends the kernel's own growing of the
// buffer (up to tcp_wmem's maximum, 4 MiB by default), so under a smaller cap
// the size is left to the kernel.
bool SendBufferGranted() {
  static const bool kGranted = [] {
    auto text = files::ReadFile("/proc/sys/net/core/wmem_max");
    if (!text) return false;
    std::string_view digits = TrimSpace(*text);
    int64_t max = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), max);
    return ec == std::errc() && max * 2 >= kSendBuffer;
  }();
  return kGranted;
}

timeval TimevalOf(std::chrono::milliseconds d) {
  auto ms = std::max<int64_t>(d.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    char host[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return net::JoinHostPort(host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    char host[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return net::JoinHostPort(host, ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace

std::optional<uint32_t> Server::Impl::Allowed(int fd) {
  auto owner = opts.peer_owner ? opts.peer_owner(fd) : Result<uint32_t>(opts.owner);
  if (owner && (*owner == opts.owner || *owner == 0)) return *owner;
  // Logged once per user (and once for owners that cannot be told), never
  // with anything the caller could have asked for.
  constexpr size_t kMaxRemembered = 1024;
  std::lock_guard lock(refused_mu);
  if (!owner) {
    if (refused_unknown) return std::nullopt;
    refused_unknown = true;
    log::Logger::Default().Warn("nfs: refused a connection whose owner is unknown", {{"err", owner.error()}});
    return std::nullopt;
  }
  if (refused.size() >= kMaxRemembered || !refused.insert(*owner).second) return std::nullopt;
  log::Logger::Default().Warn("nfs: refused a connection of another user", {{"uid", *owner}});
  return std::nullopt;
}

bool Server::Impl::MakeRoom() {
  auto now = IdleNow();
  int live = 0;
  std::shared_ptr<Conn> idlest;
  Clock::time_point oldest{};
  for (auto& c : conns) {
    std::lock_guard cl(c->mu);
    if (c->closing) continue;  // on its way out: holds no place
    ++live;
    bool idle = c->inflight == 0 && c->queue.empty() && now - c->idle_since >= opts.idle_limit;
    if (idle && (!idlest || c->idle_since < oldest)) {
      idlest = c;
      oldest = c->idle_since;
    }
  }
  if (live < opts.max_connections) return true;
  if (!idlest) return false;
  std::lock_guard cl(idlest->mu);
  if (idlest->closing || idlest->inflight > 0) return false;  // it went on meanwhile
  log::Logger::Default().Debug("nfs: closing an idle connection to make room",
                               {{"peer", idlest->peer}, {"idle", std::chrono::duration_cast<Duration>(now - oldest)}});
  idlest->closing = true;
  ::shutdown(idlest->fd.get(), SHUT_RDWR);
  idlest->cv.notify_all();
  return true;
}

Server::Impl::Impl(std::shared_ptr<Handler> h, ServerOptions o)
    : handler(std::move(h)), opts(o), files(o.max_open_files, o.open_file_idle) {
  if (::getrandom(&write_verifier, sizeof write_verifier, 0) != sizeof write_verifier)
    write_verifier = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
}

Server::Server(std::shared_ptr<Handler> handler, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), opts)) {
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Close();
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
}

void Server::Close() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->stop_fd, &one, sizeof one);
}

bool Server::Answer(std::span<const char> record, std::string& reply) {
  Reply r;
  if (!impl_->Answer(record, "", impl_->opts.owner, r)) return false;
  size_t pad = xdr::Pad(r.bulk_len);
  r.w.Put32(0, 0x80000000u | static_cast<uint32_t>(r.w.Size() - 4 + r.bulk_len + pad));
  reply.assign(r.w.Data(), r.w.Size());
  reply.append(r.bulk.get(), r.bulk_len);
  reply.append(kZeros, pad);
  return true;
}

Error Server::Serve(int listener) {
  auto& s = *impl_;
  if (s.serving.exchange(true)) return Error::New("nfs: server already serving");
  // Files kept idle are closed by a sweeper beside the accept loop.
  std::mutex sweep_mu;
  std::condition_variable sweep_cv;
  bool sweep_stop = false;
  std::thread sweeper([&] {
    std::unique_lock lock(sweep_mu);
    auto period = std::max<Duration>(s.opts.open_file_idle / 3, std::chrono::milliseconds(50));
    while (!sweep_cv.wait_for(lock, period, [&] { return sweep_stop; })) s.files.Sweep();
  });

  // Connections whose leader answers alone are looked at by a watch thread
  // while that happens, which hands reading over when an answer takes long.
  bool watch_stop = false;
  std::thread watcher([&] {
    std::unique_lock lock(s.watch_mu);
    uint64_t seen = s.solo_answers;
    auto last = Clock::now();
    while (!watch_stop) {
      if (!s.watching) {
        s.watch_cv.wait(lock, [&] { return watch_stop || s.watching.load(); });
        last = Clock::now();
        continue;
      }
      s.watch_cv.wait_for(lock, kSoloCheck);
      lock.unlock();
      auto now = Clock::now();
      s.Watch(now);
      lock.lock();
      if (uint64_t n = s.solo_answers; n != seen) {
        seen = n;
        last = now;
      } else if (now - last >= kSoloRest) {
        s.watching = false;
      }
    }
  });

  Error result;
  while (true) {
    pollfd p[2] = {{listener, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Errorf("nfs: poll: {}", Error::FromErrno(errno));
      break;
    }
    if (p[1].revents) {
      result = ErrServerClosed;
      break;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        ::poll(nullptr, 0, 100);
        continue;
      }
      result = Errorf("nfs: accept: {}", Error::FromErrno(e));
      break;
    }
    net::Fd owned(fd);
    auto owner = s.Allowed(fd);
    if (!owner) continue;  // closed by owned's destructor
    auto c = std::make_shared<Conn>(s.opts.max_record, s.opts.worker_idle);
    c->fd = std::move(owned);
    c->owner = *owner;
    c->idle_since = s.IdleNow();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (SendBufferGranted()) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    timeval tv{60, 0};  // a client that stops reading its replies is dropped
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    timeval rtv = TimevalOf(s.opts.partial_record_limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
    c->peer = PeerName(fd);
    std::lock_guard lock(s.conn_mu);
    if (static_cast<int>(s.conns.size()) >= s.opts.max_connections && !s.MakeRoom()) continue;  // closed by c's destructor
    s.conns.insert(c);
    std::lock_guard cl(c->mu);
    s.Spawn(c);
  }

  {
    std::unique_lock lock(s.conn_mu);
    for (auto& c : s.conns) ::shutdown(c->fd.get(), SHUT_RDWR);
    s.conn_cv.wait(lock, [&] { return s.conns.empty(); });
  }
  {
    std::lock_guard lock(sweep_mu);
    sweep_stop = true;
  }
  sweep_cv.notify_all();
  sweeper.join();
  {
    std::lock_guard lock(s.watch_mu);
    watch_stop = true;
  }
  s.watch_cv.notify_all();
  watcher.join();
  s.files.Clear();
  uint64_t drained;
  [[maybe_unused]] auto r = ::read(s.stop_fd, &drained, sizeof drained);
  s.serving = false;
  return result;
}

}  // namespace velmora::nfs
