// Who owns the other end of a loopback connection, as the kernel tells it:
// the socket diagnostics netlink interface, else /proc/net/tcp and tcp6.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "net/socket.h"
#include "nfs/server.h"
#include "server_internal.h"

namespace velmora::nfs {

namespace {

// The two ends of an accepted connection, from the server's side.
struct Ends {
  sockaddr_storage local{}, peer{};
};

Result<Ends> EndsOf(int fd) {
  Ends e;
  socklen_t len = sizeof e.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &len) != 0) return Error::FromErrno(errno);
  len = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &len) != 0) return Error::FromErrno(errno);
  if (e.local.ss_family != e.peer.ss_family || (e.local.ss_family != AF_INET && e.local.ss_family != AF_INET6))
    return Error::New("not a TCP/IP connection");
  return e;
}

// The address bytes (4 or 16) and the port (network order) of an end.
std::pair<const void*, size_t> AddrBytes(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return {&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4};
  return {&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16};
}
uint16_t PortOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port;
}

// Only a connecting socket that is alive and connected names its owner: one
// closed before the connection was accepted waits out its close owned by
// nobody, which the kernel reports as user 0.
constexpr int kEstablished = 1;  // TCP_ESTABLISHED, "01" in /proc/net/tcp

// Asks the kernel for the one TCP socket whose own end is the peer's address
// and whose far end is ours: the connecting socket.
Result<uint32_t> DiagOwner(const Ends& e) {
  net::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.Valid()) return Errorf("sock_diag: socket: {}", Error::FromErrno(errno));
  timeval tv{2, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(e.peer.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto [src, n] = AddrBytes(e.peer);
  std::memcpy(msg.req.id.idiag_src, src, n);
  msg.req.id.idiag_sport = PortOf(e.peer);
  auto [dst, m] = AddrBytes(e.local);
  std::memcpy(msg.req.id.idiag_dst, dst, m);
  msg.req.id.idiag_dport = PortOf(e.local);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Errorf("sock_diag: send: {}", Error::FromErrno(errno));
  alignas(nlmsghdr) char buf[8192];
  ssize_t got;
  do got = ::recv(nl.get(), buf, sizeof buf, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return Errorf("sock_diag: receive: {}", Error::FromErrno(errno));
  int left = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return Errorf("sock_diag: {}", Error::FromErrno(-err->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state != kEstablished) return Errorf("sock_diag: the connecting socket is in state {}", m->idiag_state);
      return m->idiag_uid;
    }
  }
  return Error::New("sock_diag: no answer");
}

// An end as /proc/net/tcp writes it: the address as 32-bit words in the
// machine's order, each in 8 hexadecimal digits, ":" and the port in 4.
std::string ProcEnd(const sockaddr_storage& ss) {
  auto [bytes, n] = AddrBytes(ss);
  std::string text;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t word;
    std::memcpy(&word, static_cast<const char*>(bytes) + i, 4);
    text += fmt::format("{:08X}", word);
  }
  return text + fmt::format(":{:04X}", ntohs(PortOf(ss)));
}

Result<uint32_t> ProcOwner(const Ends& e) {
  const char* table = e.peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return Errorf("{}: cannot be read", table);
  std::string own = ProcEnd(e.peer), far = ProcEnd(e.local);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues, timer, retrnsmt;
    uint32_t uid;
    if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retrnsmt >> uid)) continue;
    if (local != own || remote != far) continue;
    if (st != fmt::format("{:02X}", kEstablished)) return Errorf("{}: the connecting socket is in state {}", table, st);
    return uid;
  }
  return Errorf("{}: no socket {} -> {}", table, own, far);
}

}  // namespace

Result<uint32_t> PeerOwnerBy(PeerTable table, int fd) {
  auto ends = EndsOf(fd);
  if (!ends) return Errorf("peer owner: {}", ends.error());
  return table == PeerTable::kSockDiag ? DiagOwner(*ends) : ProcOwner(*ends);
}

Result<uint32_t> PeerOwner(int fd) {
  auto uid = PeerOwnerBy(PeerTable::kSockDiag, fd);
  if (uid) return uid;
  auto fallback = PeerOwnerBy(PeerTable::kProc, fd);
  if (fallback) return fallback;
  return Errorf("{}; {}", uid.error(), fallback.error());
}

}  // namespace velmora::nfs
