#include "connection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::attach {

namespace {

constexpr size_t kMaxGroups = 16;  // AUTH_SYS carries at most 16 groups
// The limit of a call while the server is known not to answer.
constexpr Duration kUnresponsiveTimeout = std::chrono::seconds(2);

Error Transport(std::string text) { return Error::FromErrno(EIO, std::move(text)); }

std::string MachineName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "localhost";
  return buf;
}

}  // namespace

Connection::~Connection() { Close("connection closed"); }

Error Connection::Connect(int port, int program, int version, Duration timeout) {
  Close("reconnecting");
  nfs_ = nfs_init_context();
  if (!nfs_) return Transport("nfs: cannot make an RPC context");
  nfs_set_autoreconnect(nfs_, 0);  // a lost connection fails its calls; we connect again ourselves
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

void Connection::Close(std::string reason) {
  if (!nfs_) return;
  reason_ = std::move(reason);
  nfs_context* n = nfs_;
  nfs_ = nullptr;
  nfs_destroy_context(n);  // calls its pending callbacks (cancelled)
}

void Connection::SetCred(const Cred& c) {
  if (cred_set_ && c == cred_) return;
  if (machine_.empty()) machine_ = MachineName();
  std::vector<uint32_t> groups(c.groups.begin(), c.groups.begin() + std::min(c.groups.size(), kMaxGroups));
  rpc_set_auth(Rpc(), libnfs_authunix_create(machine_.c_str(), c.uid, c.gid, static_cast<uint32_t>(groups.size()),
                                             groups.empty() ? nullptr : groups.data()));
  cred_ = c;
  cred_set_ = true;
}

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
      Close(fmt::format("server {} not responding", cfg_.host));
      break;
    }
    rpc_context* r = Rpc();
    struct pollfd p = {rpc_get_fd(r), static_cast<short>(rpc_which_events(r)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
    if (n < 0 && errno != EINTR) {
      failed_ = true;
      Close(fmt::format("poll: {}", std::strerror(errno)));
      break;
    }
    if (rpc_service(r, n > 0 ? p.revents : 0) < 0) {
      failed_ = true;
      Close(fmt::format("connection to {} lost: {}", cfg_.host, ErrorText()));
      break;
    }
  }
  for (Call* c : calls) {
    if (!c->done) Finish(c, Transport("nfs: request abandoned"));
  }
}

std::string Connection::ErrorText() const {
  const char* e = nfs_ ? rpc_get_error(Rpc()) : nullptr;
  return e && *e ? e : "connection lost";
}

void Connection::Finish(Call* c, Error e) {
  c->err = std::move(e);
  c->done = true;
}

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

Duration ConnectionPool::CallTimeout() const {
  return unresponsive_ ? std::min<Duration>(cfg_.timeout, kUnresponsiveTimeout) : cfg_.timeout;
}

ConnectionPool::Lease ConnectionPool::Acquire() {
  std::unique_lock lk(mu_);
  while (idle_.empty() && conns_.size() >= static_cast<size_t>(cfg_.connections)) cv_.wait(lk);
  if (!idle_.empty()) {
    Connection* c = idle_.back();
    idle_.pop_back();
    return Lease(this, c);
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
