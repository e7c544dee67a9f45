// ReadRange: byte ranges of a file through its pre-authorised download address.
#include <fmt/format.h>

#include "base/text.h"
#include "graph/client.h"

namespace velmora::graph {

namespace {
constexpr auto kDownloadTimeout = std::chrono::seconds(60);
}  // namespace

Result<std::string> ReadRange(const Context& ctx, std::string_view download_url, int64_t off, int64_t n) {
  auto where = net::ParseURL(download_url);
  if (!where || (where->scheme != "http" && where->scheme != "https"))
    return Errorf("graph: download address {} is not http(s): {}", Quote(download_url), ErrInvalid);
  if (off < 0 || n < 1) return Errorf("graph: read range {}+{}: {}", off, n, ErrInvalid);

  static const net::HttpClient kHttp;
  net::Request req;
  req.url = std::string(download_url);
  req.headers = {{"Range", fmt::format("bytes={}-{}", off, off + n - 1)}};
  req.timeout = kDownloadTimeout;
  std::string data;
  int64_t skipped = 0;  // bytes before `off` of a reply that ignored the range
  const size_t want = static_cast<size_t>(n);
  req.on_body = [&](const net::Response& head, std::string_view piece) {
    if (head.status == 200 && skipped < off) {
      size_t skip = std::min<size_t>(piece.size(), static_cast<size_t>(off - skipped));
      skipped += static_cast<int64_t>(skip);
      piece.remove_prefix(skip);
    } else if (head.status != 200 && head.status != 206) {
      return false;  // the body of a refusal is not read
    }
    data.append(piece.substr(0, want - data.size()));
    return data.size() < want;
  };
  auto resp = kHttp.Do(ctx, req);
  if (!resp) return resp.error();
  switch (resp->status) {
    case 206:
      return data;
    case 200:
      if (skipped < off) return ErrEOF;
      return data;
    case 401:
    case 403:
    case 404:
      return ErrLinkExpired;
    case 416:
      return ErrEOF;
    default: {
      // The status line; "<code> <reason>" also when the server sent no reason.
      std::string line = resp->status_text;
      if (line.find(' ') == std::string::npos) line = fmt::format("{} {}", resp->status, net::StatusText(resp->status));
      return Error{resp->status, "download", std::string(TrimSpace(line))}.ToError();
    }
  }
}

}  // namespace velmora::graph
