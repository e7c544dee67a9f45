#include "nfs/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "net/socket.h"
#include "nfs/protocol.h"
#include "server_internal.h"

namespace velmora::nfs {

const Error ErrServerClosed = Error::New("nfs: server closed");

namespace {

const char kZeros[4] = {0, 0, 0, 0};

// After this many records in a row arrived alone, the client is taken to send
// one request at a time, and the reader answers the next ones itself.
constexpr int kLoneRun = 8;
// How long the reader may answer a record alone before reading passes to
// another thread, and how often that is looked at.
constexpr auto kSoloLimit = std::chrono::milliseconds(2);
constexpr auto kSoloCheck = std::chrono::milliseconds(1);
// The watch thread rests when no record was answered alone for this long.
constexpr auto kSoloRest = std::chrono::seconds(1);

const Error ErrStalledRecord = Error::New("nothing more of a record arrived in time");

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

// Writes the whole reply; false when the connection failed. With blocked
// given, the first attempt does not wait: blocked is called once before the
// rest is written waiting for the client.
bool SendReply(int fd, Reply& r, const std::function<void()>& blocked = {}) {
  size_t pad = xdr::Pad(r.bulk_len);
  r.w.Put32(0, 0x80000000u | static_cast<uint32_t>(r.w.Size() - 4 + r.bulk_len + pad));
  iovec iov[3] = {{r.w.Data(), r.w.Size()}, {r.bulk.get(), r.bulk_len}, {const_cast<char*>(kZeros), pad}};
  int n = 3, i = 0;
  int flags = blocked ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
  while (i < n) {
    msghdr msg{};
    msg.msg_iov = iov + i;
    msg.msg_iovlen = n - i;
    ssize_t sent = ::sendmsg(fd, &msg, flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT)) sent = 0;
      else return false;
    }
    size_t left = static_cast<size_t>(sent);
    while (i < n && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (i < n) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
      if (flags & MSG_DONTWAIT) {
        flags &= ~MSG_DONTWAIT;
        blocked();
      }
    }
  }
  return true;
}

}  // namespace

// One client connection. Its threads take turns reading the socket: the
// reader of the moment (the leader) takes the records that arrived, hands
// reading over to another thread and answers the first record itself, so a
// lone request is answered without waiting for a second thread to wake.
//
// A client that sends one request at a time (kLoneRun of them in a row came
// alone, with nothing outstanding) has its requests answered by the leader
// alone, which then reads on: no other thread is woken. Reading passes to
// another thread still when the leader's reply has to wait for the client, or
// when the answer takes longer than kSoloLimit (the server's watch thread).
//
// Such a client's sequential READs are read ahead (ahead), one range at a
// time; what is read ahead ends with the connection.
struct Conn {
  Conn(size_t max_record, Duration idle) : reader(max_record), ahead(idle) {}
  net::Fd fd;
  std::string peer;
  uint32_t owner = 0;  // the user of the other end (the server's own, or root)
  std::mutex write_mu;

  std::mutex mu;
  std::condition_variable cv;
  rpc::RecordReader reader;  // only the leader touches it
  std::deque<rpc::Record> queue;
  int inflight = 0;  // records taken off the socket, not yet answered
  size_t inflight_bytes = 0;
  int threads = 0, idle = 0;
  bool leading = false, closing = false;
  int lone_run = 0;  // records in a row that arrived alone, nothing outstanding
  std::atomic<int> answering = 0;  // records taken whose reply is not yet made
  bool solo = false;  // the leader is answering a record itself
  Clock::time_point solo_since{};
  Clock::time_point idle_since{};  // since when nothing is outstanding (Impl::IdleNow)
  ReadAhead ahead;
};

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

bool Server::Impl::Answer(std::span<const char> record, const std::string& peer, uint32_t owner, Reply& out) {
  xdr::Reader r(record);
  rpc::CallHeader h;
  auto& w = out.w;
  switch (rpc::DecodeCall(r, h)) {
    case rpc::HeaderResult::kDrop:
      return false;
    case rpc::HeaderResult::kGarbage:
      rpc::BeginAccepted(w, h.xid, rpc::kGarbageArgs);
      return true;
    case rpc::HeaderResult::kMismatch:
      rpc::BeginDenied(w, h.xid, rpc::kRpcMismatch);
      w.U32(rpc::kVersion);
      w.U32(rpc::kVersion);
      return true;
    case rpc::HeaderResult::kOk:
      break;
  }
  if (CheckCaller(h, owner, out)) Dispatch(h, r, peer, out);
  return true;
}

bool Server::Impl::CheckCaller(const rpc::CallHeader& h, uint32_t owner, Reply& out) {
  auto& w = out.w;
  if (h.cred_flavor != rpc::kAuthNone && h.cred_flavor != rpc::kAuthSys) {
    rpc::BeginDenied(w, h.xid, rpc::kAuthError);
    w.U32(rpc::kAuthRejectedCred);
    return false;
  }
  // Calls are served as the user they name; one without a name as the
  // connection's owner. Only root's connection (the kernel's client) speaks
  // for root.
  Caller& who = out.caller;
  if (h.cred_flavor == rpc::kAuthSys) {
    rpc::AuthSys sys;
    if (!rpc::DecodeAuthSys(h.cred, sys)) {
      rpc::BeginDenied(w, h.xid, rpc::kAuthError);
      w.U32(rpc::kAuthBadCred);
      return false;
    }
    who = {sys.uid, sys.gid, std::move(sys.gids)};
    if (who.uid == 0 && owner != 0) who.uid = owner;
  } else {
    who = {owner, owner == 0 ? 0 : static_cast<uint32_t>(::getegid()), {}};
  }
  return true;
}

void Server::Impl::Dispatch(const rpc::CallHeader& h, xdr::Reader& r, const std::string& peer, Reply& out) {
  auto& w = out.w;
  uint32_t version, procs;
  if (h.prog == kNfsProgram) {
    version = kNfsVersion;
    procs = kCommit + 1;
  } else if (h.prog == kMountProgram) {
    version = kMountVersion;
    procs = kMountExport + 1;
  } else {
    rpc::BeginAccepted(w, h.xid, rpc::kProgUnavail);
    return;
  }
  if (h.vers != version) {
    rpc::BeginAccepted(w, h.xid, rpc::kProgMismatch);
    w.U32(version);
    w.U32(version);
    return;
  }
  if (h.proc >= procs) {
    rpc::BeginAccepted(w, h.xid, rpc::kProcUnavail);
    return;
  }
  rpc::BeginAccepted(w, h.xid, rpc::kSuccess);
  bool decoded = h.prog == kNfsProgram ? NfsCall(*this, h.proc, r, out) : MountCall(*this, h.proc, r, peer, out);
  if (!decoded) {
    w.Truncate(0);
    out.bulk.reset();
    out.bulk_len = 0;
    rpc::BeginAccepted(w, h.xid, rpc::kGarbageArgs);
  }
}

void Server::Impl::Respond(const std::shared_ptr<Conn>& c, const rpc::Record& rec, bool alone) {
  Reply reply;
  if (alone) reply.ahead = &c->ahead;
  bool answered = Answer(rec.View(), c->peer, c->owner, reply);
  --c->answering;
  if (!answered) return;
  std::lock_guard wl(c->write_mu);
  std::function<void()> blocked;
  if (alone) {
    blocked = [&] {
      std::lock_guard lock(c->mu);
      HandOver(c);
    };
  }
  if (!SendReply(c->fd.get(), reply, blocked)) ::shutdown(c->fd.get(), SHUT_RDWR);
}

void Server::Impl::HandOver(const std::shared_ptr<Conn>& c) {
  if (!c->solo) return;
  c->solo = false;
  c->leading = false;
  c->cv.notify_one();
  if (c->idle == 0 && c->threads < opts.max_inflight + 1) Spawn(c);
}

void Server::Impl::Watch(Clock::time_point now) {
  std::lock_guard sl(conn_mu);
  for (auto& c : conns) {
    std::lock_guard cl(c->mu);
    if (c->solo && now - c->solo_since >= kSoloLimit) HandOver(c);
  }
}

void Server::Impl::Spawn(const std::shared_ptr<Conn>& c) {
  ++c->threads;
  std::thread([this, c] { ConnThread(c); }).detach();
}

namespace {

// Reads what arrived on c's socket (by its leader, c.mu not held); complete
// records are added to `records`.
Error ReadRecords(Conn& c, std::vector<rpc::Record>& records) {
  auto buf = c.reader.Buffer();
  ssize_t n = ::recv(c.fd.get(), buf.data(), buf.size(), c.reader.Direct() ? MSG_WAITALL : 0);
  if (n < 0 && errno == EINTR) return {};
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Nothing arrived for partial_record_limit (the receive timeout): fine
    // between records, not in the middle of one.
    return c.reader.Partial() ? ErrStalledRecord : Error();
  }
  if (n <= 0) return n == 0 ? ErrEOF : Error::FromErrno(errno);
  return c.reader.Commit(static_cast<size_t>(n), records);
}

// Counts n records just read as being answered (c.mu held); whether the one
// record is the leader's to answer alone: no other record came with it,
// every earlier one has its reply made (a client waiting for one may be sent
// the next), and the client has sent one at a time for a while. A body read
// in place leaves what follows it unseen in the socket.
bool AnswersAlone(Conn& c, size_t n) {
  c.answering += static_cast<int>(n);
  bool lone = n == 1 && c.answering == 1 && c.queue.empty() && !c.reader.Partial();
  if (lone && c.reader.Direct()) {
    int pending = 0;
    lone = ::ioctl(c.fd.get(), FIONREAD, &pending) == 0 && pending == 0;
  }
  c.lone_run = lone ? c.lone_run + 1 : 0;
  return lone && c.lone_run > kLoneRun;
}

}  // namespace

bool Server::Impl::HasRoom(const Conn& c) const {
  return c.inflight < opts.max_inflight &&
         (c.inflight == 0 || c.inflight_bytes + opts.max_record <= opts.max_inflight_bytes);
}

void Server::Impl::Finished(Conn& c, const rpc::Record& rec) {
  if (--c.inflight == 0) c.idle_since = IdleNow();
  c.inflight_bytes -= rec.size;
  if (!c.leading) c.cv.notify_one();  // room to read again
}

void Server::Impl::ConnThread(std::shared_ptr<Conn> c) {
  std::vector<rpc::Record> records;  // kept from read to read
  std::unique_lock lock(c->mu);
  while (true) {
    if (!c->queue.empty()) {
      AnswerQueued(c, lock);
      continue;
    }
    if (c->closing) break;
    if (!c->leading && HasRoom(*c)) {
      Lead(c, lock, records);
      continue;
    }
    if (!Rest(c, lock)) break;
  }
  Leave(c, lock);
}

void Server::Impl::AnswerQueued(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock) {
  rpc::Record rec = std::move(c->queue.front());
  c->queue.pop_front();
  lock.unlock();
  Respond(c, rec, false);
  lock.lock();
  Finished(*c, rec);
}

void Server::Impl::Lead(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock,
                        std::vector<rpc::Record>& records) {
  c->leading = true;
  lock.unlock();
  Error err = ReadRecords(*c, records);
  lock.lock();
  if (!err && !records.empty() && AnswersAlone(*c, records.size())) {
    rpc::Record only = std::move(records[0]);
    records.clear();
    AnswerAlone(c, lock, only);
    return;
  }
  c->leading = false;
  if (err) {
    if (!Is(err, ErrEOF)) {
      log::Logger::Default().Debug("nfs: closing connection", {{"peer", c->peer}, {"err", err}});
    }
    c->closing = true;
    ::shutdown(c->fd.get(), SHUT_RDWR);
    c->cv.notify_all();
    records.clear();
    return;
  }
  if (records.empty()) return;  // a record is still arriving: read on
  HandOut(c, lock, records);
}

void Server::Impl::AnswerAlone(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock,
                               const rpc::Record& only) {
  ++c->inflight;
  c->inflight_bytes += only.size;
  c->solo = true;
  c->solo_since = Clock::now();
  lock.unlock();
  ++solo_answers;
  if (!watching.load(std::memory_order_relaxed)) {
    std::lock_guard wl(watch_mu);
    watching = true;
    watch_cv.notify_one();
  }
  Respond(c, only, true);
  lock.lock();
  if (c->solo) {
    // Still the leader: nothing to wake, this thread reads next.
    c->solo = false;
    c->leading = false;
    if (--c->inflight == 0) c->idle_since = IdleNow();
    c->inflight_bytes -= only.size;
  } else {
    Finished(*c, only);
  }
}

void Server::Impl::HandOut(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock,
                           std::vector<rpc::Record>& records) {
  const int max_threads = opts.max_inflight + 1;
  for (auto& rec : records) {
    ++c->inflight;
    c->inflight_bytes += rec.size;
  }
  for (size_t i = 1; i < records.size(); ++i) c->queue.push_back(std::move(records[i]));
  rpc::Record first = std::move(records[0]);
  records.clear();
  // Another thread reads next, and others take the queued records.
  int wanted = static_cast<int>(c->queue.size()) + 1;
  for (int i = 0; i < wanted; ++i) c->cv.notify_one();
  for (int i = c->idle; i < wanted && c->threads < max_threads; ++i) Spawn(c);
  lock.unlock();
  Respond(c, first, false);
  lock.lock();
  Finished(*c, first);
}

bool Server::Impl::Rest(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock) {
  ++c->idle;
  bool woke = c->cv.wait_for(lock, opts.worker_idle,
                             [&] { return !c->queue.empty() || c->closing || (!c->leading && HasRoom(*c)); });
  --c->idle;
  return woke || c->threads <= 1;  // an idle thread ends while another is left to read
}

void Server::Impl::Leave(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock) {
  bool last = --c->threads == 0;
  lock.unlock();
  if (last) {
    c->ahead.Stop();  // nothing is read once the server may be gone
    std::lock_guard sl(conn_mu);
    conns.erase(c);
    conn_cv.notify_all();
  }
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
