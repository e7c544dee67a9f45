// nfs_bench: throughput of a loopback NFS version 3 server, driven by libnfs.
//
// Without flags it serves the demo tree on a fresh loopback port (from a
// child process) and measures that; with -nfsport, -mountport and -export it measures another server
// (for example nfs-ganesha started by the peers' start script). Figures, one
// line each: sequential write and read of a 256 MiB file (MiB/s), READDIRPLUS
// of a folder of 20,000 entries (seconds), GETATTR calls per second from 8
// connections.
//
//   nfs_bench                                   # our server over the demo tree
//   nfs_bench -nfsport 20490 -mountport 20491 -export /vfs
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nfsc/libnfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "nfs/serve.h"
#include "vfs/memvfs/memvfs.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_url;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Die(const std::string& what, nfs_context* nfs = nullptr) {
  std::fprintf(stderr, "nfs_bench: %s%s%s\n", what.c_str(), nfs ? ": " : "", nfs ? nfs_get_error(nfs) : "");
  std::exit(1);
}

nfs_context* Mount() {
  nfs_context* nfs = nfs_init_context();
  nfs_url* u = nfs_parse_url_dir(nfs, g_url.c_str());
  if (!u) Die("parse " + g_url, nfs);
  if (nfs_mount(nfs, u->server, u->path) != 0) Die("mount " + g_url, nfs);
  nfs_destroy_url(u);
  return nfs;
}

// Runs the context's event loop until done() holds.
template <class Done>
void Loop(nfs_context* nfs, Done done) {
  while (!done()) {
    pollfd p{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
    if (::poll(&p, 1, 1000) < 0) Die("poll");
    if (nfs_service(nfs, p.revents) < 0) Die("service", nfs);
  }
}

// Sequential transfer of `size` bytes in 1 MiB calls, `window` of them in flight.
struct Transfer {
  nfs_context* nfs;
  nfsfh* fh;
  uint64_t size, next = 0, done = 0;
  int inflight = 0;
  std::vector<char>* buf;
  bool write;
  static constexpr uint64_t kChunk = 1 << 20;

  static void Cb(int err, nfs_context* nfs, void* data, void* priv) {
    auto* t = static_cast<Transfer*>(priv);
    if (err < 0) Die(std::string("transfer: ") + static_cast<char*>(data));
    if (!t->write && err > 0) std::memcpy(t->buf->data(), data, std::min<size_t>(err, t->buf->size()));
    t->done += err;
    --t->inflight;
    t->Issue();
  }
  void Issue() {
    while (inflight < 16 && next < size) {
      uint64_t n = std::min(kChunk, size - next);
      int rc = write ? nfs_pwrite_async(nfs, fh, next, n, buf->data(), Cb, this)
                     : nfs_pread_async(nfs, fh, next, n, Cb, this);
      if (rc != 0) Die("issue", nfs);
      next += n;
      ++inflight;
    }
  }
};

double Sequential(nfs_context* nfs, const char* path, uint64_t size, bool write) {
  nfsfh* fh = nullptr;
  int rc = write ? nfs_open2(nfs, path, O_CREAT | O_TRUNC | O_RDWR, 0644, &fh) : nfs_open(nfs, path, O_RDONLY, &fh);
  if (rc != 0) Die(std::string("open ") + path, nfs);
  std::vector<char> buf(Transfer::kChunk, 'v');
  Transfer t{nfs, fh, size, 0, 0, 0, &buf, write};
  auto start = Clock::now();
  t.Issue();
  Loop(nfs, [&] { return t.inflight == 0 && t.next >= size; });
  double s = Seconds(start);
  if (t.done != size) Die("short transfer: " + std::to_string(t.done));
  nfs_close(nfs, fh);
  return size / (1024.0 * 1024.0) / s;
}

void MakeFolder(nfs_context* nfs, const std::string& dir, int entries) {
  nfs_mkdir(nfs, dir.c_str());
  struct Ctx {
    int next = 0, inflight = 0, failed = 0;
  } c;
  auto cb = [](int err, nfs_context* n, void* data, void* priv) {
    auto* c = static_cast<Ctx*>(priv);
    if (err < 0) ++c->failed;
    else nfs_close(n, static_cast<nfsfh*>(data));
    --c->inflight;
  };
  while (c.next < entries || c.inflight > 0) {
    while (c.inflight < 64 && c.next < entries) {
      char name[64];
      std::snprintf(name, sizeof name, "/entry-%06d", c.next++);
      if (nfs_creat_async(nfs, (dir + name).c_str(), 0644, cb, &c) != 0) Die("create", nfs);
      ++c.inflight;
    }
    int before = c.inflight;
    Loop(nfs, [&] { return c.inflight < before; });
  }
  if (c.failed) Die("create failed " + std::to_string(c.failed) + " times");
}

double ReadDirPlus(const std::string& dir, int entries) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    nfs_context* nfs = Mount();
    nfs_set_dircache(nfs, 0);
    auto start = Clock::now();
    nfsdir* d = nullptr;
    if (nfs_opendir(nfs, dir.c_str(), &d) != 0) Die("opendir", nfs);
    int n = 0;
    while (nfsdirent* e = nfs_readdir(nfs, d))
      if (std::strcmp(e->name, ".") && std::strcmp(e->name, "..")) ++n;
    nfs_closedir(nfs, d);
    best = std::min(best, Seconds(start));
    if (n != entries) Die("listed " + std::to_string(n) + " entries");
    nfs_destroy_context(nfs);
  }
  return best;
}

double GetAttrs(const char* path, int connections, double seconds) {
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      nfs_context* nfs = Mount();
      nfsfh* fh = nullptr;
      if (nfs_open(nfs, path, O_RDONLY, &fh) != 0) Die("open", nfs);
      ++ready;
      while (!go) std::this_thread::yield();
      uint64_t n = 0;
      nfs_stat_64 st;
      while (!stop) {
        if (nfs_fstat64(nfs, fh, &st) != 0) Die("getattr", nfs);
        ++n;
      }
      calls += n;
      nfs_close(nfs, fh);
      nfs_destroy_context(nfs);
    });
  }
  while (ready < connections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  double s = Seconds(start);
  for (auto& t : threads) t.join();
  return calls / s;
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fl("nfs_bench");
  auto& nfsport = fl.Int("nfsport", 0, "NFS port of another server (default: serve the demo tree here)");
  auto& mountport = fl.Int("mountport", 0, "MOUNT port of that server (default: the NFS port)");
  auto& exp = fl.String("export", "/", "export path of that server");
  auto& name = fl.String("name", "", "name printed for the server");
  auto& mib = fl.Int("mib", 256, "size of the sequential file in MiB");
  auto& entries = fl.Int("entries", 20000, "entries of the listed folder");
  auto& conns = fl.Int("connections", 8, "connections of the GETATTR figure");
  auto& secs = fl.Int("seconds", 3, "seconds of the GETATTR figure");
  auto& only = fl.String("figures", "write,read,readdirplus,getattr", "figures to measure, comma-separated");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = fl.Parse(args)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  int port = static_cast<int>(nfsport);
  pid_t server_pid = -1;
  int to_server = -1;
  if (port == 0) {
    // Our server runs in a child process of its own, as a peer server would:
    // client and server then share no allocator, address space or locks.
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) Die("pipe");
    server_pid = ::fork();
    if (server_pid < 0) Die("fork");
    if (server_pid == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      auto s = nfs::Serve(memvfs::Demo());
      if (!s) Die("serve: " + s.error().message());
      int p = s->listener->Port();
      if (::write(port_pipe[1], &p, sizeof p) != sizeof p) Die("write port");
      char c;
      while (::read(stop_pipe[0], &c, 1) > 0) {
      }
      s->listener->Close();
      s->done.wait();
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    to_server = stop_pipe[1];
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) Die("server did not start");
    ::close(port_pipe[0]);
    if (name.empty()) name = "velmora";
  }
  if (name.empty()) name = "peer";
  int mport = mountport ? static_cast<int>(mountport) : port;
  g_url = "nfs://127.0.0.1" + exp + "?version=3&nfsport=" + std::to_string(port) +
          "&mountport=" + std::to_string(mport);

  nfs_context* nfs = Mount();
  // Names of our own, so a shared peer's other users are left alone.
  std::string file = "/nfs-bench-" + std::to_string(::getpid()) + ".bin";
  std::string dir = "/nfs-bench-" + std::to_string(::getpid());
  uint64_t size = static_cast<uint64_t>(mib) << 20;
  auto want = [&](std::string_view figure) {
    std::string list = "," + only + ",";
    return list.find("," + std::string(figure) + ",") != std::string::npos;
  };
  if (!want("write") && (want("read") || want("getattr"))) Die("the read and getattr figures need the write figure");
  if (want("write"))
    std::printf("%s: sequential write %lld MiB: %.1f MiB/s\n", name.c_str(), static_cast<long long>(mib),
                Sequential(nfs, file.c_str(), size, true));
  std::fflush(stdout);
  if (want("read"))
    std::printf("%s: sequential read %lld MiB: %.1f MiB/s\n", name.c_str(), static_cast<long long>(mib),
                Sequential(nfs, file.c_str(), size, false));
  std::fflush(stdout);
  if (want("readdirplus")) {
    MakeFolder(nfs, dir, static_cast<int>(entries));
    std::printf("%s: readdirplus %lld entries: %.3f s\n", name.c_str(), static_cast<long long>(entries),
                ReadDirPlus(dir, static_cast<int>(entries)));
  }
  std::fflush(stdout);
  if (want("getattr"))
    std::printf("%s: getattr from %lld connections: %.0f calls/s\n", name.c_str(), static_cast<long long>(conns),
                GetAttrs(file.c_str(), static_cast<int>(conns), static_cast<double>(secs)));
  std::fflush(stdout);

  // Leave the peer as it was.
  for (int i = 0; want("readdirplus") && i < entries; ++i) {
    char p[96];
    std::snprintf(p, sizeof p, "%s/entry-%06d", dir.c_str(), i);
    nfs_unlink(nfs, p);
  }
  if (want("readdirplus")) nfs_rmdir(nfs, dir.c_str());
  nfs_unlink(nfs, file.c_str());
  nfs_destroy_context(nfs);
  if (server_pid > 0) {
    ::close(to_server);
    int status = 0;
    ::waitpid(server_pid, &status, 0);
  }
  return 0;
}
