// Connections to an NFS server over libnfs's RPC layer, and the pool that
// lends them to calls.
//
// libnfs contexts are not thread-safe, so the pool keeps a few connections
// and lends each one to a single call at a time. Every call runs under its
// own deadline (a soft mount): when the server stops answering, the
// connection is dropped and the call fails with EIO instead of hanging; the
// next call connects again. Once a call has timed out, later calls get a
// short limit until the server answers again, so a hung server does not make
// every call wait the full limit. Calls that may safely be repeated (reads,
// writes, lookups, attribute calls) are retried once on a fresh connection
// when the connection was lost (not when the server let the call time out).
#pragma once

// libnfs.h first: it defines what the raw headers use.
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>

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

#include "base/context.h"
#include "base/error.h"

namespace velmora::attach {

// The caller's credentials, sent as AUTH_SYS with every request.
struct Cred {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups (at most 16 are sent)
  bool operator==(const Cred&) const = default;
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
};

class Connection;

// One request on a connection: `send` queues it (a libnfs *_async call) and
// `take` reads the reply while libnfs still owns it.
struct Call {
  std::function<int(rpc_context*, rpc_cb, void*)> send;
  std::function<Error(void*)> take;
  Error err;
  bool done = false;
  Connection* conn = nullptr;
};

// One RPC connection, used by one thread at a time.
class Connection {
 public:
  explicit Connection(const ClientConfig& cfg) : cfg_(cfg) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return nfs_ != nullptr; }
  // Whether the last exchange lost the connection, and whether that was
  // because the server did not answer in time.
  bool Failed() const { return failed_; }
  bool TimedOut() const { return timed_out_; }

  // Connects to `program` `version` at the configured host's `port`.
  Error Connect(int port, int program, int version, Duration timeout);
  // Drops the connection; calls still waiting end with EIO and `reason`.
  void Close(std::string reason);
  // The credentials of the following requests.
  void SetCred(const Cred& c);

  // Queues every call and serves the connection until each has its reply or
  // the deadline passes; a lost or silent connection is closed, which ends
  // the waiting calls with EIO.
  void Exchange(std::initializer_list<Call*> calls, Clock::time_point deadline) {
    Exchange(std::vector<Call*>(calls), deadline);
  }
  void Exchange(const std::vector<Call*>& calls, Clock::time_point deadline);

  // One call that libnfs cannot carry: it encodes every call into a buffer of
  // 4 KiB, so a SYMLINK with a target of some 4,000 bytes never leaves. Here
  // `encode` writes the arguments (at most args_bytes) with libnfs's own XDR
  // routines, the call goes out on this connection's socket while no other
  // call is under way on it, and `decode` reads the results of a successful
  // reply. A lost, silent or garbled connection is closed (EIO), as in
  // Exchange.
  Error LargeCall(uint32_t program, uint32_t version, uint32_t procedure, size_t args_bytes,
                  const std::function<bool(ZDR*)>& encode, const std::function<Error(ZDR*)>& decode,
                  Clock::time_point deadline);

 private:
  rpc_context* Rpc() const { return nfs_get_rpc_context(nfs_); }
  std::string ErrorText() const;
  // Sends or receives all of buf on the socket by the deadline; false when the
  // connection failed (it is then closed).
  bool SendAll(std::span<const char> buf, Clock::time_point deadline);
  bool ReceiveAll(std::span<char> buf, Clock::time_point deadline);
  // Waits until the socket is ready for `events`; false when it failed or the deadline passed.
  bool WaitFor(short events, Clock::time_point deadline);
  static void Finish(Call* c, Error e);
  static void OnReply(rpc_context*, int status, void* data, void* priv);

  const ClientConfig& cfg_;
  std::string machine_;
  nfs_context* nfs_ = nullptr;
  Cred cred_;
  bool cred_set_ = false;
  bool failed_ = false;
  bool timed_out_ = false;
  std::string reason_;
};

// One request and its reply on a connection; `take` reads the reply.
template <class Res, class Args>
Error One(Connection& conn, int (*fn)(rpc_context*, rpc_cb, Args*, void*), Args* args,
          const std::function<Error(Res*)>& take, Duration timeout) {
  Call c;
  c.send = [&](rpc_context* rpc, rpc_cb cb, void* p) { return fn(rpc, cb, args, p); };
  c.take = [&](void* data) { return take(static_cast<Res*>(data)); };
  conn.Exchange({&c}, Clock::now() + timeout);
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

  // Runs `op` on a connected connection with the caller's credentials;
  // retries once on a new connection after a connection failure when
  // `idempotent`.
  template <class Op>
  auto Run(const Cred& c, bool idempotent, Op op) -> decltype(op(std::declval<Connection&>())) {
    for (int attempt = 0;; attempt++) {
      Lease lease = Acquire();
      Connection& conn = *lease.conn;
      if (!conn.Connected()) {
        Error e = conn.Connect(cfg_.nfs_port, NFS_PROGRAM, NFS_V3, CallTimeout());
        if (conn.TimedOut()) unresponsive_ = true;
        if (e) return e;
      }
      conn.SetCred(c);
      auto r = op(conn);
      if (conn.TimedOut()) {
        unresponsive_ = true;
      } else if (!conn.Failed()) {
        unresponsive_ = false;
      }
      // A lost connection is worth one more try on a new one; a server that
      // let the call time out is not asked again (the caller waited enough).
      if (!conn.Failed() || conn.TimedOut() || !idempotent || attempt >= 1) return r;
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
  Lease Acquire();
  void Release(Connection* conn);

  const ClientConfig& cfg_;
  std::atomic<bool> unresponsive_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<Connection*> idle_;
};

}  // namespace velmora::attach
