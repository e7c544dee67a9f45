// A server whose folder listing never ends: the attached folder answers EIO
// while the program's memory stays bounded, and the program lives on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "attach/nfs_client.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "mount/testing/fuse_test.h"
#include "net/socket.h"
#include "nfs/protocol.h"
#include "nfs/rpc.h"
#include "nfs/serve.h"
#include "nfs/server.h"
#include "nfs/volume_handler.h"
#include "nfs/xdr.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

enum class Endless {
  kRepeats,   // every page starts the listing over (the cookie chain loops)
  kGoesOn,    // every page brings new names, and the end never comes
};

// Our server over a demo tree, except that READDIRPLUS never ends.
class EndlessServer {
 public:
  explicit EndlessServer(Endless how) : how_(how), server_(nfs::NewHandler(memvfs::Demo())) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    port_ = net::LocalPort(listener_.get());
    accepting_ = std::thread([this] { Accept(); });
  }
  ~EndlessServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    accepting_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  int Port() const { return port_; }
  uint64_t Pages() const { return pages_; }

 private:
  void Accept() {
    while (!stop_) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    while (true) {
      char mark[4];
      if (net::ReadFull(fd, mark, 4)) return;
      std::string call(nfs::xdr::Load32(mark) & 0x7fffffff, '\0');  // one fragment from libnfs
      if (net::ReadFull(fd, call.data(), call.size())) return;
      std::string reply;
      if (!Listing(call, reply) && !server_.Answer(call, reply)) continue;
      if (net::WriteAll(fd, reply.data(), reply.size())) return;
    }
  }
  // The reply of a READDIRPLUS call; false for any other call.
  bool Listing(const std::string& call, std::string& reply) {
    nfs::xdr::Reader r(call);
    nfs::rpc::CallHeader h;
    if (nfs::rpc::DecodeCall(r, h) != nfs::rpc::HeaderResult::kOk || h.prog != nfs::kNfsProgram ||
        h.proc != nfs::kReadDirPlus)
      return false;
    r.Opaque(nfs::kMaxHandle);
    uint64_t cookie = r.U64();
    ++pages_;
    nfs::xdr::Writer w;
    nfs::rpc::BeginAccepted(w, h.xid, nfs::rpc::kSuccess);
    w.U32(nfs::kOK);
    w.Bool(false);  // no folder attributes
    w.U64(1);       // verifier
    const uint64_t first = how_ == Endless::kRepeats ? 0 : cookie;
    for (uint64_t c = first + 1; c <= first + 200; ++c) {
      w.Bool(true);
      w.U64(c);  // file id
      w.Opaque(fmt::format("entry-{:012}", c));
      w.U64(c);  // cookie
      w.Bool(false);
      w.Bool(false);
    }
    w.Bool(false);
    w.Bool(false);  // not the end
    nfs::rpc::Seal(w);
    reply.assign(w.Data(), w.Size());
    return true;
  }

  Endless how_;
  nfs::Server server_;
  net::Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pages_{0};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

class EndlessListingTest : public mount::testing::FuseTest {
 protected:
  EndlessListingTest() : FuseTest("velmora-endless.") {}
};

// The peak resident memory of a process in KiB, or -1.
int64_t PeakKiB(pid_t pid) {
  auto status = files::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  size_t at = status->find("VmHWM:");
  return at == std::string::npos ? -1 : std::atoll(status->c_str() + at + 6);
}

TEST(EndlessListing, TheClientEndsItWithEIO) {
  for (Endless how : {Endless::kRepeats, Endless::kGoesOn}) {
    SCOPED_TRACE(how == Endless::kRepeats ? "the cookies repeat" : "new names forever");
    EndlessServer server(how);
    ClientConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.nfs_port = server.Port();
    cfg.max_folder_entries = 5000;  // the bound's behaviour, without a million entries
    Client client(cfg);
    const Cred me{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid()), {}};
    ASSERT_FALSE(client.Mount(me));
    auto list = client.ReadDirPlus(me, client.Root());
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(Is(list.error(), ErrEndlessListing)) << list.error().message();
    EXPECT_EQ(list.error().Errno(), EIO);
    EXPECT_LE(server.Pages(), how == Endless::kRepeats ? 2u : 26u);
  }
}

TEST_F(EndlessListingTest, AListingThatNeverEndsFailsWithEIOAndTheProgramLivesOn) {
  {
    EndlessServer server(Endless::kRepeats);
    const std::string dir = base_ + "/repeats";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    detach_.push_back(dir);
    process::Output out;
    ASSERT_FALSE(process::Run(Context::Background(),
                              {VELMORA_ATTACH_PROGRAM, "-owner", std::to_string(::getpid()), "-port",
                               std::to_string(server.Port()), "127.0.0.1:/", dir},
                              &out))
        << out.output;
    ASSERT_TRUE(HasPrefix(out.output, "pid ")) << out.output;
    const pid_t attach = std::atoi(out.output.c_str() + 4);

    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << std::strerror(errno);
    errno = 0;
    while (::readdir(d) != nullptr) {
    }
    EXPECT_EQ(errno, EIO);
    ::closedir(d);
    EXPECT_GT(server.Pages(), 0u);

    // It is still there, and it never held much more than the bound's worth.
    struct stat st{};
    EXPECT_EQ(::stat((dir + "/README.txt").c_str(), &st), 0) << std::strerror(errno);
    const int64_t peak = PeakKiB(attach);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 1 << 20) << "KiB";  // 1 GiB, with the sanitizers' own share
    EXPECT_FALSE(process::Run(Context::Background(), {"fusermount3", "-u", dir}));
  }
}

}  // namespace
}  // namespace velmora::attach
