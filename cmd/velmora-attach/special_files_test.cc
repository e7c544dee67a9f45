// Symbolic links and special files (fifos, sockets, device nodes) through a
// real mount: made on a server that keeps them, refused by the demo drive.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// Our server over a demo tree, with what the demo tree lacks: it keeps the
// links and special files made in its root (SYMLINK, MKNOD) and answers
// LOOKUP, GETATTR and READLINK for them. Every other call is the real
// server's.
class KeepingServer {
 public:
  // What a SYMLINK or MKNOD made.
  struct Made {
    // The numbers are those of the NFSv3 wire format. The device numbers stay 0 for links, fifos
    // and sockets.
    uint32_t type = 0, mode = 0, major = 0, minor = 0;
    std::string target;  // of a link
  };

  // Port 0 lets the kernel pick a free port, which is read back for the tests. The accepting
  // thread starts last, when the listener it uses is in place.
  KeepingServer() : server_(nfs::NewHandler(memvfs::Demo())) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    port_ = net::LocalPort(listener_.get());
    accepting_ = std::thread([this] { Accept(); });
  }
  ~KeepingServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Shutting the listener down makes accept4 fail and ends this thread, so no connection is
    // added while the lists are walked below.
    accepting_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    // Closed after the threads are joined, so that no descriptor number can be reused while a
    // Serve still reads from it.
    for (int fd : fds_) ::close(fd);
  }
  int Port() const { return port_; }
  // Gives a copy made under the lock, since connection threads may change the map while a test
  // looks at the result.
  std::optional<Made> Find(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = made_.find(name);
    if (it == made_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr uint32_t kTypeLink = 5;

  void Accept() {
    while (true) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Answers one connection, call after call, until a read or write fails. A call comes as
  // fragments, each behind a 4-byte mark: the top bit says it is the last, the other 31 give its
  // length. So 0x80000028 is a last fragment of 40 bytes.
  void Serve(int fd) {
    while (true) {
      std::string call;
      for (bool last = false; !last;) {
        char mark[4];
        if (net::ReadFull(fd, mark, 4)) return;
        uint32_t m = nfs::xdr::Load32(mark);
        last = (m & 0x80000000u) != 0;
        size_t at = call.size();
        call.resize(at + (m & 0x7fffffff));
        if (net::ReadFull(fd, call.data() + at, call.size() - at)) return;
      }
      std::string reply;
      // Kept goes first and leaves reply untouched when it declines, so the real server then sees
      // the unchanged call. When neither has a reply, nothing is sent and the next call is read.
      if (!Kept(call, reply) && !server_.Answer(call, reply)) continue;
      if (net::WriteAll(fd, reply.data(), reply.size())) return;
    }
  }

  // Reads past the attributes a client wants set, keeping only the mode. Every field must be
  // consumed just as it was sent, each value only when its flag says it is there, or the link
  // target or device numbers behind it would be read from the wrong place.
  static void SkipSattr(nfs::xdr::Reader& r, uint32_t* mode) {
    if (r.Bool()) *mode = r.U32();
    if (r.Bool()) r.U32();  // uid
    if (r.Bool()) r.U32();  // gid
    if (r.Bool()) r.U64();  // size
    for (int i = 0; i < 2; ++i)
      if (r.U32() == 2) r.U64();  // a time of the client's
  }
  // Writes the attributes in the fixed order of NFSv3; a field left out would shift all those
  // after it. The size is the length of the target, which is what lstat shows for a link and 0 for
  // the rest.
  static void PutAttr(nfs::xdr::Writer& w, const std::string& name, const Made& m) {
    w.U32(m.type);
    w.U32(m.mode & 07777);
    w.U32(1);
    w.U32(static_cast<uint32_t>(::getuid()));
    w.U32(static_cast<uint32_t>(::getgid()));
    w.U64(m.target.size());
    w.U64(m.target.size());
    w.U32(m.major);
    w.U32(m.minor);
    w.U64(1);                            // fsid
    // Derived from the name, so repeated replies about one file carry the same id.
    w.U64(std::hash<std::string>{}(name));  // file id
    // Access, modification and change time: seconds in the upper 32 bits, nanoseconds (0) in the
    // lower.
    for (int i = 0; i < 3; ++i) w.U64(uint64_t{1700000000} << 32);
  }
  // The handle carries the name itself, so GETATTR and READLINK find the entry without another
  // table: "kept:fifo" leads back to "fifo".
  static std::string HandleOf(const std::string& name) { return "kept:" + name; }

  // The reply to a call about what this server keeps; false for any other.
  bool Kept(const std::string& call, std::string& reply) {
    nfs::xdr::Reader r(call);
    nfs::rpc::CallHeader h;
    // Calls of other programs, such as the mount service, are left to the real server.
    if (nfs::rpc::DecodeCall(r, h) != nfs::rpc::HeaderResult::kOk || h.prog != nfs::kNfsProgram) return false;
    nfs::xdr::Writer w;
    nfs::rpc::BeginAccepted(w, h.xid, nfs::rpc::kSuccess);
    std::lock_guard lock(mu_);
    switch (h.proc) {
      case nfs::kSymlink:
      case nfs::kMknod: {
        // The folder's handle is read only to get past it; entries are kept by name alone.
        r.Opaque(nfs::kMaxHandle);
        std::string name(r.Opaque(nfs::kMaxName));
        Made m;
        if (h.proc == nfs::kSymlink) {
          m.type = kTypeLink;
          SkipSattr(r, &m.mode);
          m.target = std::string(r.Opaque(1 << 20));
        } else {
          // MKNOD sends the type before the attributes, while SYMLINK sends no type and puts the
          // target behind them.
          m.type = r.U32();
          SkipSattr(r, &m.mode);
          // Only devices carry two numbers on the wire; for a fifo or socket there is nothing more
          // to read.
          if (m.type == 3 || m.type == 4) {  // block and character devices
            m.major = r.U32();
            m.minor = r.U32();
          }
        }
        // Checked before the map changes, so a call that could not be decoded records nothing.
        if (!r.Ok()) return false;
        made_[name] = m;
        w.U32(nfs::kOK);
        // In these replies the handle is optional and has a flag before it; the LOOKUP reply below
        // has none.
        w.Bool(true);
        w.Opaque(HandleOf(name));
        w.Bool(true);
        PutAttr(w, name, m);
        w.Bool(false);  // no folder attributes before
        w.Bool(false);  // nor after
        break;
      }
      case nfs::kLookup: {
        r.Opaque(nfs::kMaxHandle);
        std::string name(r.Opaque(nfs::kMaxName));
        auto it = made_.find(name);
        // A name not made here goes to the real server, so the demo tree stays visible beside the
        // kept entries.
        if (!r.Ok() || it == made_.end()) return false;
        w.U32(nfs::kOK);
        w.Opaque(HandleOf(name));
        w.Bool(true);
        PutAttr(w, name, it->second);
        w.Bool(false);
        break;
      }
      case nfs::kGetAttr:
      case nfs::kReadLink: {
        std::string fh(r.Opaque(nfs::kMaxHandle));
        if (!r.Ok() || !HasPrefix(fh, "kept:")) return false;
        std::string name = fh.substr(5);
        auto it = made_.find(name);
        if (it == made_.end()) {
          w.U32(nfs::kErrStale);
          // A failed READLINK still has the flag for optional attributes; a failed GETATTR ends
          // with the status.
          if (h.proc == nfs::kReadLink) w.Bool(false);
        } else if (h.proc == nfs::kGetAttr) {
          w.U32(nfs::kOK);
          PutAttr(w, name, it->second);
        } else {
          w.U32(nfs::kOK);
          w.Bool(false);
          w.Opaque(it->second.target);
        }
        break;
      }
      default:
        return false;
    }
    // Serve sends the reply as it stands, so it has to be complete before it is copied out.
    nfs::rpc::Seal(w);
    reply.assign(w.Data(), w.Size());
    return true;
  }

  nfs::Server server_;
  net::Fd listener_;
  int port_ = 0;
  std::thread accepting_;
  // Guards fds_, conns_ and made_, which the accepting thread, the connection threads and the
  // tests share.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::map<std::string, Made> made_;
};

class SpecialFilesTest : public mount::testing::FuseTest {
 protected:
  SpecialFilesTest() : FuseTest("velmora-special.") {}

  // Attaches the server at `port` at a new folder `name` of base_.
  std::string Attach(const std::string& name, int port) {
    const std::string dir = base_ + "/" + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Noted before the program runs, so the folder is listed even when the attach fails.
    detach_.push_back(dir);
    process::Output out;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Error e = process::Run(ctx, {VELMORA_ATTACH_PROGRAM, "-port", std::to_string(port), "127.0.0.1:/", dir}, &out);
    cancel();
    EXPECT_FALSE(e) << e.message() << ": " << out.output;
    return dir;
  }
};

// Turns the result of a system call into 0 or its errno, which is read only on failure because
// success does not reset it.
int Fails(int rc) { return rc == 0 ? 0 : errno; }

// Exactly n bytes of repeated "folder/", cut where needed: 10 gives "folder/fol". The target need
// not exist.
std::string Target(size_t n) {
  std::string t;
  while (t.size() < n) t += "folder/";
  t.resize(n);
  return t;
}

std::string ReadLink(const std::string& path) {
  // Larger than the longest target tested, because readlink cuts a longer one without an error. A
  // failure comes back as text in angle brackets, so the comparison in the test shows the reason.
  std::string buf(8192, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return "<" + std::string(std::strerror(errno)) + ">";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

TEST_F(SpecialFilesTest, LinksAreMadeWithTargetsUpToTheLocalLimit) {
  KeepingServer server;
  const std::string dir = Attach("keeping", server.Port());
  if (HasFatalFailure()) return;
  struct Case {
    size_t length;
    int want;
  } cases[] = {{1, 0}, {4000, 0}, {4095, 0}, {4096, ENAMETOOLONG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("a target of {} bytes", c.length));
    const std::string name = fmt::format("link-{}", c.length), target = Target(c.length);
    ASSERT_EQ(Fails(::symlink(target.c_str(), (dir + "/" + name).c_str())), c.want) << std::strerror(errno);
    if (c.want) continue;
    auto made = server.Find(name);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->target, target);  // the whole target reached the server
    EXPECT_EQ(ReadLink(dir + "/" + name), target);
    struct stat st{};
    ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.length));
  }
}

TEST_F(SpecialFilesTest, FifosSocketsAndDevicesAreMadeWhereTheServerHasThem) {
  KeepingServer server;
  const std::string dir = Attach("keeping", server.Port());
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    mode_t mode;
    dev_t dev;
    uint32_t type;  // as the server was asked
  };
  std::vector<Case> cases = {
      {"fifo", S_IFIFO | 0640, 0, 7},
      {"socket", S_IFSOCK | 0600, 0, 6},
  };
  // The mask can only be read by setting it, so the second call puts it back. It is needed for the
  // mode expected at the server: with a mask of 022, 0666 arrives as 0644.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  // Making device nodes takes privileges, so these cases run only as root.
  if (::geteuid() == 0) {
    cases.push_back({"null", S_IFCHR | 0666, makedev(1, 3), 4});
    cases.push_back({"disk", S_IFBLK | 0660, makedev(8, 17), 3});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    ASSERT_EQ(Fails(::mknod(path.c_str(), c.mode, c.dev)), 0) << std::strerror(errno);
    auto made = server.Find(c.name);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->type, c.type);
    EXPECT_EQ(made->mode, c.mode & 07777 & ~umask);
    EXPECT_EQ(makedev(made->major, made->minor), c.dev);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.mode & S_IFMT);
    // The device number has to survive both ways: split for the server on creation, and joined
    // again from its attributes.
    EXPECT_EQ(st.st_rdev, c.dev);
  }
}

TEST_F(SpecialFilesTest, TheDemoDriveRefusesLinksAndSpecialFiles) {
  auto serving = nfs::Serve(memvfs::Demo());
  ASSERT_TRUE(serving.ok()) << serving.error().message();
  const std::string dir = Attach("demo", serving->listener->Port());
  if (!HasFatalFailure()) {
    struct Case {
      const char* what;
      std::function<int(const std::string&)> make;  // given the path
      int want;
    };
    std::vector<Case> cases;
    for (size_t n : {1, 4000, 4095, 4096}) {
      // The longest target fails on its length alone; the shorter ones are refused because the
      // drive keeps no links. The length is captured by value, as the lambda runs after this loop.
      cases.push_back({"link", [n](const std::string& p) { return Fails(::symlink(Target(n).c_str(), p.c_str())); },
                       n > 4095 ? ENAMETOOLONG : EOPNOTSUPP});
    }
    cases.push_back({"fifo", [](const std::string& p) { return Fails(::mkfifo(p.c_str(), 0644)); }, EOPNOTSUPP});
    cases.push_back(
        {"socket", [](const std::string& p) { return Fails(::mknod(p.c_str(), S_IFSOCK | 0644, 0)); }, EOPNOTSUPP});
    // Without root the kernel would answer EPERM, and the drive's own refusal would not be seen.
    if (::geteuid() == 0) {
      cases.push_back({"device",
                       [](const std::string& p) { return Fails(::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3))); },
                       EOPNOTSUPP});
    }
    int i = 0;
    for (const Case& c : cases) {
      // The counter keeps the paths apart, since four cases are all called "link".
      const std::string path = fmt::format("{}/{}-{}", dir, c.what, i++);
      EXPECT_EQ(c.make(path), c.want) << c.what << " " << i;
      struct stat st{};
      // A refused call must leave no entry behind.
      EXPECT_EQ(Fails(::lstat(path.c_str(), &st)), ENOENT) << c.what << " " << i;
    }
  }
  // Detached while the server still answers, and only then is the listener closed. The detach is
  // not lazy, so it also fails if something still holds the mount.
  EXPECT_FALSE(process::Run(Context::Background(), {"fusermount3", "-u", dir}));
  EXPECT_FALSE(serving->listener->Close());
  EXPECT_EQ(serving->done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::attach
