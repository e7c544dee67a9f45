// Connections to an NFS server, and the pool that lends them to calls.
//
// The connections and the calls on them are ours: the arguments are written
// with libnfs's XDR routines, but every reply is read by our own checked
// decoding (xdr_reader.h), never by libnfs's, so a reply that is cut
// short, too large or garbled fails its call with EIO (logged once) and
// cannot harm the process. A reply whose body is malformed fails only its own
// call; one that cannot be matched to a call (a broken record, an unknown
// transaction id) drops the connection.
//
// A connection serves a single call at a time, so the pool keeps a few and
// lends each one to one call. Every call runs under one deadline (a soft
// mount), which also bounds its wait for a free connection, its connect and
// its retry: when the server stops answering, the connection is dropped and
// the call fails with EIO instead of hanging; the next call connects again.
// Once a call has timed out, the server is taken as not answering: for a
// second, calls (and those waiting for a connection) fail at once, and after
// that they get a short limit until the server answers again. So a hung
// server makes no operation wait much past the limit, even one the kernel
// turns into several calls one after another (a read it tries again, look-ups
// of one folder). A caller that gives up (a signal) ends its call at once
// with EINTR.
// Calls that may safely be repeated (reads, writes, lookups, attribute calls)
// are retried once on a fresh connection when the connection was lost (not
// when the server let the call time out).
#pragma once

// libnfs.h first: it defines what the raw headers use.
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "attach/xdr_reader.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace velmora::attach {

// The caller's credentials, sent as AUTH_SYS with every request.
struct Cred {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups (at most 16 are sent)
  // The caller waiting for the call, when one does (a FUSE request): when it
  // stops waiting (none when zero), and whether it gave up. Both hold only
  // while that caller waits: credentials kept for later work drop them (Kept).
  Clock::time_point deadline{};
  std::function<bool()> interrupted;

  bool operator==(const Cred& o) const { return uid == o.uid && gid == o.gid && groups == o.groups; }
  Cred Kept() const { return Cred{uid, gid, groups, {}, {}}; }
  bool Interrupted() const { return interrupted && interrupted(); }
};

// The most entries of one folder listing. A listing is held whole while it
// is read, about 200 bytes an entry with its handle and attributes, so this
// bounds it near 200 MB; it is also the most our own server keeps for paged
// listings, past which no listing of a folder stays consistent.
constexpr size_t kMaxFolderEntries = size_t{1} << 20;

struct ClientConfig {
  std::string host;             // server name or address
  int nfs_port = 2049;          // NFS program port
  int mount_port = 0;           // MOUNT program port; 0 means the NFS port
  std::string export_path = "/";
  Duration timeout = std::chrono::seconds(10);  // limit of every call and connect
  int connections = 4;          // pool size
  size_t max_folder_entries = kMaxFolderEntries;
  log::Logger logger;           // where malformed replies are told
};

class Connection;

// One request on a connection: `encode` writes its arguments and `take` reads
// the results of a reply the server accepted. A fault `take` leaves in the
// reader fails the call with EIO, whatever `take` returned.
struct Call {
  uint32_t program = NFS_PROGRAM;
  uint32_t version = NFS_V3;
  uint32_t procedure = 0;
  std::function<bool(ZDR*)> encode;
  // How many bytes the arguments may take past a kilobyte (the data of a
  // WRITE, the target of a SYMLINK).
  size_t size_hint = 0;
  std::function<Error(XdrReader&)> take;
  Error err;
  bool done = false;
  uint32_t xid = 0;
};

// One RPC connection, used by one thread at a time.
class Connection {
 public:
  explicit Connection(const ClientConfig& cfg) : cfg_(cfg) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Whether the last exchange lost the connection, whether that was because
  // the server did not answer in time, and whether the caller gave up.
  bool Failed() const { return failed_; }
  bool TimedOut() const { return timed_out_; }
  bool Interrupted() const { return interrupted_; }

  // Connects to the configured host's `port` (from a reserved port when
  // running as root, as servers that insist on one expect).
  Error Connect(int port, Clock::time_point deadline);
  // Drops the connection; calls still waiting end with EIO and `reason`.
  void Close(std::string reason);
  // The caller of the following requests: the credentials they carry, and
  // whether it gave up waiting.
  void SetCred(const Cred& c);
  // Drops what SetCred kept of the caller once its call is over.
  void ForgetCaller() {
    cred_.deadline = {};
    cred_.interrupted = nullptr;
  }
  // The deadline of the call under way (set by the pool).
  Clock::time_point Deadline() const { return deadline_; }
  void SetDeadline(Clock::time_point d) { deadline_ = d; }

  // Sends every call and reads the replies until each has its own or the
  // deadline passes; a lost or silent connection is closed, which ends the
  // waiting calls with EIO.
  void Exchange(std::initializer_list<Call*> calls, Clock::time_point deadline) {
    Exchange(std::vector<Call*>(calls), deadline);
  }
  void Exchange(const std::vector<Call*>& calls, Clock::time_point deadline);

 private:
  // The record of one call (its mark, header, credential and arguments) added to `out`.
  bool Encode(Call& c, std::vector<char>& out);
  // Handles one whole reply record; false when the connection can no longer be trusted.
  bool Deliver(std::span<const char> record, std::vector<Call*>& waiting);
  // Fails a call whose reply was malformed, and says so once in the log.
  void Malformed(Call& c, const std::string& what);
  // Closes the connection because of a fault in what the server sent.
  void Broken(const std::string& what);
  static void Finish(Call* c, Error e);

  const ClientConfig& cfg_;
  std::string machine_;
  int fd_ = -1;
  Cred cred_;
  std::vector<char> auth_;  // the AUTH_SYS body of cred_
  std::unique_ptr<char[]> record_;  // the reply being read, reused by every call
  Clock::time_point deadline_{};
  bool failed_ = false;
  bool timed_out_ = false;
  bool interrupted_ = false;
  std::string reason_;
};

// One request and its reply on a connection, under the connection's deadline.
template <class Args>
Error One(Connection& conn, uint32_t procedure, uint32_t (*encode)(ZDR*, Args*), Args* args,
          std::function<Error(XdrReader&)> take, size_t size_hint = 0) {
  Call c;
  c.procedure = procedure;
  c.encode = [&](ZDR* z) { return encode(z, args) != 0; };
  c.size_hint = size_hint;
  c.take = std::move(take);
  conn.Exchange({&c}, conn.Deadline());
  return c.err;
}

// The connections to the NFS program, at most `connections` at once.
class ConnectionPool {
 public:
  explicit ConnectionPool(const ClientConfig& cfg) : cfg_(cfg) {}

  // The limit of the next call: the configured one, or a short one while the
  // server is not answering.
  Duration CallTimeout() const;

  // Connects every connection of the pool now, so that the first reads after
  // mounting, which use them all at once, do not wait on connects. One that
  // cannot connect is left to the next call that needs it.
  void ConnectAll();

  // Runs `op` on a connected connection with the caller's credentials, all by
  // one deadline: the call's limit, or the caller's deadline when sooner.
  // Retries once on a new connection after a connection failure when
  // `idempotent`. A caller that gives up ends it at once with EINTR.
  template <class Op>
  auto Run(const Cred& c, bool idempotent, Op op) -> decltype(op(std::declval<Connection&>())) {
    Clock::time_point deadline = Clock::now() + CallTimeout();
    if (c.deadline != Clock::time_point{}) deadline = std::min(deadline, c.deadline);
    for (int attempt = 0;; attempt++) {
      if (Error e = Resting()) return e;
      Error waited;
      Lease lease = Acquire(c, deadline, &waited);
      if (waited) return waited;
      Connection& conn = *lease.conn;
      conn.SetCred(c);
      conn.SetDeadline(deadline);
      if (!conn.Connected()) {
        Error e = conn.Connect(cfg_.nfs_port, deadline);
        if (conn.TimedOut()) TimedOut();
        if (e) {
          conn.ForgetCaller();
          return e;
        }
      }
      auto r = op(conn);
      conn.ForgetCaller();  // its request may be answered and gone
      if (conn.TimedOut()) {
        TimedOut();
      } else if (!conn.Failed()) {
        unresponsive_ = false;
      }
      // A lost connection is worth one more try on a new one; a server that
      // let the call time out is not asked again (the caller waited enough),
      // nor one whose caller gave up.
      if (!conn.Failed() || conn.TimedOut() || conn.Interrupted() || !idempotent || attempt >= 1) return r;
    }
  }

 private:
  // A connection lent to one call; given back when it goes.
  struct Lease {
    ConnectionPool* pool;
    Connection* conn;
    Lease(ConnectionPool* p, Connection* c) : pool(p), conn(c) {}
    Lease(Lease&& o) noexcept : pool(o.pool), conn(std::exchange(o.conn, nullptr)) {}
    ~Lease() {
      if (conn) pool->Release(conn);
    }
  };
  // A free connection, waiting for one by the deadline; on failure the lease
  // holds none and `err` says why.
  Lease Acquire(const Cred& c, Clock::time_point deadline, Error* err);
  // A call timed out: the server is not answering.
  void TimedOut();
  // EIO while calls are not even tried (just after a call timed out).
  Error Resting() const;
  void Release(Connection* conn);

  const ClientConfig& cfg_;
  std::atomic<bool> unresponsive_{false};
  std::atomic<Clock::rep> timed_out_at_{0};  // when the last call timed out
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<Connection*> idle_;
};

}  // namespace velmora::attach
