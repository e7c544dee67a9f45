// extension_bench: one large file fetched through the File Provider host
// from the fake Graph server on loopback, against the `curl` program
// downloading the same address in the same run.
//
// Figures, one line each: host MiB/s, curl MiB/s, their ratio, and the
// process's peak resident memory (the fake server runs in this process too,
// streaming from a 64 KiB buffer). The bar: ratio >= 0.9 and peak resident
// memory < 64 MiB (the fetch streams to disk).
//
//   extension_bench                 # 256 MiB, best of 3 rounds
//   extension_bench -mib 64 -rounds 5
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/flags.h"
#include "base/process.h"
#include "extension/graph.h"
#include "fileprovider/identifiers.h"
#include "harness.h"
#include "providerhost/testing/host_fixture.h"

using namespace velmora;
using bench::Die;
using bench::kMiB;
using bench::Seconds;
using graph::testing::FakeGraph;

namespace {

// VmHWM of /proc/self/status in MiB.
double PeakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs("extension_bench");
  int64_t& mib = fs.Int("mib", 256, "file size in MiB");
  int64_t& rounds = fs.Int("rounds", 3, "rounds of each download (the best counts)");
  if (fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  auto curl = process::LookPath("curl");
  if (!curl) Die("no curl program: " + curl.error().message());

  providerhost::testing::HostFixture f;
  f.graph.AddFolder("bench");
  std::string id = f.graph.AddFile("bench/big.bin", mib * kMiB);
  f.WriteGraphDrive();
  extension::Graph client(FakeGraph::kToken, f.graph.BaseURL());
  auto item = client.Item(Context::Background(), FakeGraph::kDriveID, id);
  if (!item || !item->download_url) Die("no download address");
  std::string curl_out = f.tmp.Path("curl.bin");

  double best_host = 1e30, best_curl = 1e30;
  for (int64_t r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    auto o = f.host->Fetch("team-files", id);
    double host_s = Seconds(t0);
    if (!o) Die(o.error().message());
    if (o->answer.error) Die(o->answer.error.message());
    struct stat st{};
    if (::stat(o->answer.path.c_str(), &st) != 0 || st.st_size != mib * kMiB) Die("short download");
    ::unlink(o->answer.path.c_str());
    best_host = std::min(best_host, host_s);

    t0 = Clock::now();
    process::Output out;
    Error e = process::Run(Context::Background(), {*curl, "-s", "-o", curl_out, *item->download_url}, &out);
    double curl_s = Seconds(t0);
    if (e) Die("curl: " + e.message() + ": " + out.output);
    ::unlink(curl_out.c_str());
    best_curl = std::min(best_curl, curl_s);
  }
  double host_rate = static_cast<double>(mib) / best_host;
  double curl_rate = static_cast<double>(mib) / best_curl;
  double ratio = host_rate / curl_rate;
  double rss = PeakRSS();
  std::printf("file:      %lld MiB, best of %lld rounds\n", static_cast<long long>(mib), static_cast<long long>(rounds));
  std::printf("host:      %.1f MiB/s\n", host_rate);
  std::printf("curl -o:   %.1f MiB/s\n", curl_rate);
  std::printf("ratio:     %.3f (bar 0.9) %s\n", ratio, ratio >= 0.9 ? "ok" : "BELOW");
  std::printf("peak RSS:  %.1f MiB (bar 64) %s\n", rss, rss >= 0 && rss < 64 ? "ok" : "ABOVE");
  return 0;
}
