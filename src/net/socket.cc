/*
 * Opens TCP and Unix-domain stream sockets, looks up host names and moves whole buffers over a
 * descriptor. Dial splits the address, has LookupHost turn a name into numeric addresses and tries
 * them in order until one connects; a context can end both the look-up and the connect.
 * Descriptors are held in Fd from the moment they are made, so the error paths have no close
 * calls. Failures come back as Error values whose text names the operation and the address.
 * Connected sockets are handed out in blocking mode, which ReadFull and WriteAll count on.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace velmora::net {

// Brackets let an IPv6 host hold colons: in "[::1]:80" the bracket closes at index 4, which gives
// "::1" and "80". The port is not checked here, and either part may be empty: ":80" gives an empty
// host, which Listen accepts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto missing = [&] { return Error::New(fmt::format("address {}: missing port in address", hp)); };
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return Error::New(fmt::format("address {}: missing ']' in address", hp));
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return missing();
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missing();
  // An earlier colon means an IPv6 address without brackets. In "::1:80" nothing tells whether 80
  // is the port or part of the address, so it is refused.
  if (hp.substr(0, colon).find(':') != std::string_view::npos)
    return Error::New(fmt::format("address {}: too many colons in address", hp));
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// The reverse of SplitHostPort: a host with a colon gets its brackets back, so "::1" and 80 give
// "[::1]:80".
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// An empty `op` also drops the separator after it, so no stray ": " is left before the cause.
Error DialError(std::string_view hostport, std::string_view op, const Error& cause) {
  return Errorf("dial tcp {}: {}{}{}", hostport, op, op.empty() ? "" : ": ", cause);
}

// A numeric IPv4 or IPv6 address, which needs no look-up.
bool IsAddress(const std::string& host) {
  // 16 bytes, enough for either family. The parsed address is thrown away; only the success
  // counts.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Any family other than AF_INET is read as IPv6, so callers must pass one of these two.
std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(host, port);
}

}  // namespace

// Returns the first connection that succeeds; if none does, the error of the last attempt. An
// address that fails does not end the dial, but the end of the context does.
Result<Fd> Dial(const Context& ctx, std::string_view hostport, const Resolver& resolve) {
  if (auto e = ctx.Err()) return DialError(hostport, "", e);
  auto hp = SplitHostPort(hostport);
  if (!hp) return DialError(hostport, "", hp.error());
  std::vector<std::string> hosts;
  if (IsAddress(hp->first)) {
    hosts.push_back(hp->first);
  } else {
    auto found = LookupHost(ctx, hp->first, resolve);
    if (!found) return Errorf("dial tcp: {}", found.error());
    hosts = std::move(*found);
  }
  Error last;
  for (const std::string& host : hosts) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The hosts are numeric by now. The flag keeps getaddrinfo from asking a name server, which
    // would block without regard to the context.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res); rc != 0) {
      last = DialError(hostport, "", Error::New(gai_strerror(rc)));
      continue;
    }
    // Frees the list on each way out of this round, including `continue` and `break`.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
    std::string where = AddrText(res->ai_addr);
    // Non-blocking, so connect returns at once and the wait moves to poll, where the context can
    // interrupt it.
    Fd fd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol));
    if (!fd.Valid()) {
      last = DialError(where, "socket", Error::FromErrno(errno));
      continue;
    }
    if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = DialError(where, "connect", Error::FromErrno(errno));
        continue;
      }
      // Waits for the connect to settle or the context to end. Without a descriptor to watch
      // (negative DoneFd) only the socket is polled. There is no timeout here; deadlines arrive
      // through the context.
      struct pollfd p[2] = {{fd.get(), POLLOUT, 0}, {ctx.DoneFd(), POLLIN, 0}};
      int n;
      do n = ::poll(p, p[1].fd >= 0 ? 2 : 1, -1);
      while (n < 0 && errno == EINTR);
      // Checked before the socket's result, so an ended context wins even when the connect has
      // settled too. The remaining addresses would meet the same ended context, hence `break`.
      if (auto e = ctx.Err()) {
        last = DialError(where, "", e);
        break;
      }
      // A socket turns writable when its connect fails as well; only SO_ERROR tells the two apart,
      // with 0 for success.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = DialError(where, "connect", Error::FromErrno(soerr));
        continue;
      }
    }
    // Back to blocking mode: ReadFull and WriteAll would report EAGAIN as a failure.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Sends small writes at once instead of holding them back to be merged.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return last ? last : DialError(hostport, "", Error::New("no addresses"));
}

namespace {

// The address of a socket path; false when the path does not fit.
bool UnixAddr(const std::string& path, sockaddr_un* sa) {
  *sa = {};
  sa->sun_family = AF_UNIX;
  // `>=` keeps one byte for the closing NUL, which the zeroed structure already supplies.
  if (path.empty() || path.size() >= sizeof sa->sun_path) return false;
  std::memcpy(sa->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Result<Fd> DialUnix(const std::string& path) {
  sockaddr_un sa;
  if (!UnixAddr(path, &sa)) return Errorf("dial unix {}: path too long", path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Errorf("dial unix {}: socket: {}", path, Error::FromErrno(errno));
  int rc;
  // A signal may interrupt the blocking connect; other errors are final.
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return Errorf("dial unix {}: connect: {}", path, Error::FromErrno(errno));
  return fd;
}

Result<Fd> ListenUnix(const std::string& path, int backlog) {
  sockaddr_un sa;
  if (!UnixAddr(path, &sa)) return Errorf("listen unix {}: path too long", path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Errorf("listen unix {}: socket: {}", path, Error::FromErrno(errno));
  // Creates the socket file and fails if the path already exists. Nothing here unlinks it, so
  // removing an old one is up to the caller.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Errorf("listen unix {}: bind: {}", path, Error::FromErrno(errno));
  if (::listen(fd.get(), backlog) != 0) return Errorf("listen unix {}: listen: {}", path, Error::FromErrno(errno));
  return fd;
}

Result<Fd> Listen(std::string_view hostport, int backlog) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Errorf("listen tcp {}: {}", hostport, hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE means all local addresses, so ":8080" listens on every
  // interface. The port must be a number; "0" lets the kernel choose one, which LocalPort then
  // reads back.
  int rc = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return Error::New(fmt::format("listen tcp {}: {}", hostport, gai_strerror(rc)));
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) continue;
    // Allows binding again while connections of an earlier listener on this port are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), backlog) != 0) {
      last = Errorf("listen tcp {}: bind: {}", hostport, Error::FromErrno(errno));
      continue;
    }
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return last ? last : Error::New(fmt::format("listen tcp {}: no addresses", hostport));
}

// Returns the port in host byte order, or -1 when the descriptor is no socket or belongs to
// another family, such as a Unix one.
int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// Has the kernel pick a port and lets go of the listener on return. The number is not reserved, so
// bind it soon.
Result<int> FreePort() {
  auto l = Listen("127.0.0.1:0");
  if (!l) return l.error();
  return LocalPort(l->get());
}

// Reads on until `n` bytes are in, since one read may bring fewer. ErrEOF also covers an end in
// the middle, when part of `buf` is already filled.
Error ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::FromErrno(errno);
    if (r == 0) return ErrEOF;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

Error WriteAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // A closed peer then shows up as EPIPE instead of a SIGPIPE that would end the process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    // Lets pipes and files be written as well; MSG_NOSIGNAL does not cover them.
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::FromErrno(errno);
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo lists the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::vector<std::string> addrs;
  for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* a = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ::inet_ntop(ai->ai_family, a, text, sizeof text))
      addrs.emplace_back(text);
  }
  if (res) ::freeaddrinfo(res);
  // An unknown name, a name without addresses and an answer with no usable one all read the same
  // to the caller.
  if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && addrs.empty())) return Error::New("no such host");
  if (rc != 0) return Error::New(gai_strerror(rc));
  return addrs;
}

// `resolve` may still be running after this returns, so it must own whatever it uses. Its answer
// is then dropped.
Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host, const Resolver& resolve) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<std::string>> result = std::vector<std::string>{};
  };
  if (auto e = ctx.Err()) return Errorf("lookup {}: {}", host, e);
  // Shared by the look-up thread, the context callback and this call, because the thread can
  // outlive the call.
  auto l = std::make_shared<Lookup>();
  // A look-up cannot be interrupted: it runs on its own thread, which
  // finishes in the background when the caller stops waiting.
  std::thread([l, resolve = resolve ? resolve : Resolver(SystemResolve), name = std::string(host)] {
    // Runs without the lock; holding it would keep the caller from waking when its context ends.
    auto result = resolve(name);
    std::lock_guard lk(l->mu);
    l->result = std::move(result);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  // Takes the mutex before notifying. Otherwise the signal could fall between the waiter's check
  // of ctx.Done() and its sleep, and be lost.
  auto wake = ctx.OnDone([l] {
    std::lock_guard lk(l->mu);
    l->cv.notify_all();
  });
  std::unique_lock lk(l->mu);
  l->cv.wait(lk, [&] { return l->done || ctx.Done(); });
  // Tests `done` and not the context: an answer that has arrived is used even if the context ended
  // meanwhile.
  if (!l->done) return Errorf("lookup {}: {}", host, ctx.Err());
  if (!l->result) return Errorf("lookup {}: {}", host, l->result.error());
  std::vector<std::string> addrs;
  // Drops repeated addresses but keeps the resolver's order, which is the order Dial tries them
  // in.
  for (auto& a : *l->result)
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  // A resolver passed in by the caller may succeed with an empty list; that counts as a failed
  // look-up.
  if (addrs.empty()) return Error::New(fmt::format("lookup {}: no such host", host));
  return addrs;
}

}  // namespace velmora::net
