// OAuth tokens that rclone keeps for its remotes: browser sign-in, reading a
// remote's token back, renewing it, and token sources for the Graph client.
// A token is never logged or put into an error text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace velmora::rclone {

// An OAuth token as rclone stores it.
struct Token {
  std::string access_token;   // "access_token"
  std::string token_type;     // "token_type"
  std::string refresh_token;  // "refresh_token"
  SysTime expiry = SysTime::min();  // "expiry" (RFC 3339); min: none given

  bool Usable() const { return !access_token.empty(); }
};

// A token as rclone printed or stored it: its exact JSON text, handed back
// to rclone unchanged, and the decoded record.
struct TokenData {
  std::string json;
  Token token;
};

// Decodes token JSON; error when it is not a JSON object of that form.
Result<Token> ParseToken(std::string_view json);

// Remote names: an account's remote is "tsy-acct-" and a number; "tsy-auth"
// is the single sign-in of earlier versions.
inline constexpr std::string_view kAccountPrefix = "tsy-acct-";
inline constexpr std::string_view kLegacyRemote = "tsy-auth";

// Browser sign-in: `rclone authorize BACKEND` ("onedrive", "drive"), with the
// client ID and secret when `client` holds exactly two elements and the first
// is not empty: given in rclone's environment as the backend's client_id and
// client_secret (RCLONE_DRIVE_CLIENT_ID, ...), never on its command line. Each standard-error line is logged at debug (when `log` is
// given); each line holding the local sign-in address passes the address to
// `on_url`. Without `open_browser` rclone opens no browser itself
// (--auth-no-open-browser): the caller opens the address and knows whether a
// browser came up. Blocks until rclone ends. A cancelled or timed-out `ctx`
// gives the context's own error.
Result<TokenData> AuthorizeBackend(const Context& ctx, std::string_view backend, std::optional<log::Logger> log,
                                   std::function<void(const std::string&)> on_url,
                                   const std::vector<std::string>& client = {}, bool open_browser = true);

// The token JSON in rclone authorize's paste block: plain token JSON, or
// Base64 (standard or URL-safe, padded or not) of a token object or of an
// object whose "token" holds one.
Result<TokenData> DecodeAuthorizeOutput(std::string_view block);

// The remote's stored token, from `rclone config dump` (parsed in memory,
// never logged or kept). Errors: rclone config dump: %w, remote %q not
// found, remote %q has no usable token.
Result<TokenData> ReadToken(const Context& ctx, std::string_view remote);

// The remote's token with more than 120 s left. With less, rclone is made to
// renew it: the stored token's expiry is set in the past (rclone's config/update,
// through its remote control, so the token is on no command line)
// and `about REMOTE:` runs, which refreshes the token before it talks to the
// service; the token is read again even when `about` then failed (no network
// to the service itself). A failed renewal puts the stored token back as it
// was and gives "token refresh failed: %s".
Result<TokenData> FreshToken(const Context& ctx, std::string_view remote);

// Whether an account works (at most 30 s): for "s3" its buckets or the
// folders of `root` are listed, for other kinds a fresh token is fetched.
Error Check(const Context& ctx, std::string_view remote, std::string_view kind, std::string_view root);

// A function that gives a current access token.
using TokenFunc = std::function<Result<std::string>(const Context&)>;

// A token source for `remote`: its own lock and cached token, reused while
// more than 180 s remain, else FreshToken. An empty remote name fails with
// "no account: sign in again". A failed refresh keeps the cache as it was.
TokenFunc TokenSourceFor(std::string remote);
// TokenSourceFor("tsy-auth").
TokenFunc TokenSource();

}  // namespace velmora::rclone
