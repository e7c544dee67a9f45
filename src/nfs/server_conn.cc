// A connection's threads: reading records, answering them and sending the
// replies (see Conn).
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "base/log.h"
#include "server_internal.h"

namespace velmora::nfs {

namespace {

const Error ErrStalledRecord = Error::New("nothing more of a record arrived in time");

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

}  // namespace velmora::nfs
