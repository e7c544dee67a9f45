// The server's shared state and the procedure tables (not part of the API).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "net/socket.h"
#include "nfs/handler.h"
#include "nfs/open_files.h"
#include "nfs/read_ahead.h"
#include "nfs/rpc.h"
#include "nfs/server.h"
#include "nfs/xdr.h"

namespace velmora::nfs {

// Zero bytes that pad a READ's data to a multiple of four.
inline constexpr char kZeros[4] = {0, 0, 0, 0};

// Who asks: the user, group and further groups a call is served as.
struct Caller {
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> gids;
  bool InGroup(uint32_t g) const { return g == gid || std::find(gids.begin(), gids.end(), g) != gids.end(); }
};

// A reply being built: the XDR part and, for READ, the data that follows it.
// ahead is the connection's read-ahead when its client sends one call at a
// time (null otherwise); caller is who the call is served as.
struct Reply {
  xdr::Writer w{512};
  rpc::Bytes bulk;
  size_t bulk_len = 0;
  ReadAhead* ahead = nullptr;
  Caller caller;
};

// After this many records in a row arrived alone, the client is taken to send
// one request at a time, and the reader answers the next ones itself.
constexpr int kLoneRun = 8;
// How long the reader may answer a record alone before reading passes to
// another thread, and how often that is looked at.
constexpr auto kSoloLimit = std::chrono::milliseconds(2);
constexpr auto kSoloCheck = std::chrono::milliseconds(1);
// The watch thread rests when no record was answered alone for this long.
constexpr auto kSoloRest = std::chrono::seconds(1);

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

struct Server::Impl {
  Impl(std::shared_ptr<Handler> h, ServerOptions o);

  std::shared_ptr<Handler> handler;
  ServerOptions opts;
  OpenFiles files;
  uint64_t write_verifier;

  // Mounts reported by DUMP (bounded).
  std::mutex mount_mu;
  std::vector<std::pair<std::string, std::string>> mounts;  // host, path

  // Recent exclusive creates: path -> verifier (bounded), so a retransmitted
  // CREATE EXCLUSIVE succeeds.
  std::mutex excl_mu;
  std::map<std::string, uint64_t> exclusive;

  // Connections.
  std::mutex conn_mu;
  std::condition_variable conn_cv;
  std::set<std::shared_ptr<Conn>> conns;
  int stop_fd = -1;
  std::atomic<bool> serving{false};

  // Users whose connections were refused (each logged once).
  std::mutex refused_mu;
  std::set<uint32_t> refused;
  bool refused_unknown = false;

  // The owner of an accepted connection when it may be served.
  std::optional<uint32_t> Allowed(int fd);
  // Now by opts.idle_clock.
  Clock::time_point IdleNow() const { return opts.idle_clock ? opts.idle_clock() : Clock::now(); }
  // With the table full (conn_mu held): closes the connection idle longest
  // past idle_limit to make room for a new one; false when none may go.
  bool MakeRoom();

  // Answers one record of a connection owned by `owner`; false when it is
  // dropped.
  bool Answer(std::span<const char> record, const std::string& peer, uint32_t owner, Reply& out);
  // Who the call is served as (out.caller); false when its credential is
  // refused, the denial then written as the reply.
  bool CheckCaller(const rpc::CallHeader& h, uint32_t owner, Reply& out);
  // Runs the call's procedure, or answers why none runs.
  void Dispatch(const rpc::CallHeader& h, xdr::Reader& r, const std::string& peer, Reply& out);

  // A thread of connection c (see Conn); Spawn starts one (c->mu held). Its
  // steps below are taken with c->mu held (`lock`), which each lets go while
  // reading or answering.
  void ConnThread(std::shared_ptr<Conn> c);
  void Spawn(const std::shared_ptr<Conn>& c);
  // Answers the first queued record.
  void AnswerQueued(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock);
  // The leader's turn: reads the socket and answers or hands out what came
  // (`records` is this thread's, kept empty between turns).
  void Lead(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock, std::vector<rpc::Record>& records);
  // The leader answers a lone record itself and reads on.
  void AnswerAlone(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock, const rpc::Record& only);
  // Queues all records but the first for other threads, lets another thread
  // read next and answers the first.
  void HandOut(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock, std::vector<rpc::Record>& records);
  // Waits for work; false when this thread is to end.
  bool Rest(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock);
  // Ends this thread; the last one ends the connection.
  void Leave(const std::shared_ptr<Conn>& c, std::unique_lock<std::mutex>& lock);
  // Whether c may take more records off its socket.
  bool HasRoom(const Conn& c) const;
  // A record of c has been answered.
  void Finished(Conn& c, const rpc::Record& rec);
  // Answers a record of c and sends the reply. When the leader answers it
  // alone and the reply has to wait for the client, reading is handed over
  // first.
  void Respond(const std::shared_ptr<Conn>& c, const rpc::Record& rec, bool alone);
  // Passes reading from a leader answering alone to another thread (c->mu held).
  void HandOver(const std::shared_ptr<Conn>& c);
  // Hands reading over where a leader has answered alone too long.
  void Watch(Clock::time_point now);

  // The watch thread: it looks at connections while records are answered
  // alone (watching), and rests otherwise.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  std::atomic<bool> watching{false};
  std::atomic<uint64_t> solo_answers{0};
};

// PeerOwner through one of the kernel's tables: the socket diagnostics
// netlink interface, or /proc/net/tcp and tcp6.
enum class PeerTable { kSockDiag, kProc };
Result<uint32_t> PeerOwnerBy(PeerTable table, int fd);

// Procedure bodies: they decode their arguments from r and write the result
// after the accepted-reply header; false means the arguments did not decode.
bool NfsCall(Server::Impl& s, uint32_t proc, xdr::Reader& r, Reply& out);
bool MountCall(Server::Impl& s, uint32_t proc, xdr::Reader& r, const std::string& peer, Reply& out);

}  // namespace velmora::nfs
