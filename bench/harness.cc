/*
 * Times shell lines and libnfs listings, and runs an NFS server in a forked child. Two pipes join
 * parent and child: the port travels up the first, and end-of-file on the second tells the child
 * to shut down. Start therefore returns only once the port has arrived or the child has given up.
 * Shell lines and the child's own failures end their process through Die, while Start and the
 * listing hand errors back to the caller.
 */
#include "harness.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nfsc/libnfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/process.h"
#include "nfs/serve.h"

namespace velmora::bench {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

double Timed(const std::string& line) {
  auto start = Clock::now();
  process::Output out;
  if (Error e = process::Run(Context::Background(), {"/bin/sh", "-c", line}, &out)) {
    Die(line + ": " + e.message() + ": " + out.output);
  }
  return Seconds(start);
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(std::function<std::shared_ptr<vfs::FS>()> volume) {
  int port_pipe[2], stop_pipe[2];
  if (::pipe(port_pipe) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
  if (::pipe(stop_pipe) != 0) {
    ::close(port_pipe[0]);
    ::close(port_pipe[1]);
    return Error::New(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t pid = ::fork();
  if (pid < 0) return Error::New(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    auto s = nfs::Serve(volume());
    if (!s) Die("serve: " + s.error().message());
    int p = s->listener->Port();
    if (::write(port_pipe[1], &p, sizeof p) != sizeof p) Die("write port");
    char c;
    // Nothing is ever written here: read gives 0 once the parent's write end closes, through Stop
    // or the parent's exit. The child closed its own copy of that end above, or this would block
    // forever.
    while (::read(stop_pipe[0], &c, 1) > 0) {
    }
    if (Error e = s->listener->Close()) Die("close: " + e.message());
    s->done.wait();
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  int port = 0;
  // With the parent's copy of the write end closed, a child that dies before writing yields 0
  // bytes here instead of a hang.
  const bool started = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
  ::close(port_pipe[0]);
  // Built before the check so that on failure its destructor closes the stop pipe and reaps the
  // child.
  std::unique_ptr<ServerProcess> server(new ServerProcess(pid, stop_pipe[1], port));
  if (!started) return Error::New("the server did not start");
  return server;
}

ServerProcess::~ServerProcess() { Stop(); }

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::close(to_child_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Makes a second Stop, such as the destructor's after an explicit call, return early rather than
  // close the descriptor again.
  pid_ = -1;
}

Result<double> LibnfsListing(const std::string& url, const std::string& dir, int entries) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    nfs_context* nfs = nfs_init_context();
    nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
    if (!u || nfs_mount(nfs, u->server, u->path) != 0) {
      Error err = Error::New(std::string("libnfs mount ") + url + ": " + nfs_get_error(nfs));
      if (u) nfs_destroy_url(u);
      nfs_destroy_context(nfs);
      return err;
    }
    nfs_destroy_url(u);
    nfs_set_dircache(nfs, 0);
    // Mounting stays outside the measured time; opening, reading and closing the folder are inside
    // it.
    auto start = Clock::now();
    nfsdir* d = nullptr;
    if (nfs_opendir(nfs, dir.c_str(), &d) != 0) {
      Error err = Error::New("opendir " + dir + ": " + nfs_get_error(nfs));
      nfs_destroy_context(nfs);
      return err;
    }
    int n = 0;
    while (nfsdirent* e = nfs_readdir(nfs, d)) {
      if (std::strcmp(e->name, ".") && std::strcmp(e->name, "..")) ++n;
    }
    nfs_closedir(nfs, d);
    best = std::min(best, Seconds(start));
    nfs_destroy_context(nfs);
    if (n != entries) return Error::New("libnfs listed " + std::to_string(n) + " entries of " + dir);
  }
  return best;
}

}  // namespace velmora::bench
