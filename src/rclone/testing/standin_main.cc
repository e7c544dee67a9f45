// A test program that answers as the rclone commands we run: `serve --help`
// (listing nfs), `version`, `serve nfs REMOTE --addr A ...` (the in-memory
// demo tree over NFS on A, when the NFS server is built) and `rcd --rc-addr A`
// (rc/noop, config/create and config/update behind basic authentication: a
// configuration call's body is appended to the file VELMORA_STANDIN_CALLS
// names, and one for the remote "broken" fails as rclone fails). Like rclone it ends with status 143
// on SIGTERM, unless VELMORA_STANDIN_IGNORE_TERM is set; its arguments are
// appended to the file VELMORA_STANDIN_ARGS names.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "net/socket.h"
#ifdef VELMORA_STANDIN_NFS
#include "nfs/volume_handler.h"
#include "nfs/server.h"
#include "vfs/memvfs/memvfs.h"
#endif

using namespace velmora;

namespace {

std::string Flag(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == name) return args[i + 1];
  return "";
}

// SIGTERM ends the program as it ends rclone, unless told to ignore it.
void HandleTerm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (std::getenv("VELMORA_STANDIN_IGNORE_TERM")) {
        std::fprintf(stderr, "NOTICE: ignoring SIGTERM\n");
        continue;
      }
      std::fprintf(stderr, "NOTICE: Signal received: terminated\n");
      std::_Exit(143);
    }
  }).detach();
}

// Binds host:port as rclone does; a busy port ends the program as it ends rclone.
net::Fd ListenOrDie(const std::string& addr) {
  auto l = net::Listen(addr);
  if (!l) {
    std::fprintf(stderr, "Failed to start server: listen tcp %s: bind: address already in use (%s)\n", addr.c_str(),
                 l.error().message().c_str());
    std::exit(1);
  }
  return std::move(*l);
}

int ServeNFS(const std::vector<std::string>& args) {
  std::string addr = Flag(args, "--addr");
  net::Fd l = ListenOrDie(addr);
  std::fprintf(stderr, "NOTICE: %s: NFS Server running at %s\n", args[2].c_str(), addr.c_str());
#ifdef VELMORA_STANDIN_NFS
  nfs::Server srv(nfs::NewHandler(memvfs::Demo()));
  Error e = srv.Serve(l.get());
  std::fprintf(stderr, "ERROR : serve: %s\n", e.message().c_str());
  return 1;
#else
  for (;;) {
    int c = ::accept(l.get(), nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
#endif
}

int RCD(const std::vector<std::string>& args) {
  std::string addr = Flag(args, "--rc-addr");
  const char* user = std::getenv("RCLONE_RC_USER");
  const char* pass = std::getenv("RCLONE_RC_PASS");
  const std::string want = "Basic " + base64::Encode(std::string(user ? user : "") + ":" + (pass ? pass : ""));
  httplib::Server srv;
  srv.Post("/rc/noop", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != want) {
      res.status = 401;
      return;
    }
    res.set_content("{}", "application/json");
  });
  auto config = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != want) {
      res.status = 401;
      return;
    }
    if (const char* f = std::getenv("VELMORA_STANDIN_CALLS")) {
      std::ofstream out(f, std::ios::app);
      out << req.path << " " << req.body << "\n";
    }
    if (req.body.find(R"("name":"broken")") != std::string::npos) {
      res.status = 500;
      res.set_content(R"({"error":"didn't find backend called \"nosuch\"","input":{},"path":"config/create","status":500})",
                      "application/json");
      return;
    }
    res.set_content(R"({"State":"","Option":null,"Error":"","Result":""})", "application/json");
  };
  srv.Post("/config/create", config);
  srv.Post("/config/update", config);
  auto [host, port] = *net::SplitHostPort(addr);
  if (!srv.bind_to_port(host, std::stoi(port))) {
    std::fprintf(stderr, "Failed to start remote control: listen tcp %s: bind: address already in use\n", addr.c_str());
    return 1;
  }
  std::fprintf(stderr, "   NOTICE: Serving remote control on http://%s/\n", addr.c_str());
  srv.listen_after_bind();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* f = std::getenv("VELMORA_STANDIN_ARGS")) {
    std::ofstream out(f, std::ios::app);
    for (size_t i = 0; i < args.size(); i++) out << (i ? " " : "") << args[i];
    out << "\n";
  }
  HandleTerm();
  if (args.size() >= 2 && args[0] == "serve" && args[1] == "--help") {
    std::printf(
        "Serve a remote over a given protocol.\n\nUsage:\n  rclone serve <protocol> [opts] <remote> [flags]\n\n"
        "Available Commands:\n  dlna        Serve remote:path over DLNA\n  nfs         Serve remote:path as NFS "
        "mount\n  webdav      Serve remote:path over WebDAV.\n\nFlags:\n  -h, --help   help for serve\n");
    return 0;
  }
  if (!args.empty() && args[0] == "version") {
    std::printf("rclone v1.65.0-standin\n- os/type: linux\n");
    return 0;
  }
  if (args.size() >= 3 && args[0] == "serve" && args[1] == "nfs") return ServeNFS(args);
  if (!args.empty() && args[0] == "rcd") return RCD(args);
  std::fprintf(stderr, "Fatal error: unknown command\n");
  return 1;
}
