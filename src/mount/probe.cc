// The RPC NULL probe: is an NFS server answering on the port?
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "internal.h"
#include "net/socket.h"

namespace velmora::mount {

namespace {

void Put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

uint32_t Get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::string NullCall() {
  std::string m;
  Put32(m, 0x80000028);  // record mark: last fragment, 40 bytes follow
  m += "TSY1";           // xid
  Put32(m, 0);           // call
  Put32(m, 2);           // RPC version
  Put32(m, 100003);      // NFS
  Put32(m, 3);           // version 3
  Put32(m, 0);           // NULL
  Put32(m, 0);           // credential: none, empty
  Put32(m, 0);
  Put32(m, 0);  // verifier: none, empty
  Put32(m, 0);
  return m;
}

Error NullRPC(int port, Duration limit) {
  const auto deadline = Clock::now() + limit;
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  auto conn = net::Dial(ctx, fmt::format("127.0.0.1:{}", port));
  cancel();
  if (!conn) return conn.error();
  // One deadline for all reading and writing.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) left = std::chrono::microseconds(1);
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(conn->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(conn->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::string call = NullCall();
  if (Error e = net::WriteAll(conn->get(), call.data(), call.size())) return e;
  unsigned char reply[12];
  if (Error e = net::ReadFull(conn->get(), reply, sizeof reply)) return Errorf("no reply: {}", e);
  if (std::memcmp(reply + 4, "TSY1", 4) != 0 || Get32(reply + 8) != 1) return Error::New("unexpected reply");
  return {};
}

}  // namespace velmora::mount
