/*
 * Starts an rclone child that serves a remote over NFS on loopback and waits until it answers.
 * Serve checks the path, program, port and rclone version first, then starts the child and polls
 * it until it listens, exits, runs out of time or the context ends. The child's log lines go both
 * to the logger and to a short tail, which supplies the error text if it exits early.
 */
#include "rclone/serve.h"

#include "base/text.h"
#include "internal.h"
#include "net/socket.h"
#include "rclone/mount.h"

namespace velmora::rclone {

const Error ErrNoServeNFS = Error::New("rclone cannot serve NFS");

namespace {

// A round takes at most about half a second, a 300 ms dial and a 200 ms pause, so 15 s allows some
// 30 rounds or more.
constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kDialLimit = std::chrono::milliseconds(300);
constexpr auto kPollPause = std::chrono::milliseconds(200);

// Fails with ErrNoServeNFS when the installed rclone has no `serve nfs`.
Error CheckServeNFS(const Context& ctx) {
  auto found = Examine(ctx);
  if (!found) return found.error();
  if (found->road == Road::kServeNFS) return {};
  std::string version = found->version.empty() ? "of unknown version" : "v" + found->version;
  // ErrNoServeNFS goes in as the cause, so callers can test for it while the user reads the
  // version found.
  return Error::WithCause(
      fmt::format("rclone {} cannot serve NFS: rclone {} or later is needed", version, kServeNFSVersion),
      ErrNoServeNFS);
}

}  // namespace

// Only prepares the parts; the child starts in Serve. The tail keeps the last five lines.
Server::Server(int port, std::string remote_path, log::Logger log)
    : port(port),
      remote_path(std::move(remote_path)),
      log_(std::move(log)),
      tail_(std::make_unique<Tail>(5)),
      child_(std::make_unique<LongChild>()) {}

// Defined here because the header only declares Tail and LongChild, and unique_ptr needs the full
// types to delete them.
Server::~Server() = default;

Error Server::Stop() { return child_->Stop(); }

Result<std::unique_ptr<Server>> Serve(const Context& ctx, std::string_view remote_path, ServeOptions opts) {
  if (auto e = CheckRemotePath(remote_path)) return Errorf("rclone serve: {}", e);
  auto program = Path();
  if (!program) return program.error();
  log::Logger log = opts.logger ? *opts.logger : log::Logger::Default();
  // Another program can still take this port before rclone does, which is why the loop below
  // checks who listens.
  auto port = FreePort();
  if (!port) return port.error();
  if (auto e = CheckServeNFS(ctx)) return e;

  std::string addr = "127.0.0.1:" + std::to_string(*port);
  std::vector<std::string> argv{*program,       "serve",          "nfs",
                                std::string(remote_path),
                                "--addr",       addr,             "--nfs-cache-type",
                                "memory",       "--vfs-cache-mode", "writes",
                                "--vfs-cache-max-age", "2m",      "--dir-cache-time",
                                "30s",          "--log-level",    "INFO"};
  if (opts.read_only) argv.emplace_back("--read-only");
  // The constructor is private and open to Serve as a friend, so make_unique cannot call it.
  std::unique_ptr<Server> srv(new Server(*port, std::string(remote_path), log));
  // The callback may keep this pointer: returning srv moves only the unique_ptr, and the Server
  // stays where it is.
  Server* s = srv.get();
  auto line_out = [s](std::string line) {
    // Logging comes first, since the next step moves the line away.
    s->log_.Info("rclone", {{"msg", line}});
    s->tail_->Add(std::move(line));
  };
  Error started = srv->child_->Start(argv, {}, LineReader(line_out));
  if (started) return Errorf("start rclone: {}", started);

  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline) {
    if (auto e = ctx.Err()) {
      (void)srv->Stop();
      return e;
    }
    // Checked before dialling, so a child that failed at once is reported with its own words and
    // not as a timeout.
    if (auto result = srv->child_->Exited()) {
      return Error::New(fmt::format("rclone exited: {}\n{}", *result, srv->tail_->Joined()));
    }
    auto [dctx, dcancel] = WithTimeout(ctx, kDialLimit);
    auto conn = net::Dial(dctx, addr);
    dcancel();
    if (conn) {
      (void)conn->Close();
      // Someone answered: ready only when it is our own child that listens
      // there, not another program that held the port first.
      auto ours = ListensOn(srv->child_->Pid(), *port);
      // If the owner of the port cannot be determined, a living child is enough. If another
      // program answered, polling goes on until the child exits or time runs out.
      if (srv->child_->Alive() && ours.value_or(true)) {
        log.Info("rclone serving", {{"remote", std::string(remote_path)}, {"port", *port}});
        return srv;
      }
    }
    (void)SleepFor(ctx, kPollPause);
  }
  (void)srv->Stop();
  return Error::New("rclone did not start listening in time");
}

}  // namespace velmora::rclone
