// The Microsoft Graph v1.0 REST client: the signed-in account, SharePoint and
// Teams sites and their document libraries, drive items and quotas, and byte
// ranges of a file through its pre-authorised download address.
//
// A Client is a bearer token, the Graph base address and a shared HTTP
// connection pool; it keeps no state between calls, is never changed after
// New and may be used from several threads. Every call is bound to the
// caller's context, which also bounds the waits of throttled requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "graph/records.h"
#include "net/http.h"

namespace velmora::graph {

// The real Graph v1.0 endpoint.
inline constexpr std::string_view kDefaultBaseURL = "https://graph.microsoft.com/v1.0";
// VELMORA_GRAPH_URL when set (trailing "/" dropped), else kDefaultBaseURL.
std::string DefaultBaseURL();

// The longest wait that a throttled reply's "Retry-After" can ask for.
inline constexpr Duration kMaxRetryWait = std::chrono::seconds(60);
// Reply bodies are read up to this many bytes, counted as inflated when a
// reply comes compressed; a longer one fails (net::ErrBodyTooLarge) before
// anything of it is decoded.
inline constexpr size_t kMaxBody = 8 << 20;

class Client {
 public:
  std::string token;
  std::string base;  // scheme, host and version segment, e.g. kDefaultBaseURL
  std::shared_ptr<const net::HttpClient> http;
  Duration timeout = std::chrono::seconds(30);  // per request: connection, headers and body

  Result<User> Me(const Context& ctx) const;
  // The account's identity: Me, else the token's own claims, else the owner of MyDrive.
  Result<User> Whoami(const Context& ctx) const;
  Result<Drive> MyDrive(const Context& ctx) const;
  Result<Drive> GetDrive(const Context& ctx, std::string_view drive_id) const;

  // Listings follow every next-page link. A failure part-way leaves the
  // records gathered so far in *out and returns the error.
  velmora::Error SearchSites(const Context& ctx, std::string_view query, std::vector<Site>* out) const;
  velmora::Error SiteDrives(const Context& ctx, std::string_view site_id, std::vector<Drive>* out) const;
  // The children of a drive folder ("" or "/" is the drive's root) in Graph's order.
  velmora::Error ListChildren(const Context& ctx, std::string_view drive_id, std::string_view path,
                              std::vector<Item>* out) const;
  // The child folders only; on failure *out is left empty.
  velmora::Error Folders(const Context& ctx, std::string_view drive_id, std::string_view path,
                         std::vector<Item>* out) const;

  Result<Item> GetItem(const Context& ctx, std::string_view drive_id, std::string_view path) const;
  Result<Item> GetItemByID(const Context& ctx, std::string_view drive_id, std::string_view item_id) const;

  // The request routine of every call above: a GET of `url` (relative to
  // `base` when it starts with "/") with the bearer token, retried while
  // throttled; the decoded JSON body of a 2xx reply.
  Result<nlohmann::json> Get(const Context& ctx, std::string_view url) const;

 private:
  velmora::Error Pages(const Context& ctx, std::string url,
                       const std::function<velmora::Error(const nlohmann::json& value)>& page) const;
  Result<std::string> ItemURL(std::string_view drive_id, std::string_view path) const;
};

// A client with the token, the base address DefaultBaseURL() (or `base`) and
// the process's shared connection pool.
Client New(std::string token, std::string base = {});

// Up to n (>= 1) bytes of a file from byte `off`, fetched from its download
// address with a ranged GET that carries no token (the address carries its
// own authorisation) under a 60 s limit; only http and https addresses are
// fetched. A server that ignores the range is read past `off`. Refused or
// unknown addresses give ErrLinkExpired; reading at or past the end ErrEOF.
Result<std::string> ReadRange(const Context& ctx, std::string_view download_url, int64_t off, int64_t n);

// How long a throttled reply asks to wait: "Retry-After" as whole seconds
// (2 s when missing or not a plain integer, none when zero or negative),
// never more than kMaxRetryWait.
Duration RetryWait(std::string_view retry_after);

// Each "/"-separated piece of a drive path escaped as a path segment; empty
// pieces stay, so leading, trailing and doubled slashes survive.
std::string EscapePath(std::string_view path);
// One identifier (drive, item, site) as a single path segment: empty, "." and
// ".." are refused, so an identifier cannot name another endpoint.
Result<std::string> EscapeID(std::string_view kind, std::string_view id);

// A display name without emoji and pictographs, white space collapsed.
std::string CleanName(std::string_view name);
// Unicode NFC of a name (the name itself when it is not valid UTF-8).
std::string NFC(std::string_view name);

}  // namespace velmora::graph
