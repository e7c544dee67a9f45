#include "attach/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>

#include <nfsc/libnfs-raw-mount.h>

namespace velmora::attach {

namespace {

constexpr size_t kMaxGroups = 16;  // AUTH_SYS carries at most 16 groups
// The limit of a call while the server is known not to answer.
constexpr Duration kUnresponsiveTimeout = std::chrono::seconds(2);
// How long after a call timed out calls fail without being tried.
constexpr Duration kRest = std::chrono::seconds(1);
// How often a waiting call looks whether its caller gave up.
constexpr auto kInterruptPoll = std::chrono::milliseconds(20);

// The largest reply record: a READ or READDIRPLUS of the largest transfer
// (1 MiB) with room to spare for its header and attributes.
constexpr size_t kMaxReply = size_t{2} << 20;
// The room of a call record past its arguments: the record mark, the call
// header, an AUTH_SYS credential (at most 400 bytes) and its verifier.
constexpr size_t kCallHeaderBytes = 4 + 4 * 6 + 8 + 400 + 8;
// The arguments of a call take at most a kilobyte past Call::size_hint (two
// handles of 64 bytes, two names of 255, attributes); should they take more,
// the buffer grows up to this.
constexpr size_t kMaxCallArgs = size_t{4} << 20;

// Fields of RPC messages (RFC 5531).
constexpr uint32_t kCall = 0, kReply = 1, kRpcVersion = 2;
constexpr uint32_t kAuthNone = 0, kAuthSys = 1;
constexpr uint32_t kMsgAccepted = 0, kMsgDenied = 1;
constexpr uint32_t kAcceptSuccess = 0;

Error Transport(std::string text) { return Error::FromErrno(EIO, std::move(text)); }

// The name of a call, for the log.
std::string ProcedureName(const Call& c) {
  static constexpr const char* kNfs[] = {"NULL",   "GETATTR", "SETATTR", "LOOKUP", "ACCESS",      "READLINK",
                                         "READ",   "WRITE",   "CREATE",  "MKDIR",  "SYMLINK",     "MKNOD",
                                         "REMOVE", "RMDIR",   "RENAME",  "LINK",   "READDIR",     "READDIRPLUS",
                                         "FSSTAT", "FSINFO",  "PATHCONF", "COMMIT"};
  if (c.program == NFS_PROGRAM && c.procedure < std::size(kNfs)) return kNfs[c.procedure];
  if (c.program == MOUNT_PROGRAM && c.procedure == 1) return "MNT";
  if (c.program == MOUNT_PROGRAM && c.procedure == 3) return "UMNT";
  return fmt::format("procedure {} of program {}", c.procedure, c.program);
}

uint32_t NewXid() {
  uint32_t x = 0;
  if (::getrandom(&x, sizeof x, 0) != sizeof x) x = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  return x;
}

std::string MachineName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "localhost";
  return std::string(buf).substr(0, 255);
}

void PutU32(std::vector<char>& out, uint32_t v) {
  const uint32_t be = htonl(v);
  const char* p = reinterpret_cast<const char*>(&be);
  out.insert(out.end(), p, p + 4);
}

void PutOpaque(std::vector<char>& out, std::span<const char> data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + (4 - data.size() % 4) % 4, 0);
}

// Binds a socket to a free port below 1024, as libnfs did and as servers that
// trust only those expect; left to the kernel's choice when none is free.
void BindReserved(int fd, int family) {
  for (int port = 1023; port >= 600; port--) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return;
    if (errno != EADDRINUSE) return;
  }
}

// Waits up to the deadline, in slices short enough to see a caller give up.
int PollSlice(struct pollfd* p, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return ::poll(p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, kInterruptPoll.count())));
}

}  // namespace

Connection::~Connection() { Close("connection closed"); }

Error Connection::Connect(int port, Clock::time_point deadline) {
  Close("reconnecting");
  failed_ = timed_out_ = interrupted_ = false;
  auto fail = [&](std::string why) {
    Close("connect failed");
    return Transport(fmt::format("connect to {} port {}: {}", cfg_.host, port, why));
  };
  struct addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  if (int e = ::getaddrinfo(cfg_.host.c_str(), std::to_string(port).c_str(), &hints, &found); e != 0) {
    return fail(::gai_strerror(e));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const addrinfo* ai = found;
  fd_ = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd_ < 0) return fail(std::strerror(errno));
  if (::geteuid() == 0) BindReserved(fd_, ai->ai_family);
  const int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) return fail(std::strerror(errno));
  for (;;) {
    if (cred_.Interrupted()) {
      interrupted_ = failed_ = true;
      Close("interrupted");
      return Error::FromErrno(EINTR, "interrupted");
    }
    if (Clock::now() >= deadline) {
      failed_ = timed_out_ = true;
      return fail("timed out");
    }
    struct pollfd p = {fd_, POLLOUT, 0};
    int n = PollSlice(&p, deadline);
    if (n < 0 && errno != EINTR) return fail(fmt::format("poll: {}", std::strerror(errno)));
    if (n <= 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(std::strerror(err));
    return {};
  }
}

void Connection::Close(std::string reason) {
  if (fd_ < 0) return;
  reason_ = std::move(reason);
  ::close(std::exchange(fd_, -1));
}

void Connection::SetCred(const Cred& c) {
  const bool same = !auth_.empty() && c == cred_;
  cred_ = c;
  if (same) return;
  if (machine_.empty()) machine_ = MachineName();
  auth_.clear();
  PutU32(auth_, static_cast<uint32_t>(::time(nullptr)));
  PutOpaque(auth_, machine_);
  PutU32(auth_, c.uid);
  PutU32(auth_, c.gid);
  const size_t n = std::min(c.groups.size(), kMaxGroups);
  PutU32(auth_, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; i++) PutU32(auth_, c.groups[i]);
}

bool Connection::Encode(Call& c, std::vector<char>& out) {
  if (auth_.empty()) SetCred(cred_);
  const size_t start = out.size();
  c.xid = NewXid();
  PutU32(out, 0);  // the record mark, below
  for (uint32_t w : {c.xid, kCall, kRpcVersion, c.program, c.version, c.procedure, kAuthSys}) PutU32(out, w);
  PutOpaque(out, auth_);
  PutU32(out, kAuthNone);
  PutU32(out, 0);
  const size_t args_at = out.size();
  for (size_t room = 1024 + c.size_hint;; room *= 2) {
    out.resize(args_at + room);
    ZDR z;
    zdrmem_create(&z, out.data() + args_at, static_cast<uint32_t>(room), ZDR_ENCODE);
    const bool ok = !c.encode || c.encode(&z);
    const uint32_t len = zdr_getpos(&z);
    zdr_destroy(&z);
    if (ok) {
      out.resize(args_at + len);
      break;
    }
    if (room >= kMaxCallArgs) {
      out.resize(start);
      return false;
    }
  }
  const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(out.size() - start - 4));
  std::memcpy(out.data() + start, &mark, 4);
  return true;
}

void Connection::Exchange(const std::vector<Call*>& calls, Clock::time_point deadline) {
  failed_ = timed_out_ = interrupted_ = false;
  std::vector<char> out;
  std::vector<Call*> waiting;
  for (Call* c : calls) {
    if (fd_ < 0) {
      Finish(c, Transport("nfs: not connected"));
    } else if (!Encode(*c, out)) {
      Finish(c, Transport("nfs: cannot encode the request"));
    } else {
      waiting.push_back(c);
    }
  }
  size_t sent = 0;
  // The reply being read: its record mark (or as much of it as came), the
  // record so far (in this connection's buffer, kept from call to call) and
  // what is left of the current fragment.
  char mark[4];
  size_t mark_got = 0, frag_left = 0, rec_len = 0;
  bool last = false, in_frag = false;
  if (!record_) record_ = std::make_unique_for_overwrite<char[]>(kMaxReply);
  while (fd_ >= 0 && !waiting.empty()) {
    if (cred_.Interrupted()) {
      interrupted_ = failed_ = true;
      Close("interrupted");
      break;
    }
    if (Clock::now() >= deadline) {
      failed_ = timed_out_ = true;
      Close(fmt::format("server {} not responding", cfg_.host));
      break;
    }
    const int fd = fd_;
    struct pollfd p = {fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    int n = PollSlice(&p, deadline);
    if (n < 0 && errno != EINTR) {
      failed_ = true;
      Close(fmt::format("poll: {}", std::strerror(errno)));
      break;
    }
    if (n <= 0) continue;
    if ((p.revents & POLLOUT) && sent < out.size()) {
      ssize_t k = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        failed_ = true;
        Close(fmt::format("connection to {} lost: {}", cfg_.host, std::strerror(errno)));
        break;
      }
      if (k > 0) sent += static_cast<size_t>(k);
    }
    if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
    // Reads all that came before polling again: a record mark, then its
    // fragment straight into the record. While another reply is awaited, the
    // read that ends a fragment also takes the next record's mark.
    bool stop = false;
    while (!waiting.empty()) {
      ssize_t k;
      if (!in_frag) {
        k = ::recv(fd, mark + mark_got, 4 - mark_got, MSG_DONTWAIT);
      } else {
        iovec iov[2] = {{record_.get() + rec_len - frag_left, frag_left}, {mark, 4}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = !last || waiting.size() > 1 ? 2 : 1;
        k = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (k <= 0) {
        failed_ = true;
        const char* why = k == 0 ? "closed by the server" : std::strerror(errno);
        Close(fmt::format("connection to {} lost: {}", cfg_.host, why));
        stop = true;
        break;
      }
      size_t got = static_cast<size_t>(k);
      if (in_frag) {
        const size_t body = std::min(got, frag_left);
        frag_left -= body;
        mark_got = got - body;  // the next record's mark, when the read took it
        if (frag_left > 0) continue;
        in_frag = false;
        if (last) {
          if (!Deliver({record_.get(), rec_len}, waiting)) {
            stop = true;
            break;
          }
          rec_len = 0;
        }
        if (mark_got < 4) continue;
      } else {
        mark_got += got;
        if (mark_got < 4) continue;
      }
      uint32_t m;
      std::memcpy(&m, mark, 4);
      m = ntohl(m);
      mark_got = 0;
      last = (m & 0x80000000u) != 0;
      frag_left = m & 0x7fffffffu;
      if (rec_len + frag_left > kMaxReply) {
        Broken(fmt::format("a reply of more than {} bytes", kMaxReply));
        stop = true;
        break;
      }
      rec_len += frag_left;
      in_frag = true;
      if (frag_left == 0) {
        // An empty fragment: handled as one that just ended.
        in_frag = false;
        if (last) {
          if (!Deliver({record_.get(), rec_len}, waiting)) {
            stop = true;
            break;
          }
          rec_len = 0;
        }
      }
    }
    if (stop) break;
  }
  for (Call* c : calls) {
    if (c->done) continue;
    Finish(c, interrupted_ ? Error::FromErrno(EINTR, "interrupted") : Transport(fmt::format("nfs: {}", reason_)));
  }
}

bool Connection::Deliver(std::span<const char> record, std::vector<Call*>& waiting) {
  XdrReader r(record);
  const uint32_t xid = r.U32("transaction id");
  const uint32_t type = r.U32("message type");
  auto it = std::find_if(waiting.begin(), waiting.end(), [&](Call* c) { return c->xid == xid; });
  if (!r.Ok() || type != kReply || it == waiting.end()) {
    Broken(!r.Ok() ? fmt::format("a reply header: {}", r.Fault())
                   : fmt::format("a reply to no call of this connection (transaction {:#x}, type {})", xid, type));
    return false;
  }
  Call& c = **it;
  waiting.erase(it);
  const uint32_t stat = r.U32("reply status");
  if (r.Ok() && stat == kMsgDenied) {
    Finish(&c, Transport("nfs: the server denied the call"));
    return true;
  }
  if (r.Ok() && stat != kMsgAccepted) r.Fail(fmt::format("reply status {}", stat));
  (void)r.U32("verifier flavor");
  (void)r.Opaque("verifier", 400);
  const uint32_t accept = r.U32("accept status");
  if (!r.Ok()) {
    Malformed(c, r.Fault());
  } else if (accept != kAcceptSuccess) {
    Finish(&c, Transport(fmt::format("nfs: the server refused the call (accept status {})", accept)));
  } else {
    Error e = c.take ? c.take(r) : Error();
    if (!r.Ok()) {
      Malformed(c, r.Fault());
    } else {
      Finish(&c, std::move(e));
    }
  }
  return true;
}

void Connection::Malformed(Call& c, const std::string& what) {
  const std::string name = ProcedureName(c);
  cfg_.logger.Warn("a malformed reply from the server", {{"call", name}, {"fault", what}});
  Finish(&c, Transport(fmt::format("nfs: a malformed {} reply: {}", name, what)));
}

void Connection::Broken(const std::string& what) {
  cfg_.logger.Warn("a malformed reply from the server; reconnecting", {{"fault", what}});
  failed_ = true;
  Close(fmt::format("a malformed reply: {}", what));
}

void Connection::Finish(Call* c, Error e) {
  c->err = std::move(e);
  c->done = true;
}

Duration ConnectionPool::CallTimeout() const {
  return unresponsive_ ? std::min<Duration>(cfg_.timeout, kUnresponsiveTimeout) : cfg_.timeout;
}

void ConnectionPool::ConnectAll() {
  std::vector<Lease> leases;
  const Cred none;
  // The server has just answered, so a connect that takes longer than the
  // short limit is not waited for; the call that needs it connects again.
  const auto deadline = Clock::now() + std::min<Duration>(CallTimeout(), kUnresponsiveTimeout);
  for (int i = 0; i < cfg_.connections; i++) {
    Error err;
    Lease l = Acquire(none, deadline, &err);
    if (err) break;
    leases.push_back(std::move(l));
  }
  for (Lease& l : leases) {
    if (!l.conn->Connected()) (void)l.conn->Connect(cfg_.nfs_port, deadline);
  }
}

void ConnectionPool::TimedOut() {
  timed_out_at_ = Clock::now().time_since_epoch().count();
  unresponsive_ = true;
}

Error ConnectionPool::Resting() const {
  if (!unresponsive_) return {};
  const Clock::time_point at{Clock::duration(timed_out_at_.load())};
  if (Clock::now() - at >= kRest) return {};
  return Transport(fmt::format("nfs: server {} not responding", cfg_.host));
}

ConnectionPool::Lease ConnectionPool::Acquire(const Cred& c, Clock::time_point deadline, Error* err) {
  std::unique_lock lk(mu_);
  while (idle_.empty() && conns_.size() >= static_cast<size_t>(cfg_.connections)) {
    if (c.Interrupted()) {
      *err = Error::FromErrno(EINTR, "interrupted while waiting for a connection");
      return Lease(this, nullptr);
    }
    if (Error e = Resting()) {
      *err = std::move(e);
      return Lease(this, nullptr);
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      *err = Transport(fmt::format("nfs: server {} not responding: every connection stayed busy", cfg_.host));
      return Lease(this, nullptr);
    }
    cv_.wait_until(lk, std::min<Clock::time_point>(deadline, now + kInterruptPoll));
  }
  if (!idle_.empty()) {
    Connection* conn = idle_.back();
    idle_.pop_back();
    return Lease(this, conn);
  }
  conns_.push_back(std::make_unique<Connection>(cfg_));
  return Lease(this, conns_.back().get());
}

void ConnectionPool::Release(Connection* conn) {
  {
    std::lock_guard lk(mu_);
    idle_.push_back(conn);
  }
  cv_.notify_one();
}

}  // namespace velmora::attach
