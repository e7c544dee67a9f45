/*
 * Turns the feed document into a decision: Check fetches and decodes it, compares versions, picks
 * an asset and vets it. The site address is read from the environment on each call, and the feed
 * address, the host shown in errors and the plain http rule in CheckAsset all derive from it.
 */
#include "update/feed.h"

#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "net/http.h"
#include "update/version.h"

namespace velmora::update {

namespace {

constexpr size_t kFeedLimit = 1 << 20;
constexpr auto kFeedTimeout = std::chrono::seconds(20);

Result<Asset> ParseAsset(const nlohmann::json& obj) {
  Asset a;
  auto url = json::GetString(obj, "url");
  if (!url) return url.error();
  auto sum = json::GetString(obj, "sha256");
  if (!sum) return sum.error();
  auto size = json::GetInt(obj, "size");
  if (!size) return size.error();
  a.url = *url;
  a.sha256 = *sum;
  a.size = *size;
  return a;
}

// An optional asset object: absent or null gives nullopt.
Result<std::optional<Asset>> ParseAssetKey(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* v = json::Find(doc, key);
  // Absence is fine, but a value of another type is an error and, through ParseLatest, fails the
  // whole feed.
  if (!v || v->is_null()) return std::optional<Asset>();
  if (!v->is_object()) return Errorf("\"{}\" is not an object", key);
  auto a = ParseAsset(*v);
  // The key is put in front, so the caller's message reads "latest.json: linux: CAUSE".
  if (!a) return Errorf("{}: {}", key, a.error());
  return std::optional<Asset>(*a);
}

}  // namespace

std::string SiteURL() {
  const char* env = std::getenv("VELMORA_UPDATE_SITE");
  // A variable that is set but empty counts as not set.
  std::string site = env && *env ? env : kDefaultSite;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

std::string FeedURL() { return SiteURL() + kFeedPath; }
std::string DownloadPageURL() { return SiteURL() + "/#download"; }

std::string SiteHost() {
  auto u = net::ParseURL(SiteURL());
  // An address that does not parse is shown whole, so messages still name something.
  return u ? u->host : SiteURL();
}

Result<Latest> ParseLatest(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Errorf("latest.json: {}", doc.error());
  if (!doc->is_object()) return Error::New("latest.json: the document is not a JSON object");
  Latest l;
  auto version = json::GetString(*doc, "version");
  if (!version) return Errorf("latest.json: {}", version.error());
  auto date = json::GetString(*doc, "date");
  if (!date) return Errorf("latest.json: {}", date.error());
  auto top = ParseAsset(*doc);
  if (!top) return Errorf("latest.json: {}", top.error());
  // Decoded although ChooseAsset never picks it, so a malformed "mac" object also fails the feed.
  auto mac = ParseAssetKey(*doc, "mac");
  if (!mac) return Errorf("latest.json: {}", mac.error());
  auto lin = ParseAssetKey(*doc, "linux");
  if (!lin) return Errorf("latest.json: {}", lin.error());
  l.version = *version;
  l.date = *date;
  l.top = *top;
  l.mac = *mac;
  l.linux_asset = *lin;
  if (l.version.empty()) return Error::New("latest.json has no version");
  return l;
}

Result<Latest> Fetch(const Context& ctx) {
  static const net::HttpClient kClient;
  auto [fctx, cancel] = WithTimeout(ctx, kFeedTimeout);
  net::Request req;
  req.url = FeedURL();
  req.headers = {{"Cache-Control", "no-cache"}, {"User-Agent", "Velmora-update"}};
  std::string body;
  req.on_body = [&](const net::Response& head, std::string_view piece) {
    if (head.status != 200) return true;  // read past; only the status is reported
    // The subtraction cannot wrap: the callback returns false once the body reaches the limit, so
    // each call starts below it. A longer document is cut at 1 MiB and then parsed as it stands.
    body.append(piece.substr(0, kFeedLimit - body.size()));
    return body.size() < kFeedLimit;
  };
  auto resp = kClient.Do(fctx, req);
  cancel();
  if (!resp) return resp.error();
  if (resp->status != 200) {
    auto u = net::ParseURL(req.url);
    return Errorf("{} answered {}", u ? u->host : req.url, resp->status_text);
  }
  return ParseLatest(body);
}

std::optional<Asset> ChooseAsset(const Latest& feed) {
  // A "linux" object with an empty URL is passed over in favour of the top-level download.
  if (feed.linux_asset && !feed.linux_asset->url.empty()) return feed.linux_asset;
  if (!feed.top.url.empty()) return feed.top;
  return std::nullopt;
}

Error CheckAsset(const Asset& asset) {
  if (asset.size < 1)
    return Errorf("latest.json gives the download's size as {} bytes; not downloading it", asset.size);
  if (asset.size > kMaxDownloadSize)
    return Errorf("latest.json gives the download's size as {} bytes, more than the {} an update may have; "
                  "not downloading it",
                  asset.size, kMaxDownloadSize);
  // Plain http only when the site itself is: an archive named by a feed that
  // came over https comes over https too.
  if (!HasPrefix(ToLower(SiteURL()), "http://") && HasPrefix(ToLower(asset.url), "http://"))
    return Error::New("latest.json names a download over plain http; not downloading it");
  return {};
}

Result<std::optional<Release>> Check(const Context& ctx, std::string_view current) {
  auto feed = Fetch(ctx);
  if (!feed) return feed.error();
  // Versions are compared before the asset is looked at, so a bad download entry is no error while
  // the program is up to date.
  if (!Newer(feed->version, current)) return std::optional<Release>();
  auto asset = ChooseAsset(*feed);
  // A newer release with nothing to download looks the same to the caller as no newer release.
  if (!asset) return std::optional<Release>();
  // The version goes into the message because the caller gets no Release along with the error.
  if (Error e = CheckAsset(*asset)) return Errorf("update to {}: {}", feed->version, e);
  return std::optional<Release>(Release{feed->version, feed->date, *asset});
}

}  // namespace velmora::update
