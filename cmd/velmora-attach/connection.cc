/*
 * Carries NFS calls over libnfs connections and lends those connections to one call at a time. A
 * call leases a connection from the pool, connects it if needed, sets the credentials, and then
 * goes through Exchange, where libnfs does the encoding, or LargeCall, which writes its own RPC
 * record to the same socket. Both leave failed_ and timed_out_ behind, from which the pool decides
 * on a retry and on the limit of later calls. Closing drops the libnfs context, so the next lease
 * of that connection has to connect again.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace velmora::attach {

namespace {

constexpr size_t kMaxGroups = 16;  // AUTH_SYS carries at most 16 groups
// The limit of a call while the server is known not to answer.
constexpr Duration kUnresponsiveTimeout = std::chrono::seconds(2);

// The most a reply to a LargeCall may take.
constexpr size_t kMaxLargeReply = size_t{1} << 20;
// Room for a call header: the words around the credential and an AUTH_SYS
// body without its machine name.
constexpr size_t kCallHeaderBytes = 64 + 4 * (5 + kMaxGroups);

Error Transport(std::string text) { return Error::FromErrno(EIO, std::move(text)); }

// Falls back to the clock when the system gives no random bytes. LargeCall compares this number
// with the one in the reply.
uint32_t NewXid() {
  uint32_t x = 0;
  if (::getrandom(&x, sizeof x, 0) != sizeof x) x = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  return x;
}

// The last byte of the buffer is never offered to gethostname, so the name always ends in a zero.
std::string MachineName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "localhost";
  return buf;
}

}  // namespace

Connection::~Connection() { Close("connection closed"); }

// Replaces any earlier context and runs the connect as a single Call through Exchange, so it has
// the same deadline handling as a request. On failure the connection is left closed, while
// TimedOut still tells the pool whether the server was silent.
Error Connection::Connect(int port, int program, int version, Duration timeout) {
  Close("reconnecting");
  nfs_ = nfs_init_context();
  if (!nfs_) return Transport("nfs: cannot make an RPC context");
  nfs_set_autoreconnect(nfs_, 0);  // a lost connection fails its calls; we connect again ourselves
  // A new context knows no credentials, so the next SetCred must set them even if the caller is
  // the same as before.
  cred_set_ = false;
  Call c;
  c.send = [&](rpc_context* rpc, rpc_cb cb, void* p) {
    return rpc_connect_port_async(rpc, cfg_.host.c_str(), port, program, version, cb, p);
  };
  c.take = [](void*) { return Error(); };
  Exchange({&c}, Clock::now() + timeout);
  if (c.err) {
    Close("connect failed");
    return Transport(fmt::format("connect to {} port {}: {}", cfg_.host, port, c.err.message()));
  }
  return {};
}

// The order matters: destroying the context runs OnReply for waiting calls, which reads reason_,
// so the reason is stored first. nfs_ is cleared first too, so the connection already counts as
// closed during those callbacks. Closing twice does nothing and keeps the first reason.
void Connection::Close(std::string reason) {
  if (!nfs_) return;
  reason_ = std::move(reason);
  nfs_context* n = nfs_;
  nfs_ = nullptr;
  nfs_destroy_context(n);  // calls its pending callbacks (cancelled)
}

// Does nothing if the caller is unchanged since the last request. Of 20 groups only the first 16
// are sent, but cred_ keeps the full list for the comparison. LargeCall builds its header from
// cred_, so this must run before it.
void Connection::SetCred(const Cred& c) {
  if (cred_set_ && c == cred_) return;
  if (machine_.empty()) machine_ = MachineName();
  std::vector<uint32_t> groups(c.groups.begin(), c.groups.begin() + std::min(c.groups.size(), kMaxGroups));
  rpc_set_auth(Rpc(), libnfs_authunix_create(machine_.c_str(), c.uid, c.gid, static_cast<uint32_t>(groups.size()),
                                             groups.empty() ? nullptr : groups.data()));
  cred_ = c;
  cred_set_ = true;
}

// Returns only when every call is done, with a reply or an error. The callbacks hold pointers to
// the calls, which often live on the caller's stack.
void Connection::Exchange(const std::vector<Call*>& calls, Clock::time_point deadline) {
  failed_ = timed_out_ = false;
  for (Call* c : calls) {
    if (!nfs_) {
      Finish(c, Transport("nfs: not connected"));
      continue;
    }
    c->conn = this;
    if (c->send(Rpc(), &Connection::OnReply, c) != 0) {
      Finish(c, Transport(fmt::format("nfs: cannot send request: {}", ErrorText())));
      failed_ = true;
    }
  }
  auto pending = [&] { return std::any_of(calls.begin(), calls.end(), [](Call* c) { return !c->done; }); };
  while (pending()) {
    auto now = Clock::now();
    if (now >= deadline) {
      failed_ = timed_out_ = true;
      // Ends the waiting calls through OnReply. The loop has to stop here, since there is no
      // context left to poll.
      Close(fmt::format("server {} not responding", cfg_.host));
      break;
    }
    rpc_context* r = Rpc();
    struct pollfd p = {rpc_get_fd(r), static_cast<short>(rpc_which_events(r)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Waits between 1 and 100 ms: with 0.4 ms left the count rounds down to 0, which would make
    // poll spin, and with 10 s left rpc_service still gets its turn about every 100 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
    if (n < 0 && errno != EINTR) {
      failed_ = true;
      Close(fmt::format("poll: {}", std::strerror(errno)));
      break;
    }
    // Sends what is queued and reads what has arrived, calling OnReply for each finished call.
    // After a poll timeout or an interrupt it is given no events.
    if (rpc_service(r, n > 0 ? p.revents : 0) < 0) {
      failed_ = true;
      Close(fmt::format("connection to {} lost: {}", cfg_.host, ErrorText()));
      break;
    }
  }
  // Covers calls that are still open after the loop broke off, so that none returns without a
  // result.
  for (Call* c : calls) {
    if (!c->done) Finish(c, Transport("nfs: request abandoned"));
  }
}

// Polls in steps of at most 100 ms and checks the deadline before each one. On false the
// connection is closed, and reason_ says why.
bool Connection::WaitFor(short events, Clock::time_point deadline) {
  while (nfs_) {
    auto now = Clock::now();
    if (now >= deadline) {
      failed_ = timed_out_ = true;
      Close(fmt::format("server {} not responding", cfg_.host));
      return false;
    }
    struct pollfd p = {rpc_get_fd(Rpc()), events, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
    if (n < 0 && errno != EINTR) {
      failed_ = true;
      Close(fmt::format("poll: {}", std::strerror(errno)));
      return false;
    }
    if (n > 0) return true;  // ready, or failed: the next send or receive tells
  }
  return false;
}

// The socket may take only part of the data: if it accepts 3,000 of 4,200 bytes, the loop goes on
// with the other 1,200. When it would block, the loop returns to WaitFor, which watches the
// deadline.
bool Connection::SendAll(std::span<const char> buf, Clock::time_point deadline) {
  while (!buf.empty()) {
    if (!WaitFor(POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(rpc_get_fd(Rpc()), buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      failed_ = true;
      Close(fmt::format("connection to {} lost: {}", cfg_.host, std::strerror(errno)));
      return false;
    }
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return true;
}

// An empty buffer succeeds without touching the socket, which is what a fragment of length 0
// needs. Receiving 0 bytes means that the server closed its side.
bool Connection::ReceiveAll(std::span<char> buf, Clock::time_point deadline) {
  while (!buf.empty()) {
    if (!WaitFor(POLLIN, deadline)) return false;
    ssize_t n = ::recv(rpc_get_fd(Rpc()), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      failed_ = true;
      const char* why = n == 0 ? "closed by the server" : std::strerror(errno);
      Close(fmt::format("connection to {} lost: {}", cfg_.host, why));
      return false;
    }
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Builds one RPC record by hand, sends it and reads the whole reply before returning. No libnfs
// request may be waiting on this connection, because this code would then read that request's
// reply as its own.
Error Connection::LargeCall(uint32_t program, uint32_t version, uint32_t procedure, size_t args_bytes,
                            const std::function<bool(ZDR*)>& encode, const std::function<Error(ZDR*)>& decode,
                            Clock::time_point deadline) {
  failed_ = timed_out_ = false;
  if (!nfs_) return Transport("nfs: not connected");
  if (machine_.empty()) machine_ = MachineName();

  // The caller's AUTH_SYS credential, as SetCred gave it to libnfs.
  std::vector<char> cred(kCallHeaderBytes + machine_.size(), 0);
  ZDR zc;
  zdrmem_create(&zc, cred.data(), static_cast<uint32_t>(cred.size()), ZDR_ENCODE);
  uint32_t stamp = static_cast<uint32_t>(::time(nullptr)), uid = cred_.uid, gid = cred_.gid;
  std::vector<uint32_t> groups(cred_.groups.begin(), cred_.groups.begin() + std::min(cred_.groups.size(), kMaxGroups));
  uint32_t ngroups = static_cast<uint32_t>(groups.size());
  char* machine = machine_.data();
  uint32_t machine_len = static_cast<uint32_t>(machine_.size());
  bool ok = zdr_u_int(&zc, &stamp) && zdr_bytes(&zc, &machine, &machine_len, 255) && zdr_u_int(&zc, &uid) &&
            zdr_u_int(&zc, &gid) && zdr_u_int(&zc, &ngroups);
  for (uint32_t& g : groups) ok = ok && zdr_u_int(&zc, &g);
  // The length actually written; the buffer is larger because it is sized for 16 groups.
  uint32_t cred_len = zdr_getpos(&zc);
  zdr_destroy(&zc);

  // The record: its mark, the call header, the arguments.
  std::vector<char> out(4 + kCallHeaderBytes + cred.size() + args_bytes, 0);
  ZDR z;
  zdrmem_create(&z, out.data() + 4, static_cast<uint32_t>(out.size() - 4), ZDR_ENCODE);
  const uint32_t xid = NewXid();
  // The fixed words of an RPC call header, in the order the protocol demands. The credential, an
  // empty verifier and the arguments follow.
  uint32_t head[] = {xid, static_cast<uint32_t>(CALL), RPC_MSG_VERSION, program, version, procedure, AUTH_UNIX};
  for (uint32_t& w : head) ok = ok && zdr_u_int(&z, &w);
  char* cred_body = cred.data();
  uint32_t verf[] = {AUTH_NONE, 0};
  ok = ok && zdr_bytes(&z, &cred_body, &cred_len, 400) && zdr_u_int(&z, &verf[0]) && zdr_u_int(&z, &verf[1]) &&
       encode(&z);
  const uint32_t len = zdr_getpos(&z);
  zdr_destroy(&z);
  if (!ok || len > out.size() - 4) return Transport("nfs: cannot encode the request");
  // The top bit marks the last fragment and the other 31 bits give its length: 4,300 bytes become
  // 0x800010cc in network byte order.
  const uint32_t mark = htonl(0x80000000u | len);
  std::memcpy(out.data(), &mark, 4);
  if (!SendAll({out.data(), 4 + len}, deadline)) return Transport(fmt::format("nfs: {}", reason_));

  // The reply, in as many fragments as the server sent.
  std::vector<char> in;
  for (bool last = false; !last;) {
    uint32_t m = 0;
    if (!ReceiveAll({reinterpret_cast<char*>(&m), 4}, deadline)) return Transport(fmt::format("nfs: {}", reason_));
    m = ntohl(m);
    last = (m & 0x80000000u) != 0;
    const size_t n = m & 0x7fffffffu, at = in.size();
    // Checked before the buffer grows, so an announced length alone cannot claim much memory. The
    // limit is for all fragments together: after one of 600,000 bytes, a second of that size is
    // refused.
    if (at + n > kMaxLargeReply) {
      failed_ = true;
      Close("reply too large");
      return Transport(fmt::format("nfs: a reply of more than {} bytes", kMaxLargeReply));
    }
    in.resize(at + n);
    if (!ReceiveAll({in.data() + at, n}, deadline)) return Transport(fmt::format("nfs: {}", reason_));
  }

  ZDR d;
  zdrmem_create(&d, in.data(), static_cast<uint32_t>(in.size()), ZDR_DECODE);
  uint32_t rxid = 0, direction = 0, reply_stat = 0, verf_flavor = 0, accept_stat = 0;
  char* verf_body = nullptr;
  uint32_t verf_len = 0;
  Error err;
  // A wrong transaction number closes the connection. The refusals below leave it open, because
  // their record has been read to its end and the next call can start cleanly after it.
  if (!zdr_u_int(&d, &rxid) || !zdr_u_int(&d, &direction) || rxid != xid || direction != static_cast<uint32_t>(REPLY) ||
      !zdr_u_int(&d, &reply_stat)) {
    // Not the answer to this call: nothing on this connection can be trusted.
    failed_ = true;
    Close("a reply to another call");
    err = Transport(fmt::format("nfs: {}", reason_));
  } else if (reply_stat != static_cast<uint32_t>(MSG_ACCEPTED)) {
    err = Transport("nfs: RPC Packet not accepted by the server");
  } else if (!zdr_u_int(&d, &verf_flavor) || !zdr_bytes(&d, &verf_body, &verf_len, 400) ||
             !zdr_u_int(&d, &accept_stat)) {
    err = Transport("nfs: the reply does not decode");
  } else if (accept_stat != static_cast<uint32_t>(SUCCESS)) {
    err = Transport(fmt::format("nfs: the server refused the call (accept status {})", accept_stat));
  } else {
    // Must run before zdr_destroy, as it reads the results from this decoder.
    err = decode(&d);
  }
  zdr_destroy(&d);
  return err;
}

std::string Connection::ErrorText() const {
  const char* e = nfs_ ? rpc_get_error(Rpc()) : nullptr;
  return e && *e ? e : "connection lost";
}

void Connection::Finish(Call* c, Error e) {
  c->err = std::move(e);
  c->done = true;
}

// libnfs passes back the Call given to send. take runs right here because the reply is valid only
// during this callback. The default case covers calls cancelled by Close, which has already stored
// its reason.
void Connection::OnReply(rpc_context*, int status, void* data, void* priv) {
  auto* c = static_cast<Call*>(priv);
  switch (status) {
    case RPC_STATUS_SUCCESS: Finish(c, c->take(data)); break;
    case RPC_STATUS_ERROR:
      Finish(c, Transport(fmt::format("nfs: {}", data ? static_cast<const char*>(data) : "request failed")));
      break;
    case RPC_STATUS_TIMEOUT: Finish(c, Transport("nfs: server not responding (timed out)")); break;
    default: Finish(c, Transport(fmt::format("nfs: {}", c->conn->reason_))); break;
  }
}

// The short limit never lengthens a call: while the server is unresponsive, a configured 10 s
// becomes 2 s, but 1 s stays 1 s.
Duration ConnectionPool::CallTimeout() const {
  return unresponsive_ ? std::min<Duration>(cfg_.timeout, kUnresponsiveTimeout) : cfg_.timeout;
}

void ConnectionPool::ConnectAll() {
  std::vector<Lease> leases;
  // Holds all the leases at once. Giving each back before taking the next would hand out the same
  // connection again.
  for (int i = 0; i < cfg_.connections; i++) leases.push_back(Acquire());
  // The server has just answered, so a connect that takes longer than the
  // short limit is not waited for; the call that needs it connects again.
  const Duration limit = std::min<Duration>(CallTimeout(), kUnresponsiveTimeout);
  for (Lease& l : leases) {
    if (!l.conn->Connected()) (void)l.conn->Connect(cfg_.nfs_port, NFS_PROGRAM, NFS_V3, limit);
  }
}

// Prefers the connection returned last, makes a new one only when none is idle, and waits once the
// pool is full. A new connection is not yet connected; Run or ConnectAll does that.
ConnectionPool::Lease ConnectionPool::Acquire() {
  std::unique_lock lk(mu_);
  while (idle_.empty() && conns_.size() >= static_cast<size_t>(cfg_.connections)) cv_.wait(lk);
  if (!idle_.empty()) {
    Connection* c = idle_.back();
    idle_.pop_back();
    return Lease(this, c);
  }
  // conns_ owns the connections through pointers, so growing the vector does not move those
  // already lent out.
  conns_.push_back(std::make_unique<Connection>(cfg_));
  return Lease(this, conns_.back().get());
}

// Puts the connection back even if it was closed, since the next user reconnects it. One returned
// connection can serve one waiter, so one is woken.
void ConnectionPool::Release(Connection* conn) {
  {
    std::lock_guard lk(mu_);
    idle_.push_back(conn);
  }
  cv_.notify_one();
}

}  // namespace velmora::attach
