// mount_bench: our NFS server attached through FUSE by velmora-attach, used
// with ordinary programs, against the same server read with libnfs directly.
//
// The server runs in a child process over an in-memory volume holding a
// folder of 20,000 files, a 256 MiB file and a folder of 2,000 small files.
// Figures, one line each (the best of three rounds, whole processes unless
// said otherwise):
//   - the time from starting `velmora mount` of the demo drive to its folder
//     being attached, beside `rclone mount` of an empty in-memory remote (the
//     median of -ready rounds, taken in turn; -compare adds another velmora
//     program, an older build, to the same rounds);
//   - `ls -l` of the 20,000-file folder through the mount, beside `nfs-ls` of
//     it (libnfs's own lister, package libnfs-utils), `ls -l` of a local
//     folder of as many files (what `ls` itself costs), and the listing with
//     libnfs inside this process (READDIRPLUS only, nothing printed);
//   - `cat` of the 256 MiB file, the first time and again unchanged (the
//     second comes from the page cache), beside `nfs-cat` of it, with the
//     mount's read-ahead: velmora-attach raises it where it may (as root);
//     for another user the kernel keeps it at 128 KiB and the first cat is
//     slower;
//   - `cp -r` of the 2,000-file folder out of the mount;
//   - `cp -r` of a source tree (-tree, this program's own sources by default)
//     into the mount, beside the same copy into tmpfs (-tmpfs).
//
//   mount_bench                          # the velmora-attach built beside it
//   mount_bench -attach /path/to/velmora-attach
//   mount_bench -hold                    # keeps the mount until standard input ends
//   mount_bench -compare /old/velmora    # start-to-ready of another build beside
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/process.h"
#include "harness.h"
#include "vfs/memvfs/memvfs.h"

using namespace velmora;

using bench::Die;
using bench::Timed;

// The read-ahead of the file system mounted at `dir`, as its device's sysfs entry gives it.
std::string ReadAheadOf(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return "unknown";
  auto kb = files::ReadFile(fmt::format("/sys/class/bdi/{}:{}/read_ahead_kb", major(st.st_dev), minor(st.st_dev)));
  if (!kb) return "unknown";
  return fmt::format("{} KiB", kb->substr(0, kb->find('\n')));
}

// Whether `dir` is attached: its device differs from its parent's.
bool Attached(const std::string& dir) {
  struct stat st{}, up{};
  return ::stat(dir.c_str(), &st) == 0 && ::stat((dir + "/..").c_str(), &up) == 0 && st.st_dev != up.st_dev;
}

// Seconds from starting argv until `dir` is attached; then the program is
// interrupted (as Ctrl-C does) and waited for, and the folder is detached.
double StartToReady(const std::vector<std::string>& argv, const std::string& dir, const process::Options& env) {
  process::StartOptions so;
  so.env = env.env;
  so.stdio = process::Stdio::kNull;
  const auto start = Clock::now();
  auto child = process::Child::Start(argv, so);
  if (!child) Die(argv[0] + ": " + child.error().message());
  while (!Attached(dir)) {
    if (!(*child)->Alive()) Die(argv[0] + " ended before " + dir + " was attached");
    if (bench::Seconds(start) > 30) Die(argv[0] + ": " + dir + " not attached after 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double took = bench::Seconds(start);
  (void)(*child)->Signal(SIGINT);
  if (!(*child)->WaitFor(std::chrono::seconds(20))) {
    (void)(*child)->Signal(SIGKILL);
    (void)(*child)->Wait();
  }
  if (Attached(dir)) (void)process::Run(Context::Background(), {"fusermount3", "-u", dir});
  return took;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  flags::FlagSet fl("mount_bench");
  auto& attach = fl.String("attach", VELMORA_ATTACH_PROGRAM, "the velmora-attach program");
  auto& entries = fl.Int("entries", 20000, "files of the listed folder");
  auto& mib = fl.Int("mib", 256, "size of the read file in MiB");
  auto& small = fl.Int("small", 2000, "files of the copied folder");
  auto& tree = fl.String("tree", VELMORA_SOURCE_TREE, "the folder copied into the mount");
  auto& hold = fl.Bool("hold", false, "keep the mount after the figures until standard input ends (to profile by hand)");
  auto& velmora = fl.String("velmora", VELMORA_PROGRAM, "the velmora program whose mount is timed to ready");
  auto& compare = fl.String("compare", "", "another velmora program timed to ready in the same rounds");
  auto& ready_rounds = fl.Int("ready", 5, "rounds of the start-to-ready figure");
  auto& local_base = fl.String("tmpfs", "/dev/shm", "a folder in memory that the source tree is copied into as well");
  if (auto err = fl.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) Die("FUSE is not available here");

  // Start to ready, in a home folder of its own.
  if (ready_rounds > 0) {
    auto home = files::MkdirTemp("", "mount_bench_ready.");
    if (!home) Die(home.error().message());
    const std::string mnt = *home + "/mnt";
    if (files::MkdirAll(mnt, 0755) || files::MkdirAll(*home + "/rclone", 0755)) Die("mkdir");
    process::Options env;
    env.env = {{"HOME", *home}, {"XDG_CONFIG_HOME", *home + "/config"}, {"RCLONE_CONFIG", *home + "/rclone/rclone.conf"}};
    const bool have_rclone = process::LookPath("rclone").ok();
    std::vector<double> ours, theirs, other;
    for (int r = 0; r < ready_rounds; r++) {
      ours.push_back(StartToReady({velmora, "mount", "-label", "BenchReady", "-dir", mnt}, mnt, env));
      if (!compare.empty())
        other.push_back(StartToReady({compare, "mount", "-label", "BenchReady", "-dir", mnt}, mnt, env));
      if (have_rclone) theirs.push_back(StartToReady({"rclone", "mount", ":memory:", mnt}, mnt, env));
    }
    std::printf("velmora mount to ready: %.3f s (median of %lld)", Median(ours), static_cast<long long>(ready_rounds));
    if (!compare.empty()) std::printf("; %s: %.3f s", compare.c_str(), Median(other));
    if (have_rclone) {
      std::printf("; rclone mount: %.3f s (ratio %.2f, bar 0.3", Median(theirs), Median(ours) / Median(theirs));
      if (!compare.empty()) std::printf("; the other build %.2f", Median(other) / Median(theirs));
      std::printf(")");
    } else {
      std::printf("; rclone: not installed");
    }
    std::printf("\n");
    std::fflush(stdout);
    if (Error e = process::Run(Context::Background(), {"rm", "-rf", *home})) Die("remove: " + e.message());
  }

  // The server, in a child process: client and server share no allocator or locks.
  auto server = bench::ServerProcess::Start([&] {
    auto vol = memvfs::New();
    for (int i = 0; i < entries; i++) (void)vol->WriteFile(fmt::format("many/file-{:05}.txt", i), "x");
    (void)vol->WriteFile("big.bin", std::string(static_cast<size_t>(mib) << 20, 'b'));
    for (int i = 0; i < small; i++) (void)vol->WriteFile(fmt::format("small/{:02}/f{:04}.txt", i % 20, i), "small file");
    return vol;
  });
  if (!server) Die(server.error().message());
  const int port = (*server)->Port();

  auto tmp = files::MkdirTemp("", "mount_bench.");
  if (!tmp) Die(tmp.error().message());
  const std::string dir = *tmp + "/mnt", out = *tmp + "/out";
  if (files::MkdirAll(dir, 0755) || files::MkdirAll(out, 0755)) Die("mkdir");
  process::Output o;
  // As its owner, this process's end (even a crash) detaches the folder.
  if (Error e = process::Run(Context::Background(),
                             {attach, "-port", std::to_string(port), "-owner", std::to_string(::getpid()),
                              "127.0.0.1:/", dir},
                             &o)) {
    Die("attach: " + e.message() + ": " + o.output);
  }

  const std::string url = fmt::format("nfs://127.0.0.1/?version=3&nfsport={0}&mountport={0}", port);
  auto direct = bench::LibnfsListing(url, "/many", static_cast<int>(entries));
  if (!direct) Die(direct.error().message());
  // The same names on the local disk: the part of `ls -l` that any folder costs.
  const std::string local = *tmp + "/local";
  if (files::MkdirAll(local, 0755)) Die("mkdir");
  for (int i = 0; i < entries; i++) {
    if (files::WriteFile(fmt::format("{}/file-{:05}.txt", local, i), "x", 0644)) Die("write " + local);
  }
  double ls = 1e9, ls_local = 1e9, nfs_ls = 1e9;
  const bool have_nfs_ls = process::LookPath("nfs-ls").ok();
  for (int round = 0; round < 3; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the kernel's attribute time
    ls = std::min(ls, Timed("LC_ALL=C ls -l '" + dir + "/many' >/dev/null"));
    ls_local = std::min(ls_local, Timed("LC_ALL=C ls -l '" + local + "' >/dev/null"));
    if (have_nfs_ls) {
      nfs_ls = std::min(nfs_ls, Timed(fmt::format("nfs-ls 'nfs://127.0.0.1/many?version=3&nfsport={0}&mountport={0}' "
                                                  ">/dev/null",
                                                  port)));
    }
  }
  std::printf("ls -l of %lld files through the mount: %.3f s; ", static_cast<long long>(entries), ls);
  if (have_nfs_ls) {
    std::printf("nfs-ls: %.3f s (ratio %.2f); ", nfs_ls, ls / nfs_ls);
  } else {
    std::printf("nfs-ls: not installed (libnfs-utils); ");
  }
  std::printf("ls -l of a local folder: %.3f s (ratio %.2f); libnfs listing in process: %.3f s (ratio %.2f)\n",
              ls_local, ls / ls_local, *direct, ls / *direct);

  const std::string cat = "cat '" + dir + "/big.bin' >/dev/null";
  double first = Timed(cat), second = 1e9;
  for (int round = 0; round < 3; round++) second = std::min(second, Timed(cat));
  std::printf("cat of %lld MiB (the mount reads ahead %s): first %.3f s (%.0f MiB/s); "
              "again unchanged %.3f s (%.0f MiB/s)",
              static_cast<long long>(mib), ReadAheadOf(dir).c_str(), first, mib / first, second, mib / second);
  if (process::LookPath("nfs-cat")) {
    double nfs_cat = 1e9;
    for (int round = 0; round < 3; round++) {
      nfs_cat = std::min(nfs_cat, Timed(fmt::format("nfs-cat 'nfs://127.0.0.1//big.bin?version=3&nfsport={0}&mountport={0}' "
                                                    ">/dev/null",
                                                    port)));
    }
    std::printf("; nfs-cat: %.3f s (%.0f MiB/s; first cat at %.2f of it)", nfs_cat, mib / nfs_cat, nfs_cat / first);
  }
  std::printf("\n");
  std::fflush(stdout);

  double cp = 1e9;
  for (int round = 0; round < 3; round++) {
    cp = std::min(cp, Timed("rm -rf '" + out + "/small' && cp -r '" + dir + "/small' '" + out + "/'"));
  }
  std::printf("cp -r of %lld small files: %.3f s\n", static_cast<long long>(small), cp);

  double cp_in = 1e9;
  for (int round = 0; round < 3; round++) {
    cp_in = std::min(cp_in, Timed("rm -rf '" + dir + "/tree' && cp -r '" + tree + "' '" + dir + "/tree'"));
  }
  auto count = process::Output{};
  if (Error e = process::Run(Context::Background(), {"find", tree, "-type", "f"}, &count)) Die("find: " + e.message());
  // The same copy into a folder in memory (tmpfs): what cp itself costs.
  auto mem = files::MkdirTemp(local_base, "mount_bench.");
  if (!mem) Die(mem.error().message());
  double cp_local = 1e9;
  for (int round = 0; round < 3; round++) {
    cp_local = std::min(cp_local, Timed("rm -rf '" + *mem + "/tree' && cp -r '" + tree + "' '" + *mem + "/tree'"));
  }
  if (Error e = process::Run(Context::Background(), {"rm", "-rf", *mem})) Die("remove: " + e.message());
  std::printf("cp -r of a source tree (%zu files) into the mount: %.3f s; into tmpfs: %.3f s (ratio %.1f)\n",
              static_cast<size_t>(std::count(count.output.begin(), count.output.end(), '\n')), cp_in, cp_local,
              cp_in / cp_local);

  if (hold) {
    std::printf("mounted at %s; end standard input to unmount\n", dir.c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  if (Error e = process::Run(Context::Background(), {"fusermount3", "-u", dir})) Die("unmount: " + e.message());
  (*server)->Stop();
  if (Error e = process::Run(Context::Background(), {"rm", "-rf", *tmp})) Die("remove: " + e.message());
  return 0;
}
