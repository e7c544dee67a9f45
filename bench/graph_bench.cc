// graph_bench: reading a file of a Graph drive, from the fake Graph server on
// loopback with a fixed delay added to every ranged download.
//
// Figures, one line each (MiB/s and the number of ranged downloads):
//   curl:    the file's 1 MiB ranges fetched one after another with libcurl
//            directly over one connection: the best the 1 MiB chunks allow;
//   graphfs: ReadAt calls of -rsize bytes straight on the Graph volume;
//   nfs:     the volume served by our NFS server and read with libnfs, -window
//            READs of -rsize bytes in flight (1: one after another);
//   random:  -random reads of 4 KiB at random offsets straight on the Graph
//            volume (the ranged downloads they cost; at most one each);
//   cat:     `cat` of another file as large, the way users read a drive: the
//            volume served by our NFS server, attached through FUSE by
//            velmora-attach (as `velmora mount` does where the kernel has no
//            NFS client), read by the kernel with its read-ahead.
// The bar for graphfs and nfs: at most ceil(size / 1 MiB) + 2 ranged
// downloads and at least 80 % of the curl figure.
//
//   graph_bench                     # 64 MiB, 20 ms per ranged download
//   graph_bench -mib 16 -delay 50 -window 4
//   graph_bench -attach /path/to/velmora-attach
#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>
#include <nfsc/libnfs.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/process.h"
#include "graph/client.h"
#include "graph/testing/fake_graph.h"
#include "graphfs/graphfs.h"
#include "harness.h"
#include "nfs/serve.h"

using namespace velmora;
using bench::Die;
using bench::kMiB;
using bench::Seconds;
using graph::testing::FakeGraph;

namespace {

const char* const kPath = "bench/big.bin";
const char* const kCatPath = "bench/cat.bin";  // read once, through the mount

struct Figure {
  double mib_per_s = 0;
  int ranged = 0;
  int in_flight = 0;  // the most ranged downloads at once
};

size_t CountBytes(char*, size_t size, size_t n, void* user) {
  *static_cast<int64_t*>(user) += static_cast<int64_t>(size * n);
  return size * n;
}

// 1 MiB ranges one after another, one connection.
Figure Curl(FakeGraph& fake, const std::string& url, int64_t size) {
  fake.ClearLog();
  CURL* c = curl_easy_init();
  int64_t got = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CountBytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  auto start = Clock::now();
  for (int64_t off = 0; off < size; off += kMiB) {
    std::string range = std::to_string(off) + "-" + std::to_string(std::min(off + kMiB, size) - 1);
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    if (CURLcode rc = curl_easy_perform(c)) Die(std::string("curl: ") + curl_easy_strerror(rc));
  }
  double s = Seconds(start);
  curl_easy_cleanup(c);
  if (got != size) Die("curl: short read " + std::to_string(got));
  return {static_cast<double>(size) / kMiB / s, fake.RangedDownloads(), fake.MaxRangedInFlight()};
}

Figure Direct(FakeGraph& fake, const std::shared_ptr<graphfs::FS>& fs, int64_t size, int64_t rsize) {
  auto f = fs->OpenFile(Context::Background(), kPath, vfs::kReadOnly);
  if (!f) Die("open: " + f.error().message());
  fake.ClearLog();
  std::vector<char> buf(static_cast<size_t>(rsize));
  int64_t off = 0;
  auto start = Clock::now();
  while (off < size) {
    auto r = (*f)->ReadAt(buf, off);
    off += static_cast<int64_t>(r.n);
    if (r.err && !Is(r.err, ErrEOF)) Die("read: " + r.err.message());
    if (r.n == 0) break;
  }
  double s = Seconds(start);
  if (off != size) Die("graphfs: short read " + std::to_string(off));
  f->reset();
  return {static_cast<double>(size) / kMiB / s, fake.RangedDownloads(), fake.MaxRangedInFlight()};
}

// 4 KiB reads at random offsets: what a random reader costs in requests.
Figure Random(FakeGraph& fake, const std::shared_ptr<graphfs::FS>& fs, int64_t size, int reads) {
  auto f = fs->OpenFile(Context::Background(), kPath, vfs::kReadOnly);
  if (!f) Die("open: " + f.error().message());
  fake.ClearLog();
  std::mt19937_64 rnd(7);
  std::vector<char> buf(4096);
  auto start = Clock::now();
  for (int i = 0; i < reads; i++) {
    int64_t off = static_cast<int64_t>(rnd() % static_cast<uint64_t>(size - 4096));
    auto r = (*f)->ReadAt(buf, off);
    if (r.err) Die("read: " + r.err.message());
  }
  double s = Seconds(start);
  f->reset();
  return {static_cast<double>(reads) * 4096 / kMiB / s, fake.RangedDownloads()};
}

Figure ThroughNFS(FakeGraph& fake, int port, int64_t size, int64_t rsize, int window) {
  nfs_context* nfs = nfs_init_context();
  std::string url = "nfs://127.0.0.1/?version=3&nfsport=" + std::to_string(port) +
                    "&mountport=" + std::to_string(port);
  nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
  if (!u || nfs_mount(nfs, u->server, u->path) != 0) Die(std::string("mount: ") + nfs_get_error(nfs));
  nfs_destroy_url(u);
  nfsfh* fh = nullptr;
  if (nfs_open(nfs, (std::string("/") + kPath).c_str(), O_RDONLY, &fh) != 0)
    Die(std::string("open: ") + nfs_get_error(nfs));
  fake.ClearLog();

  struct State {
    int64_t next = 0, done = 0;
    int inflight = 0;
    bool failed = false;
  } st;
  auto cb = [](int err, nfs_context*, void*, void* priv) {
    auto* s = static_cast<State*>(priv);
    if (err < 0) s->failed = true;
    else s->done += err;
    --s->inflight;
  };
  auto start = Clock::now();
  while (st.done < size && !st.failed) {
    while (st.inflight < window && st.next < size) {
      int64_t n = std::min(rsize, size - st.next);
      if (nfs_pread_async(nfs, fh, static_cast<uint64_t>(st.next), static_cast<uint64_t>(n), cb, &st) != 0)
        Die(std::string("read: ") + nfs_get_error(nfs));
      st.next += n;
      ++st.inflight;
    }
    pollfd p{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
    if (::poll(&p, 1, 1000) < 0) Die("poll");
    if (nfs_service(nfs, p.revents) < 0) Die(std::string("service: ") + nfs_get_error(nfs));
  }
  double s = Seconds(start);
  if (st.failed || st.done != size) Die("nfs: short read " + std::to_string(st.done));
  nfs_close(nfs, fh);
  nfs_destroy_context(nfs);
  return {static_cast<double>(size) / kMiB / s, fake.RangedDownloads(), fake.MaxRangedInFlight()};
}

// `cat` of kCatPath through a folder attached by velmora-attach.
Figure ThroughMount(FakeGraph& fake, const std::string& attach, int port, int64_t size) {
  auto tmp = files::MkdirTemp("", "graph_bench.");
  if (!tmp) Die(tmp.error().message());
  const std::string dir = *tmp + "/mnt";
  if (files::MkdirAll(dir, 0755)) Die("mkdir " + dir);
  process::Output o;
  // As its owner, this process's end (even a crash) detaches the folder.
  if (Error e = process::Run(Context::Background(),
                             {attach, "-port", std::to_string(port), "-owner", std::to_string(::getpid()),
                              "127.0.0.1:/", dir},
                             &o)) {
    Die("attach: " + e.message() + ": " + o.output);
  }
  fake.ClearLog();
  double s = bench::Timed("cat '" + dir + "/" + kCatPath + "' >/dev/null");
  Figure f{static_cast<double>(size) / kMiB / s, fake.RangedDownloads(), fake.MaxRangedInFlight()};
  if (Error e = process::Run(Context::Background(), {"fusermount3", "-u", dir})) Die("unmount: " + e.message());
  if (Error e = process::Run(Context::Background(), {"rm", "-rf", *tmp})) Die("remove: " + e.message());
  return f;
}

void Print(const char* what, const Figure& f, const Figure* base, int64_t size) {
  const int bar_requests = static_cast<int>((size + kMiB - 1) / kMiB) + 2;
  std::printf("%-8s %8.1f MiB/s  %4d ranged requests, at most %d at once", what, f.mib_per_s, f.ranged, f.in_flight);
  if (base) {
    double share = f.mib_per_s / base->mib_per_s;
    bool ok = share >= 0.8 && f.ranged <= bar_requests;
    std::printf("  %5.1f %% of curl  (bar: >= 80 %%, <= %d requests: %s)", share * 100, bar_requests,
                ok ? "met" : "MISSED");
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fl("graph_bench");
  auto& mib = fl.Int("mib", 64, "size of the file in MiB");
  auto& delay = fl.Int("delay", 20, "milliseconds added to every ranged download");
  auto& rsize = fl.Int("rsize", 1 << 20, "bytes per ReadAt or NFS READ");
  auto& window = fl.Int("window", 1, "NFS READs in flight");
  auto& random = fl.Int("random", 64, "4 KiB reads at random offsets");
  auto& attach = fl.String("attach", VELMORA_ATTACH_PROGRAM, "the velmora-attach program (the cat line)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = fl.Parse(args)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int64_t size = static_cast<int64_t>(mib) * kMiB;

  FakeGraph fake;
  fake.AddFolder("bench");
  fake.AddFile(kPath, size);
  fake.AddFile(kCatPath, size);
  fake.SetRangeDelay(std::chrono::milliseconds(delay));
  auto token = [](const Context&) -> Result<std::string> { return std::string(FakeGraph::kToken); };
  auto fs = graphfs::New(token, FakeGraph::kDriveID, "", log::Logger(), fake.BaseURL());

  auto item = graph::New(FakeGraph::kToken, fake.BaseURL()).GetItem(Context::Background(), FakeGraph::kDriveID, kPath);
  if (!item) Die("item: " + item.error().message());
  std::printf("graph_bench: %lld MiB, %lld ms per ranged download, %lld-byte reads, NFS window %lld\n",
              static_cast<long long>(mib), static_cast<long long>(delay), static_cast<long long>(rsize),
              static_cast<long long>(window));
  Figure curl = Curl(fake, item->download_url, size);
  Print("curl", curl, nullptr, size);
  Print("graphfs", Direct(fake, fs, size, rsize), &curl, size);

  Figure rnd = Random(fake, fs, size, static_cast<int>(random));
  std::printf("random   %8.2f MiB/s  %4d ranged requests for %lld reads of 4 KiB\n", rnd.mib_per_s, rnd.ranged,
              static_cast<long long>(random));
  auto serving = nfs::Serve(fs);
  if (!serving) Die("serve: " + serving.error().message());
  Print("nfs", ThroughNFS(fake, serving->listener->Port(), size, rsize, static_cast<int>(window)), &curl, size);
  if (::access("/dev/fuse", R_OK | W_OK) == 0) {
    Print("cat", ThroughMount(fake, attach, serving->listener->Port(), size), &curl, size);
  } else {
    std::printf("cat      not measured: FUSE is not available here\n");
  }
  if (Error e = serving->listener->Close()) Die("close: " + e.message());
  serving->done.wait();
  return 0;
}
