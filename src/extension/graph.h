// The extension's own small client of Microsoft Graph v1.0: the configured
// folder, one page of a folder's children, one item, a drive's web address,
// and a file's contents downloaded into a folder. One client is made per
// request with the token file's access token; it never retries.
//
// Failures: GraphError (a reply outside 200-299), URL-loading errors
// (kURLErrorDomain: a bad address, transport failures, a bad server
// response: a reply past kMaxGraphReply, a download of another size than
// the item declares), decoding errors
// (kCocoaErrorDomain), and file-system errors of a download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include <nlohmann/json.hpp>

#include "net/http.h"

namespace velmora::extension {

// The Microsoft Graph v1.0 endpoint.
inline constexpr char kGraphBase[] = "https://graph.microsoft.com/v1.0";
// A reply's body is read up to this many bytes (inflated, when it comes
// compressed); a longer one fails as a bad server response. Graph's pages
// of 200 items are far smaller.
inline constexpr size_t kMaxGraphReply = size_t{4} << 20;
// The select option of every item request.
inline constexpr char kGraphSelect[] =
    "$select=id,name,size,eTag,lastModifiedDateTime,file,folder,parentReference,content.downloadUrl";

// A drive item as Graph describes it.
struct GraphItem {
  struct Parent {
    std::optional<std::string> id;
    std::optional<std::string> path;  // "/drives/<id>/root:/Reports/Q1"
  };
  std::string id;
  std::string name;
  std::optional<int64_t> size;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;  // as Graph wrote it
  bool file = false;                          // the file facet is present (any value but null)
  bool folder = false;                        // the folder facet is present (any value but null)
  std::optional<Parent> parent;
  std::optional<std::string> download_url;  // "@microsoft.graph.downloadUrl", pre-authorised

  bool IsFolder() const { return folder; }
};

// One page of a children listing.
struct GraphPage {
  std::vector<GraphItem> value;
  std::optional<std::string> next;  // "@odata.nextLink": the next page's full address
};

// A reply outside 200-299 (status 0: not an HTTP reply). It reaches the
// system in the domain kGraphErrorDomain with code 1.
inline constexpr char kGraphErrorDomain[] = "VelmoraProvider.GraphError";
struct GraphError {
  int status = 0;
  std::string body;  // the reply as text, or "download failed"
  // "graph: 404: " + the body's first 200 characters.
  std::string Description() const;
};
Error NewGraphError(int status, std::string body);

Result<GraphItem> DecodeGraphItem(const nlohmann::json& j);
Result<GraphPage> DecodeGraphPage(std::string_view text);

class Graph {
 public:
  // `base` is the endpoint ("https://graph.microsoft.com/v1.0").
  explicit Graph(std::string token, std::string base = kGraphBase);

  const std::string& Base() const { return base_; }

  // GET of `url` with the token; the reply's body when the status is 200-299.
  Result<std::string> Get(const Context& ctx, const std::string& url) const;

  // base/drives/<drive>/items/<id>?select. Ids are escaped as one path
  // segment each; an empty id, "." or ".." is refused before anything is sent.
  Result<GraphItem> Item(const Context& ctx, std::string_view drive, std::string_view id) const;
  // The item at `path` inside the drive: /root when the path holds no name
  // ("" or only slashes), else /root:/<escaped path>:.
  Result<GraphItem> ItemAtPath(const Context& ctx, std::string_view drive, std::string_view path) const;
  // One page of the folder's children, up to 200. With `next`, that page's
  // address, which must lie on the endpoint's scheme, host and port (a
  // foreign address fails as a bad URL and nothing is sent: the token never
  // leaves for another host).
  Result<GraphPage> Children(const Context& ctx, std::string_view drive, std::string_view id,
                             const std::optional<std::string>& next) const;
  // The drive's "webUrl"; a drive without one fails as a bad URL.
  Result<std::string> DriveWebURL(const Context& ctx, std::string_view drive) const;
  // Downloads the item's contents into `dir` (no Authorization header: the
  // address is pre-authorised; an item without one is fetched again first).
  // A body longer or shorter than the size the item declares fails as a bad
  // server response; reading stops at the first byte past that size.
  // The bytes stream to a hidden partial file in `dir`, which is removed on
  // any failure and renamed when complete to a fresh UUID (mode 0600); the
  // new file's path is returned. The transfer fails when no byte arrives for
  // 60 s, not after a fixed total time, so large files finish. `written`,
  // when given, is told the partial file and the bytes it holds after each
  // piece is written (then written through, not gathered in large pieces).
  using Written = std::function<void(const std::string& file, int64_t bytes)>;
  Result<std::string> Download(const Context& ctx, const GraphItem& item, std::string_view drive,
                               const std::string& dir, const Written& written = nullptr) const;

  // The path with each "/"-separated piece percent-encoded (empty pieces dropped).
  static std::string Escape(std::string_view path);
  // One identifier as one path segment; refuses "", "." and "..".
  static Result<std::string> Segment(std::string_view what, std::string_view id);

 private:
  Result<GraphItem> GetItem(const Context& ctx, const std::string& url) const;

  std::string token_;
  std::string base_;
  std::unique_ptr<net::HttpClient> http_;
};

}  // namespace velmora::extension
