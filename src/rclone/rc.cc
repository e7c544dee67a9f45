/*
 * Starts `rclone rcd` as a child process and talks to it over authenticated HTTP on loopback.
 * StartDaemon picks a port and password, launches the child and polls it until it answers; StartRC
 * and ConfigCall are built on it, the first for a lasting daemon, the second for a single call.
 * Call and CallBare send the requests and differ only in their error text. Daemon keeps one RC
 * under its mutex and replaces it when the process has ended.
 */
#include "rclone/rc.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "internal.h"

namespace velmora::rclone {

namespace {

// Limits the whole wait for readiness, while kProbeLimit limits one call within it. The deadline
// is tested only between rounds, so a probe begun just before 15 s can run on for up to another
// second.
constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kProbeLimit = std::chrono::seconds(1);
constexpr auto kPollPause = std::chrono::milliseconds(200);

}  // namespace

Result<std::string> RandomPassword() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error::New(std::string("crypto/rand: ") + buf);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string pass;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xa7 becomes "a7" and 16 bytes always give 32 digits.
    pass += kHex[b >> 4];
    pass += kHex[b & 0xf];
  }
  return pass;
}

std::shared_ptr<RC> ClientOf(std::string url, std::string pass) {
  // The constructor is private, so make_shared cannot reach it; this friend calls new itself. No
  // process is started, so the client only talks to the given URL.
  return std::shared_ptr<RC>(new RC(std::move(url), std::move(pass), log::Logger()));
}

RC::RC(std::string url, std::string pass, log::Logger log)
    : url(std::move(url)),
      user_(kRCUser),
      pass_(std::move(pass)),
      log_(std::move(log)),
      child_(std::make_unique<LongChild>()) {}

// Defined here because the header only declares LongChild, and unique_ptr needs the full type to
// destroy it.
RC::~RC() = default;

std::string RC::Auth() const { return base64::Encode(user_ + ":" + pass_, base64::kStdEncoding); }

bool RC::Alive() const { return child_->Alive(); }

Result<nlohmann::json> RC::Call(const Context& ctx, std::string_view method, const json::Value& params,
                                Duration timeout) const {
  auto reply = CallBare(ctx, method, params, timeout);
  if (!reply) return Errorf("rclone rc {}: {}", method, reply.error());
  return reply;
}

Result<nlohmann::json> RC::CallBare(const Context& ctx, std::string_view method, const json::Value& params,
                                    Duration timeout) const {
  net::Request req;
  req.method = "POST";
  req.url = url + "/" + std::string(method);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Marshal(params);
  req.user = user_;
  req.password = pass_;
  req.timeout = timeout;
  auto resp = http_.Do(ctx, req);
  // The request body may hold secrets: it goes nowhere but to the daemon.
  req.body.assign(req.body.size(), '\0');
  if (!resp) return resp.error();
  auto doc = json::Parse(resp->body);
  // The status is looked at before the parse result, so a failure with a body that is not JSON is
  // reported as "HTTP status N" and not as a bad reply.
  if (resp->status != 200) {
    // rclone answers a failed call with {"error": "...", "status": N, ...}.
    if (doc && doc->is_object())
      if (auto msg = json::GetString(*doc, "error"); msg && !msg->empty()) return Error::New(*msg);
    return Error::New(fmt::format("HTTP status {}", resp->status));
  }
  if (!doc || !doc->is_object()) return Error::New("reply is not a JSON object");
  return std::move(*doc);
}

Error RC::Stop() { return child_->Stop(); }

Result<std::shared_ptr<RC>> StartDaemon(const Context& ctx, log::Logger log, bool serve_files) {
  auto program = Path();
  if (!program) return program.error();
  auto port = FreePort();
  if (!port) return port.error();
  auto pass = RandomPassword();
  if (!pass) return pass.error();
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  std::shared_ptr<RC> rc(new RC("http://" + addr, *pass, log));

  process::StartOptions so;
  // The credentials travel in the environment because command-line arguments can be seen in the
  // process list.
  so.env["RCLONE_RC_USER"] = rc->user_;
  so.env["RCLONE_RC_PASS"] = rc->pass_;
  // A plain pointer, since a shared_ptr held by the callback would make the RC own itself through
  // its child and never be freed. It stays valid because child_ is destroyed before the other
  // members.
  RC* r = rc.get();
  std::vector<std::string> argv{*program, "rcd", "--rc-addr", addr};
  if (serve_files) argv.emplace_back("--rc-serve");
  argv.insert(argv.end(), {"--rc-web-gui=false", "--log-level", "NOTICE"});
  Error started = rc->child_->Start(argv, so,
      [r](std::string_view chunk) {
        if (chunk.empty()) return;  // the end of the output
        // One record per read, whether it holds several lines or part of one.
        std::string text(TrimSpace(chunk));
        r->log_.Info("rclone rcd", {{"msg", text}});
      });
  if (started) return Errorf("start rclone rcd: {}", started);

  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline) {
    // Checked on every round, so a caller who gives up does not wait out the full 15 s; the child
    // is stopped before returning.
    if (auto e = ctx.Err()) {
      (void)rc->Stop();
      return e;
    }
    // Without this check a child that fails at once, say on a bad flag or a busy port, would be
    // noticed only at the deadline.
    if (auto result = rc->child_->Exited()) {
      // rclone's own words are in the log ("rclone rcd" records).
      return Error::New(fmt::format("rclone rcd exited: {}", *result));
    }
    // Ready when an authenticated no-op call answers and the port is our
    // child's: another program holding the port does not count.
    if (rc->Call(ctx, "rc/noop", json::Value::object(), kProbeLimit)) {
      auto ours = ListensOn(rc->child_->Pid(), *port);
      // When the owner of the port cannot be determined, value_or(true) accepts the daemon on the
      // strength of the answered call and the living child.
      if (rc->child_->Alive() && ours.value_or(true)) {
        log.Info("rclone rc server ready", {{"url", rc->url}});
        return rc;
      }
    }
    (void)SleepFor(ctx, kPollPause);
  }
  (void)rc->Stop();
  return Error::New("rclone rcd did not start listening in time");
}

Result<std::shared_ptr<RC>> StartRC(const Context& ctx, std::optional<log::Logger> log) {
  return StartDaemon(ctx, log ? *log : log::Logger::Default(), true);
}

Result<nlohmann::json> ConfigCall(const Context& ctx, std::string_view method, const json::Value& params) {
  // A daemon of its own for the call: quiet (its start-up notices are of no
  // interest), serving no files, ended as soon as rclone has answered.
  auto rc = StartDaemon(ctx, log::Logger(), false);
  if (!rc) return rc.error();
  // CallBare keeps rclone's own words without the "rclone rc" prefix. The reply is held while the
  // daemon is stopped, and is returned whether the call succeeded or not.
  auto reply = (*rc)->CallBare(ctx, method, params, {});
  (void)(*rc)->Stop();
  return reply;
}

Result<std::shared_ptr<RC>> Daemon::Get(const Context& ctx) {
  // Held through the start as well, so callers arriving together wait and share one daemon instead
  // of each starting their own.
  std::lock_guard lk(mu_);
  if (rc_ && rc_->Alive()) return rc_;
  if (rc_) {
    Error ended = rc_->Stop();
    (log_ ? *log_ : log::Logger::Default()).Warn("rclone rc server ended; starting it again", {{"err", ended}});
    // Cleared before the new start, so that if it fails nothing stale is kept and the next Get
    // tries afresh.
    rc_.reset();
  }
  auto rc = StartRC(ctx, log_);
  if (!rc) return rc.error();
  rc_ = *rc;
  return rc_;
}

Error Daemon::Stop() {
  std::shared_ptr<RC> rc;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but stopped outside it, so a slow shutdown does not block Get. A
    // Get after this starts a new daemon.
    rc = std::move(rc_);
  }
  return rc ? rc->Stop() : Error();
}

}  // namespace velmora::rclone
