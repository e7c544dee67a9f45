// nfs_bench: throughput of a loopback NFS version 3 server, driven by libnfs.
//
// Without flags it serves the demo tree on a fresh loopback port (from a
// child process) and measures that; with -nfsport, -mountport and -export it
// measures another server. With -ganesha it also starts nfs-ganesha through
// the peers' start script, measures it in the same run and prints the ratio
// of each figure (ours over ganesha's, higher is better for us).
//
// Figures, one line each: sequential write and read of a 256 MiB file in
// 1 MiB calls with 16 in flight (MiB/s); the same with one call in flight
// (single-stream, MiB/s); READDIRPLUS of a folder of 20,000 entries
// (seconds); GETATTR calls per second from 8 connections.
//
//   nfs_bench                                   # our server over the demo tree
//   nfs_bench -ganesha /work/shared/peers/ganesha/start
//   nfs_bench -nfsport 20490 -mountport 20491 -export /vfs
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nfsc/libnfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/process.h"
#include "harness.h"
#include "vfs/memvfs/memvfs.h"

using namespace velmora;
using bench::Seconds;

namespace {

std::string g_url;
pid_t g_peer = -1;  // a server this program started, stopped when it dies

[[noreturn]] void Die(const std::string& what, nfs_context* nfs = nullptr) {
  std::fprintf(stderr, "nfs_bench: %s%s%s\n", what.c_str(), nfs ? ": " : "", nfs ? nfs_get_error(nfs) : "");
  if (g_peer > 0) ::kill(g_peer, SIGTERM);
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
  int window;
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
    while (inflight < window && next < size) {
      uint64_t n = std::min(kChunk, size - next);
      int rc = write ? nfs_pwrite_async(nfs, fh, next, n, buf->data(), Cb, this)
                     : nfs_pread_async(nfs, fh, next, n, Cb, this);
      if (rc != 0) Die("issue", nfs);
      next += n;
      ++inflight;
    }
  }
};

double Sequential(nfs_context* nfs, const char* path, uint64_t size, bool write, int window) {
  nfsfh* fh = nullptr;
  int rc = write ? nfs_open2(nfs, path, O_CREAT | O_TRUNC | O_RDWR, 0644, &fh) : nfs_open(nfs, path, O_RDONLY, &fh);
  if (rc != 0) Die(std::string("open ") + path, nfs);
  std::vector<char> buf(Transfer::kChunk, 'v');
  Transfer t{nfs, fh, size, 0, 0, 0, &buf, write, window};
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
  auto listed = bench::LibnfsListing(g_url, dir, entries);
  if (!listed) Die(listed.error().message());
  return *listed;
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

// One figure of a server: its line and its value (higher_better tells how to
// read the ratio).
struct Figure {
  std::string key, label, unit;
  double value = 0;
  bool higher_better = true;
};

struct Settings {
  std::string only;
  int64_t mib, entries, conns, secs;
};

bool Wanted(const Settings& set, std::string_view figure) {
  for (std::string_view rest = set.only; !rest.empty();) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == figure) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Measures the wanted figures of the server at g_url, printing each line as it is measured.
std::vector<Figure> Measure(const std::string& name, const Settings& set) {
  std::vector<Figure> out;
  auto report = [&](Figure f) {
    if (f.unit == "s") std::printf("%s: %s: %.3f s\n", name.c_str(), f.label.c_str(), f.value);
    else std::printf("%s: %s: %.*f %s\n", name.c_str(), f.label.c_str(), f.unit == "MiB/s" ? 1 : 0, f.value,
                     f.unit.c_str());
    std::fflush(stdout);
    out.push_back(std::move(f));
  };
  nfs_context* nfs = Mount();
  // Names of our own, so a shared peer's other users are left alone.
  std::string file = "/nfs-bench-" + std::to_string(::getpid()) + ".bin";
  std::string dir = "/nfs-bench-" + std::to_string(::getpid());
  uint64_t size = static_cast<uint64_t>(set.mib) << 20;
  std::string mib = std::to_string(set.mib) + " MiB";
  if (Wanted(set, "write"))
    report({"write", "sequential write " + mib, "MiB/s", Sequential(nfs, file.c_str(), size, true, 16)});
  if (Wanted(set, "read"))
    report({"read", "sequential read " + mib, "MiB/s", Sequential(nfs, file.c_str(), size, false, 16)});
  if (Wanted(set, "stream-write"))
    report({"stream-write", "single-stream write " + mib, "MiB/s", Sequential(nfs, file.c_str(), size, true, 1)});
  if (Wanted(set, "stream-read"))
    report({"stream-read", "single-stream read " + mib, "MiB/s", Sequential(nfs, file.c_str(), size, false, 1)});
  if (Wanted(set, "readdirplus")) {
    MakeFolder(nfs, dir, static_cast<int>(set.entries));
    report({"readdirplus", "readdirplus " + std::to_string(set.entries) + " entries", "s",
            ReadDirPlus(dir, static_cast<int>(set.entries)), false});
  }
  if (Wanted(set, "getattr"))
    report({"getattr", "getattr from " + std::to_string(set.conns) + " connections", "calls/s",
            GetAttrs(file.c_str(), static_cast<int>(set.conns), static_cast<double>(set.secs))});

  // Leave the peer as it was.
  for (int i = 0; Wanted(set, "readdirplus") && i < set.entries; ++i) {
    char p[96];
    std::snprintf(p, sizeof p, "%s/entry-%06d", dir.c_str(), i);
    nfs_unlink(nfs, p);
  }
  if (Wanted(set, "readdirplus")) nfs_rmdir(nfs, dir.c_str());
  nfs_unlink(nfs, file.c_str());
  nfs_destroy_context(nfs);
  return out;
}

std::string UrlOf(const std::string& exp, int port, int mport) {
  return "nfs://127.0.0.1" + exp + "?version=3&nfsport=" + std::to_string(port) +
         "&mountport=" + std::to_string(mport);
}

// nfs-ganesha started by the peers' start script ("PID NFSPORT/MOUNTPORT EXPORT"
// on its output); stopped and its folder removed by Stop.
struct Ganesha {
  pid_t pid = -1;
  int port = 0, mport = 0;
  std::string exp, work;

  static Ganesha Start(const std::string& script) {
    process::Output out;
    process::Options opts;
    opts.split_stderr = true;
    if (Error err = process::Run(Context::Background(), {script}, &out, opts))
      Die("start ganesha: " + err.message() + ": " + out.err);
    Ganesha g;
    std::istringstream in(out.output);
    std::string ports;
    char slash = 0;
    in >> g.pid >> ports >> g.exp;
    std::istringstream(ports) >> g.port >> slash >> g.mport;
    if (g.pid <= 0 || g.port <= 0 || g.mport <= 0 || g.exp.empty()) Die("start ganesha: unexpected output: " + out.output);
    g.work = std::filesystem::path(g.exp).parent_path();
    g_peer = g.pid;
    return g;
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    std::error_code ec;
    if (work.starts_with("/dev/shm/ganesha.")) std::filesystem::remove_all(work, ec);
    pid = g_peer = -1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fl("nfs_bench");
  auto& nfsport = fl.Int("nfsport", 0, "NFS port of another server (default: serve the demo tree here)");
  auto& mountport = fl.Int("mountport", 0, "MOUNT port of that server (default: the NFS port)");
  auto& exp = fl.String("export", "/", "export path of that server");
  auto& name = fl.String("name", "", "name printed for the server");
  auto& ganesha = fl.String("ganesha", "", "start script of nfs-ganesha (the peers' start): measure it too, same run");
  auto& mib = fl.Int("mib", 256, "size of the sequential file in MiB");
  auto& entries = fl.Int("entries", 20000, "entries of the listed folder");
  auto& conns = fl.Int("connections", 8, "connections of the GETATTR figure");
  auto& secs = fl.Int("seconds", 3, "seconds of the GETATTR figure");
  auto& only = fl.String("figures", "write,read,stream-write,stream-read,readdirplus,getattr",
                         "figures to measure, comma-separated");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = fl.Parse(args)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  Settings set{only, mib, entries, conns, secs};
  bool writes = Wanted(set, "write") || Wanted(set, "stream-write");
  if (!writes && (Wanted(set, "read") || Wanted(set, "stream-read") || Wanted(set, "getattr")))
    Die("the read and getattr figures need a write figure");
  int port = static_cast<int>(nfsport);
  std::unique_ptr<bench::ServerProcess> server;
  if (port == 0) {
    // Our server, in a child process of its own as a peer server would be.
    auto started = bench::ServerProcess::Start([] { return memvfs::Demo(); });
    if (!started) Die(started.error().message());
    server = std::move(*started);
    port = server->Port();
    if (name.empty()) name = "velmora";
  }
  if (name.empty()) name = "peer";
  g_url = UrlOf(exp, port, mountport ? static_cast<int>(mountport) : port);
  std::vector<Figure> ours = Measure(name, set);
  if (server) server->Stop();
  if (ganesha.empty()) return 0;

  Ganesha peer = Ganesha::Start(ganesha);
  g_url = UrlOf(peer.exp, peer.port, peer.mport);
  std::vector<Figure> theirs = Measure("ganesha", set);
  peer.Stop();
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    const Figure &a = ours[i], &b = theirs[i];
    double ratio = a.higher_better ? a.value / b.value : b.value / a.value;
    std::printf("%s / ganesha: %s: %.2fx\n", name.c_str(), a.label.c_str(), ratio);
  }
  return 0;
}
