/*
 * Talks to Microsoft Graph for accounts, drives, sites and items. Public calls build a URL from
 * escaped ids and paths, and requests go through Get, which adds the bearer token, waits out
 * throttling and turns error replies into errors. Lists go through Pages, which calls Get for one
 * page after another and hands its "value" to a callback that decodes and appends the records. A
 * list call that fails on a later page can therefore leave the earlier pages in the caller's
 * vector.
 */
#include "graph/client.h"

#include <cstdlib>

#include "base/json.h"
#include "base/text.h"

namespace velmora::graph {

namespace {

constexpr int kAttempts = 3;
// Has no leading "?", unlike kDriveSelect, because the callers put it in themselves.
constexpr const char* kItemSelect =
    "$select=id,name,size,eTag,lastModifiedDateTime,webUrl,file,folder,content.downloadUrl";
constexpr const char* kDriveSelect = "?$select=id,name,driveType,webUrl,owner,quota";

const velmora::Error ErrThrottled = velmora::Error::New("graph: throttled, gave up");

// One client serves each Client that New makes; the shared pointer lets copies of a Client use it
// too.
std::shared_ptr<const net::HttpClient> SharedHTTP() {
  static const auto kHttp = std::make_shared<const net::HttpClient>();
  return kHttp;
}

// Decodes a JSON list of records into *out (the whole list, or nothing).
template <class T>
velmora::Error AppendList(const nlohmann::json& value, Result<T> (*decode)(const nlohmann::json&),
                          std::vector<T>* out) {
  if (value.is_null()) return {};
  if (!value.is_array())
    return velmora::Error::New(fmt::format("json: the list (\"value\") in the reply is of type {}, not an array",
                                           value.type_name()));
  // Records are collected here first, so one that fails to decode leaves *out as it was.
  std::vector<T> page;
  page.reserve(value.size());
  for (const auto& v : value) {
    auto r = decode(v);
    if (!r) return r.error();
    page.push_back(std::move(*r));
  }
  out->insert(out->end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  return {};
}

}  // namespace

std::string DefaultBaseURL() {
  const char* env = std::getenv("VELMORA_GRAPH_URL");
  // A variable that is set but empty counts as unset.
  std::string base = env && *env ? env : std::string(kDefaultBaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Client New(std::string token, std::string base) {
  Client c;
  c.token = std::move(token);
  // A base given by the caller may end in slashes as well, so they are trimmed below: Get appends
  // paths that begin with "/".
  c.base = base.empty() ? DefaultBaseURL() : std::move(base);
  while (!c.base.empty() && c.base.back() == '/') c.base.pop_back();
  c.http = SharedHTTP();
  return c;
}

// Turns a Retry-After value into a wait. Text that is not an integer, such as the header's HTTP
// date form, gives 2 seconds; zero and negative numbers give no wait; larger ones are capped at
// kMaxRetryWait.
Duration RetryWait(std::string_view v) {
  // A plain integer, as strconv.Atoi reads it: an optional sign and digits.
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  if (i == v.size()) return std::chrono::seconds(2);
  int64_t secs = 0;
  for (; i < v.size(); i++) {
    if (v[i] < '0' || v[i] > '9') return std::chrono::seconds(2);
    // Stops growing at a million, so a long run of digits cannot overflow, while the remaining
    // characters are still checked. "12345678" ends as 1234567.
    if (secs < 1000000) secs = secs * 10 + (v[i] - '0');
  }
  if (neg || secs == 0) return Duration::zero();
  return std::min<Duration>(std::chrono::seconds(secs), kMaxRetryWait);
}

// Fetches one JSON document. Only 429 and 503 are tried again, up to kAttempts requests; a send
// failure or another status returns at once.
Result<nlohmann::json> Client::Get(const Context& ctx, std::string_view url) const {
  net::Request req;
  // A path goes after the base; anything else is taken as a whole URL, as the next page links are.
  req.url = HasPrefix(url, "/") ? base + std::string(url) : std::string(url);
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  req.timeout = timeout;
  std::string body;
  // One byte past the cap tells a body that was cut from one that fits.
  req.on_body = [&body](const net::Response&, std::string_view piece) {
    // The body never grows past kMaxBody + 1, so the subtraction cannot wrap. With kMaxBody bytes
    // held, a piece of 10 adds just one, and the return value turns false.
    body.append(piece.substr(0, kMaxBody + 1 - body.size()));
    return body.size() <= kMaxBody;
  };
  for (int attempt = 1;; attempt++) {
    // The callback appends to this same string on each attempt, so what a throttled reply left
    // must go first.
    body.clear();
    auto resp = http->Do(ctx, req);
    if (!resp) return resp.error();
    if (resp->status == 429 || resp->status == 503) {
      Duration wait = RetryWait(resp->Header("Retry-After"));
      auto left = ctx.Remaining();
      if (left && *left < wait) {
        // The context would end first: give up now rather than sleep into it.
        return Errorf("graph: throttled for {}: {}", FormatDuration(wait), ErrDeadlineExceeded);
      }
      // With no wait there is no sleep to notice an ended context, so the other branch asks it
      // directly.
      if (wait > Duration::zero()) {
        if (auto e = SleepFor(ctx, wait)) return e;
      } else if (auto e = ctx.Err()) {
        return e;
      }
      if (attempt == kAttempts) return ErrThrottled;
      continue;
    }
    const bool cut = body.size() > kMaxBody;
    if (resp->status >= 200 && resp->status <= 299) {
      if (cut) return Errorf("graph: the reply to {} is larger than {} MiB: {}", Quote(req.url), kMaxBody >> 20,
                             net::ErrBodyTooLarge);
      return json::Parse(body);
    }
    // The code and message stay empty when the body was cut, is not JSON or has no "error" object;
    // the status is still reported.
    Error ge{resp->status, "", ""};
    // A cut body is not parsed: a null value takes its place and fails the is_object test.
    if (auto parsed = cut ? Result<nlohmann::json>(nlohmann::json()) : json::Parse(body); parsed && parsed->is_object()) {
      if (const auto* e = json::Find(*parsed, "error"); e && e->is_object()) {
        ge.code = json::GetString(*e, "code").value_or("");
        ge.message = json::GetString(*e, "message").value_or("");
      }
    }
    return ge.ToError();
  }
}

// Follows a list from its first URL until a page has no next link. An error from the callback ends
// the walk at once.
velmora::Error Client::Pages(const Context& ctx, std::string url,
                             const std::function<velmora::Error(const nlohmann::json&)>& page) const {
  // A base that does not parse matters only once a page carries a next link; a list of one page
  // never looks at it.
  auto origin = net::ParseURL(base);
  while (!url.empty()) {
    auto body = Get(ctx, url);
    if (!body) return body.error();
    const auto* value = json::Find(*body, "value");
    if (!value) return velmora::Error::New("graph: page without \"value\"");
    if (auto e = page(*value)) return e;
    auto next = json::GetString(*body, "@odata.nextLink");
    if (!next) return next.error();
    if (!next->empty()) {
      // The link is sent with the bearer token: only to the Graph endpoint itself.
      auto to = net::ParseURL(*next);
      if (!origin || !to || !origin->SameOrigin(*to))
        return velmora::Error::New(fmt::format("graph: next page link {} is not on {}", Quote(*next), Quote(base)));
    }
    url = std::move(*next);
  }
  return {};
}

Result<User> Client::Me(const Context& ctx) const {
  auto body = Get(ctx, "/me?$select=id,displayName,userPrincipalName,mail");
  if (!body) return body.error();
  return DecodeUser(*body);
}

Result<Drive> Client::MyDrive(const Context& ctx) const {
  auto body = Get(ctx, std::string("/me/drive") + kDriveSelect);
  if (!body) return body.error();
  return DecodeDrive(*body);
}

Result<Drive> Client::GetDrive(const Context& ctx, std::string_view drive_id) const {
  auto id = EscapeID("drive", drive_id);
  if (!id) return id.error();
  auto body = Get(ctx, "/drives/" + *id + kDriveSelect);
  if (!body) return body.error();
  return DecodeDrive(*body);
}

velmora::Error Client::SearchSites(const Context& ctx, std::string_view query, std::vector<Site>* out) const {
  // A blank query becomes "*"; any other is sent as given, outer spaces included.
  std::string q = TrimSpace(query).empty() ? "*" : std::string(query);
  return Pages(ctx, "/sites?search=" + net::EscapeQuery(q) + "&$select=id,displayName,name,webUrl&$top=100",
               [out](const nlohmann::json& v) { return AppendList(v, DecodeSite, out); });
}

velmora::Error Client::SiteDrives(const Context& ctx, std::string_view site_id, std::vector<Drive>* out) const {
  auto id = EscapeID("site", site_id);
  if (!id) return id.error();
  return Pages(ctx, "/sites/" + *id + "/drives?$select=id,name,driveType,webUrl",
               [out](const nlohmann::json& v) { return AppendList(v, DecodeDrive, out); });
}

namespace {
// Gives "a/b" for "/a/b/" and an empty path, meaning the drive's root, for "/".
std::string_view TrimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}
}  // namespace

// Addresses an item by path: "/drives/ID/root" for the root, "/drives/ID/root:/Docs" for "Docs".
// The result has no closing colon; a caller that appends a further segment must add it.
Result<std::string> Client::ItemURL(std::string_view drive_id, std::string_view path) const {
  auto id = EscapeID("drive", drive_id);
  if (!id) return id.error();
  std::string url = "/drives/" + *id + "/root";
  path = TrimSlashes(path);
  if (!path.empty()) url += ":/" + EscapePath(path);
  return url;
}

velmora::Error Client::ListChildren(const Context& ctx, std::string_view drive_id, std::string_view path,
                                    std::vector<Item>* out) const {
  auto url = ItemURL(drive_id, path);
  if (!url) return url.error();
  std::string first = *url;
  // The colon ends the path part, as in "root:/Docs:/children"; the root has no path part and
  // becomes "root/children".
  if (!TrimSlashes(path).empty()) first += ":";
  first += std::string("/children?") + kItemSelect + "&$top=200";
  return Pages(ctx, first, [out](const nlohmann::json& v) { return AppendList(v, DecodeItem, out); });
}

velmora::Error Client::Folders(const Context& ctx, std::string_view drive_id, std::string_view path,
                               std::vector<Item>* out) const {
  // A local list keeps *out untouched when a later page fails, and lets files be left out before
  // anything reaches the caller.
  std::vector<Item> all;
  if (auto e = ListChildren(ctx, drive_id, path, &all)) return e;
  for (auto& it : all)
    if (it.IsDir()) out->push_back(std::move(it));
  return {};
}

Result<Item> Client::GetItem(const Context& ctx, std::string_view drive_id, std::string_view path) const {
  auto url = ItemURL(drive_id, path);
  if (!url) return url.error();
  auto body = Get(ctx, *url + "?" + kItemSelect);
  if (!body) return body.error();
  return DecodeItem(*body);
}

// Both ids must pass EscapeID before a request is sent.
Result<Item> Client::GetItemByID(const Context& ctx, std::string_view drive_id, std::string_view item_id) const {
  auto drive = EscapeID("drive", drive_id);
  if (!drive) return drive.error();
  auto item = EscapeID("item", item_id);
  if (!item) return item.error();
  auto body = Get(ctx, "/drives/" + *drive + "/items/" + *item + "?" + kItemSelect);
  if (!body) return body.error();
  return DecodeItem(*body);
}

}  // namespace velmora::graph
