// Reading and renewing the tokens that rclone keeps, and token sources.
#include "rclone/token.h"

#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "internal.h"
#include "rclone/listing.h"

namespace velmora::rclone {

namespace {

constexpr auto kRenewMargin = std::chrono::seconds(120);  // FreshToken renews at this or less
constexpr auto kReuseMargin = std::chrono::seconds(180);  // a source reuses its token above this
constexpr auto kCheckLimit = std::chrono::seconds(30);
// Written as the stored token's expiry to make rclone renew it.
constexpr std::string_view kExpired = "2000-01-01T00:00:00Z";

Duration Remaining(const Token& t) {
  return Until(t.expiry, std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now()));
}

// rclone's config/update of the remote's token, without questions. The
// token goes to rclone through its remote control, never on a command line.
Error StoreToken(const Context& ctx, std::string_view remote, const std::string& token_json) {
  if (auto e = CheckValue("token", token_json)) return e;
  json::Value call = {{"name", std::string(remote)},
                      {"parameters", {{"token", token_json}}},
                      {"opt", {{"nonInteractive", true}}}};
  auto reply = ConfigCall(ctx, "config/update", call);
  return reply ? Error() : reply.error();
}

}  // namespace

Result<TokenData> ReadToken(const Context& ctx, std::string_view remote) {
  process::Output out;
  if (auto e = RunRclone(ctx, {"config", "dump"}, &out, StdoutApart())) {
    if (Is(e, ErrNotInstalled)) return e;
    return Errorf("rclone config dump: {}", e);
  }
  // The dump holds every remote's secrets: its text goes nowhere, not even
  // into the decoder's error message.
  auto doc = json::Parse(out.output);
  out.output.assign(out.output.size(), '\0');
  if (!doc || !doc->is_object()) return Error::New("rclone config dump: output is not a JSON object");
  auto it = doc->find(std::string(remote));
  if (it == doc->end() || !it->is_object())
    return Error::New(fmt::format("remote {} not found", Quote(remote)));
  std::string token_json;
  if (auto t = it->find("token"); t != it->end() && t->is_string()) token_json = t->get<std::string>();
  auto token = ParseToken(token_json);
  if (!token || !token->Usable()) return Error::New(fmt::format("remote {} has no usable token", Quote(remote)));
  return TokenData{std::move(token_json), std::move(*token)};
}

Result<TokenData> FreshToken(const Context& ctx, std::string_view remote) {
  auto stored = ReadToken(ctx, remote);
  if (!stored) return stored.error();
  if (Remaining(stored->token) > kRenewMargin) return stored;
  if (auto e = CheckRemotePath(remote)) return Errorf("token refresh failed: {}", e);

  // rclone renews a token only seconds before it expires: mark the stored one
  // expired so that the next rclone run that uses the remote renews it.
  auto marked = json::Parse(stored->json);
  if (!marked || !marked->is_object()) return Error::New("token refresh failed: stored token is no JSON object");
  (*marked)["expiry"] = kExpired;
  const std::string marked_json = marked->dump();
  if (auto e = StoreToken(ctx, remote, marked_json)) {
    if (Is(e, ErrNotInstalled)) return e;
    return Errorf("token refresh failed: {}", e);
  }
  process::Output out;
  Error about = RunRclone(ctx, {"about", std::string(remote) + ":"}, &out);
  // `about` also fails when the service itself cannot be reached after the
  // renewal: what counts is whether the stored token is new.
  auto renewed = ReadToken(ctx, remote);
  if (renewed && renewed->json != marked_json) return renewed;
  if (renewed || ctx.Err()) {
    // Not renewed: put the token back as it was, its true expiry included.
    auto [rctx, rcancel] = WithTimeout(Context::Background(), kCheckLimit);
    (void)StoreToken(rctx, remote, stored->json);
  }
  if (about) {
    if (Is(about, ErrNotInstalled)) return about;
    if (auto ce = ctx.Err()) return Errorf("token refresh failed: {}", ce);
    return Error::New("token refresh failed: " + MeaningfulLine(out.output));
  }
  if (!renewed) return renewed.error();
  return stored;  // rclone ran but kept the token
}

Error Check(const Context& parent, std::string_view remote, std::string_view kind, std::string_view root) {
  auto [ctx, cancel] = WithTimeout(parent, kCheckLimit);
  if (kind == "s3") {
    auto dirs = ListDirs(ctx, std::string(remote) + ":" + std::string(root));
    return dirs ? Error() : dirs.error();
  }
  auto tok = FreshToken(ctx, remote);
  return tok ? Error() : tok.error();
}

TokenFunc TokenSourceFor(std::string remote) {
  struct State {
    std::mutex mu;
    Token cached;
  };
  auto state = std::make_shared<State>();
  return [remote = std::move(remote), state](const Context& ctx) -> Result<std::string> {
    if (remote.empty()) return Error::New("no account: sign in again");
    std::lock_guard lk(state->mu);
    if (state->cached.Usable() && Remaining(state->cached) > kReuseMargin) return state->cached.access_token;
    auto fresh = FreshToken(ctx, remote);
    if (!fresh) return fresh.error();
    state->cached = fresh->token;
    return state->cached.access_token;
  };
}

TokenFunc TokenSource() { return TokenSourceFor(std::string(kLegacyRemote)); }

}  // namespace velmora::rclone
