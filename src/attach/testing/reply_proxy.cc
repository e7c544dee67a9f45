/*
 * Relays loopback TCP connections to a target port, either record by record with replies open to
 * change, or as raw bytes in a forked child. In ReplyProxy an acceptor thread dials the target for
 * each connection and starts two threads: one notes a call's program and procedure under its xid,
 * the other looks the xid up when the reply comes and runs the damage function. The lock mu_
 * guards the descriptors, the call table and the damage function.
 */
#include "attach/testing/reply_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace velmora::attach {

namespace {

// One whole record (every fragment) from fd; false at the end or a failure.
bool ReadRecord(int fd, std::string& out) {
  out.clear();
  for (bool last = false; !last;) {
    uint32_t mark = 0;
    if (net::ReadFull(fd, &mark, 4)) return false;
    mark = ntohl(mark);
    last = (mark & 0x80000000u) != 0;
    // The top bit of the mark flags the last fragment and the other 31 give its length: 0x80000010
    // is a final fragment of 16 bytes.
    const size_t n = mark & 0x7fffffffu, at = out.size();
    // Limits the whole record, all fragments added up, to 8 MiB before memory is taken for it.
    if (at + n > (size_t{8} << 20)) return false;
    out.resize(at + n);
    if (n > 0 && net::ReadFull(fd, out.data() + at, n)) return false;
  }
  return true;
}

// In one write: a mark sent alone would wait for the peer's delayed ACK.
bool WriteRecord(int fd, const std::string& r) {
  const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(r.size()));
  std::string out(reinterpret_cast<const char*>(&mark), 4);
  out += r;
  return !net::WriteAll(fd, out.data(), out.size());
}

}  // namespace

uint32_t WordAt(const std::string& r, size_t at) {
  if (at + 4 > r.size()) return 0;
  uint32_t v;
  std::memcpy(&v, r.data() + at, 4);
  return ntohl(v);
}

void SetWord(std::string& r, size_t at, uint32_t v) {
  if (at + 4 > r.size()) return;
  v = htonl(v);
  std::memcpy(r.data() + at, &v, 4);
}

ReplyProxy::ReplyProxy(int target) : target_(target) {
  auto l = net::Listen("127.0.0.1:0");
  if (!l) return;
  listener_ = std::move(*l);
  port_ = net::LocalPort(listener_.get());
  acceptor_ = std::thread([this] { Accept(); });
}

int ReplyProxy::Accepted() {
  std::lock_guard lk(mu_);
  return static_cast<int>(fds_.size() / 2);
}

void ReplyProxy::SetDamage(Damage d) {
  std::lock_guard lk(mu_);
  damage_ = std::move(d);
}

void ReplyProxy::Close() {
  if (closed_.exchange(true)) return;
  {
    // Shutdown wakes threads blocked on these sockets. The descriptors are closed only after the
    // joins, so no thread can meet a number that was reused.
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor ends first because it alone adds to threads_.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  std::lock_guard lk(mu_);
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  (void)listener_.Close();
}

void ReplyProxy::Accept() {
  while (!closed_) {
    struct pollfd p = {listener_.get(), POLLIN, 0};
    // The 50 ms limit lets the loop see closed_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    auto s = net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(target_));
    if (!s) {
      ::close(c);
      continue;
    }
    int srv = s->release();
    std::lock_guard lk(mu_);
    // Close may have walked fds_ during the dial. A pair added now would miss that shutdown, and
    // joining its threads could block.
    if (closed_) {
      ::close(c);
      ::close(srv);
      return;
    }
    fds_.push_back(c);
    fds_.push_back(srv);
    threads_.emplace_back([this, c, srv] { Calls(c, srv); });
    threads_.emplace_back([this, c, srv] { Replies(srv, c); });
  }
}

void ReplyProxy::Calls(int from, int to) {
  std::string r;
  while (ReadRecord(from, r)) {
    {
      // Noted before the call is forwarded, so the entry exists when its reply arrives.
      std::lock_guard lk(mu_);
      calls_[WordAt(r, 0)] = {WordAt(r, 12), WordAt(r, 20)};
    }
    if (!WriteRecord(to, r)) break;
  }
  ::shutdown(to, SHUT_WR);
}

std::pair<uint32_t, uint32_t> ReplyProxy::CallOf(uint32_t xid) {
  std::lock_guard lk(mu_);
  auto it = calls_.find(xid);
  if (it == calls_.end()) return {0, 0};
  auto call = it->second;
  calls_.erase(it);
  return call;
}

void ReplyProxy::Replies(int from, int to) {
  std::string r;
  while (ReadRecord(from, r)) {
    auto [program, procedure] = CallOf(WordAt(r, 0));
    Damage d;
    {
      // The copy lets the damage function run without holding mu_.
      std::lock_guard lk(mu_);
      d = damage_;
    }
    if (d) d(program, procedure, r);
    if (!WriteRecord(to, r)) break;
  }
  ::shutdown(to, SHUT_WR);
}

StoppableProxy::StoppableProxy(int target) {
  auto l = net::Listen("127.0.0.1:0");
  if (!l) return;
  port_ = net::LocalPort(l->get());
  const int listener = l->get();
  pid_ = ::fork();
  if (pid_ != 0) return;  // the parent: the listener closes with l
  // The child: system calls only, no allocation (the parent has threads).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  constexpr int kMaxPairs = 64;
  struct pollfd p[1 + 2 * kMaxPairs];
  int n = 1;
  p[0] = {listener, POLLIN, 0};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(target));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static char buf[1 << 16];
  for (;;) {
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) continue;
    if ((p[0].revents & POLLIN) && n + 2 <= 1 + 2 * kMaxPairs) {
      int c = ::accept(listener, nullptr, nullptr);
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      if (c >= 0 && s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        p[n++] = {c, POLLIN, 0};
        p[n++] = {s, POLLIN, 0};
      } else {
        if (c >= 0) ::close(c);
        if (s >= 0) ::close(s);
      }
    }
    for (int i = 1; i < n; i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Slot 0 is the listener, so pairs sit in slots 1 and 2, 3 and 4, and so on: slot 3's peer
      // is 4, and slot 4's is 3.
      const int peer = p[i % 2 == 1 ? i + 1 : i - 1].fd;
      ssize_t k = ::read(p[i].fd, buf, sizeof buf);
      if (k <= 0) {
        ::shutdown(peer, SHUT_WR);
        p[i].events = 0;
        continue;
      }
      for (ssize_t done = 0; done < k;) {
        ssize_t w = ::write(peer, buf + done, static_cast<size_t>(k - done));
        if (w <= 0) break;
        done += w;
      }
    }
  }
}

StoppableProxy::~StoppableProxy() {
  // pid_ is -1 when listening or forking failed, and kill(-1) would signal every process we are
  // allowed to.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace velmora::attach
