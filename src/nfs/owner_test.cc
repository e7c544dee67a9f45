// Who is served: only the user who owns the server and root, each connection's
// user named by the kernel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "nfs/testing/loopback_server.h"
#include "server_internal.h"

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;

using testing::Answered;
using testing::CapturedLog;
using testing::NfsServerTest;

TEST_F(NfsServerTest, OnlyTheOwnerAndRootAreServed) {
  server_->Close();
  serving_.join();
  CapturedLog log;
  std::atomic<int64_t> next{4242};  // the owner the check reports; -1: cannot be told
  ServerOptions opts;
  opts.owner = 1000;
  opts.max_connections = 2;
  opts.peer_owner = [&](int) -> Result<uint32_t> {
    if (next < 0) return Error::New("sock_diag: no answer");
    return static_cast<uint32_t>(next.load());
  };
  Start(opts);

  // Other users, and owners that cannot be told, are closed at once, each
  // logged once, and hold no place in the table.
  for (int64_t who : {4242, 4242, 4242, 4343, -1, -1}) {
    next = who;
    net::Fd c = Connect();
    EXPECT_FALSE(Answered(c.get())) << who;
  }
  EXPECT_EQ(log.Count("msg=\"nfs: refused a connection of another user\" uid=4242"), 1u) << log.Text();
  EXPECT_EQ(log.Count("uid=4343"), 1u) << log.Text();
  EXPECT_EQ(log.Count("nfs: refused a connection whose owner is unknown"), 1u) << log.Text();

  next = 1000;
  net::Fd own = Connect();
  next = 0;
  net::Fd root = Connect();
  EXPECT_TRUE(Answered(own.get()));
  EXPECT_TRUE(Answered(root.get()));
}

TEST(NfsPeerOwner, TheKernelNamesTheConnectingUser) {
  // Both of the kernel's tables name the owner of our own connections.
  for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
    auto l = net::Listen(where);
    if (!l && std::string_view(where) == "[::1]:0") continue;  // no IPv6 loopback here
    ASSERT_TRUE(l) << l.error().message();
    std::string host = std::string_view(where) == "127.0.0.1:0" ? "127.0.0.1" : "::1";
    auto c = net::Dial(Context::Background(), net::JoinHostPort(host, net::LocalPort(l->get())));
    ASSERT_TRUE(c) << c.error().message();
    net::Fd accepted(::accept4(l->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.Valid());
    for (auto table : {PeerTable::kSockDiag, PeerTable::kProc}) {
      auto owner = PeerOwnerBy(table, accepted.get());
      ASSERT_TRUE(owner) << owner.error().message();
      EXPECT_EQ(*owner, ::geteuid()) << where;
    }
    // A listening socket has no other end.
    EXPECT_FALSE(PeerOwner(l->get()));
  }

  // And of another user's: a child connects as "nobody" and waits.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(net::LocalPort(l->get())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
    char b;
    ::recv(fd, &b, 1, 0);  // until the parent closes its end
    ::_exit(0);
  }
  net::Fd accepted(::accept4(l->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.Valid());
  for (auto table : {PeerTable::kSockDiag, PeerTable::kProc}) {
    auto owner = PeerOwnerBy(table, accepted.get());
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, 65534u);
  }
  EXPECT_FALSE(accepted.Close());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(NfsPeerOwner, AConnectionClosedBeforeItIsAcceptedHasNoOwner) {
  // Its socket is gone (or waits out its close, owned by nobody): whoever it
  // belonged to, it must not pass for root. As root the child connects as
  // "nobody", so a wrong answer would also be a wrong user.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(net::LocalPort(l->get())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
    ::_exit(0);  // closes it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  net::Fd accepted(::accept4(l->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.Valid());
  for (auto table : {PeerTable::kSockDiag, PeerTable::kProc}) {
    auto owner = PeerOwnerBy(table, accepted.get());
    EXPECT_FALSE(owner) << "owner " << *owner << " by table " << static_cast<int>(table);
  }
  EXPECT_FALSE(PeerOwner(accepted.get()));
}

TEST_F(NfsServerTest, AnotherLocalUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A child that connects as "nobody" and sends a NULL call: exit status 0
  // when the server closed the connection without a reply.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char probe[44] = {0x80, 0, 0, 0x28, 'T', 'S', 'Y', '1', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x01, 0x86, 0xa3,
                                   0,    0, 0, 3,    0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, probe, sizeof probe, MSG_NOSIGNAL);
    char b[12];
    ::_exit(::recv(fd, b, sizeof b, MSG_WAITALL) == 12 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 3: setuid failed; 4: connect failed";
  // The server's own user is still served.
  net::Fd c = Connect();
  EXPECT_TRUE(Answered(c.get()));
}

}  // namespace
}  // namespace velmora::nfs
