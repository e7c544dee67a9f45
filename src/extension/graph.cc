/*
 * Asks Microsoft Graph for items, pages and web addresses over HTTP, decodes the JSON replies, and
 * streams file contents to disk. A metadata call builds its address from base_ and escaped ids,
 * then goes through Get, which adds the token, caps the reply's size and checks the status before
 * the body is decoded. Download takes another road: it reads the item's own address without the
 * token and writes through a FileSink into a partial file, which gets its final name only after
 * its length has been checked. Failures travel back as Result errors.
 */
#include "extension/graph.h"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "extension/decode.h"
#include "extension/urls.h"
#include "fileprovider/errors.h"

namespace velmora::extension {

using namespace std::chrono_literals;

namespace {

constexpr auto kRequestTimeout = 60s;
constexpr auto kDownloadIdle = 60s;

bool Success(int status) { return status >= 200 && status <= 299; }

// Writes a download to its file in pieces of `chunk` bytes (0: each piece
// as it comes, so that the file holds every byte received).
class FileSink {
 public:
  static constexpr size_t kChunk = 1 << 20;
  FileSink(int fd, size_t chunk) : fd_(fd), chunk_(chunk) { buf_.reserve(chunk_); }
  bool Write(std::string_view piece) {
    // The first write error sticks: later pieces are refused, so the file never gets bytes that
    // follow a gap.
    if (err_) return false;
    // With a chunk of 1 MiB, 900 KiB gathered and a piece of 200 KiB, the 900 KiB are written
    // first and the piece starts the next batch. A piece of chunk_ bytes or more bypasses the
    // buffer, which this line has already emptied, so the order of bytes holds. With chunk 0 every
    // piece goes that way.
    if (buf_.size() + piece.size() > chunk_ && !Flush()) return false;
    if (piece.size() >= chunk_) return WriteAll(piece);
    buf_.append(piece);
    return true;
  }
  bool Flush() {
    if (buf_.empty()) return !err_;
    bool ok = WriteAll(buf_);
    // Emptied after a failure too, so that a second Flush reports err_ instead of writing the same
    // bytes again.
    buf_.clear();
    return ok;
  }
  int error() const { return err_; }

 private:
  bool WriteAll(std::string_view s) {
    // write() may take only part of the data, so the loop goes on with the rest. A signal's
    // interruption is tried again; a return of 0 sets no errno and is recorded as EIO, which keeps
    // the loop from spinning.
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = n < 0 ? errno : EIO;
        return false;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  int fd_;
  size_t chunk_;
  int err_ = 0;
  std::string buf_;
};

}  // namespace

std::string GraphError::Description() const {
  return fmt::format("graph: {}: {}", status, utf8::Prefix(body, 200));
}

// The text is made before `g` is moved away. The detail keeps the status and whole body for
// callers that look with As<GraphError>, as GraphBackend::Lookup does for 404, while the wrapped
// error carries the domain and code for the system.
Error NewGraphError(int status, std::string body) {
  GraphError g{status, std::move(body)};
  std::string text = g.Description();
  return Error::WithDetail(text, std::move(g), fileprovider::NewError(kGraphErrorDomain, 1, text));
}

// Only id and name are required. The first field that fails to decode fails the whole item, and
// through DecodeGraphPage the whole page.
Result<GraphItem> DecodeGraphItem(const nlohmann::json& j) {
  if (!j.is_object()) return TypeMismatch("value", "an array of objects");
  GraphItem it;
  auto id = RequiredString(j, "id");
  if (!id) return id.error();
  it.id = std::move(*id);
  auto name = RequiredString(j, "name");
  if (!name) return name.error();
  it.name = std::move(*name);
  // A missing size stays unset rather than becoming 0; Download then has no length to hold the
  // body to.
  auto size = OptionalInt64(j, "size");
  if (!size) return size.error();
  it.size = *size;
  auto etag = OptionalString(j, "eTag");
  if (!etag) return etag.error();
  it.etag = std::move(*etag);
  auto modified = OptionalString(j, "lastModifiedDateTime");
  if (!modified) return modified.error();
  it.last_modified = std::move(*modified);
  it.file = Member(j, "file") != nullptr;
  it.folder = Member(j, "folder") != nullptr;
  if (const nlohmann::json* p = Member(j, "parentReference")) {
    if (!p->is_object()) return TypeMismatch("parentReference", "an object");
    GraphItem::Parent parent;
    auto pid = OptionalString(*p, "id");
    if (!pid) return pid.error();
    auto ppath = OptionalString(*p, "path");
    if (!ppath) return ppath.error();
    parent.id = std::move(*pid);
    parent.path = std::move(*ppath);
    it.parent = std::move(parent);
  }
  auto dl = OptionalString(j, "@microsoft.graph.downloadUrl");
  if (!dl) return dl.error();
  it.download_url = std::move(*dl);
  return it;
}

Result<GraphPage> DecodeGraphPage(std::string_view text) {
  // A name that is not valid text stays as it was sent: the item is left out where it is shown.
  std::map<size_t, std::string> raw_names;
  auto doc = ParseListing(text, "value", "name", &raw_names);
  if (!doc) return doc.error();
  auto it = doc->find("value");
  if (it == doc->end()) return KeyNotFound("value");
  if (it->is_null()) return ValueNotFound("value");
  if (!it->is_array()) return TypeMismatch("value", "an array");
  GraphPage page;
  page.value.reserve(it->size());
  for (const auto& v : *it) {
    auto item = DecodeGraphItem(v);
    if (!item) return item.error();
    // raw_names is keyed by position in the array. Each earlier element has been pushed, or the
    // function has returned, so page.value.size() is this element's index; skipping an element
    // here would shift the names.
    if (auto raw = raw_names.find(page.value.size()); raw != raw_names.end()) item->name = std::move(raw->second);
    page.value.push_back(std::move(*item));
  }
  auto next = OptionalString(*doc, "@odata.nextLink");
  if (!next) return next.error();
  page.next = std::move(*next);
  return page;
}

Graph::Graph(std::string token, std::string base)
    : token_(std::move(token)), base_(std::move(base)), http_(std::make_unique<net::HttpClient>()) {}

// Empty pieces never reach `out`, so "/Reports//Q1/" gives "Reports/Q1" and "//" gives "", which
// ItemAtPath takes as the drive's root.
std::string Graph::Escape(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) {
      if (!out.empty()) out += '/';
      out += PercentEncodePath(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return out;
}

Result<std::string> Graph::Segment(std::string_view what, std::string_view id) {
  if (id.empty() || id == "." || id == "..")
    return BadURL(id, fmt::format("{} {} cannot stand in an address", what, Quote(id)));
  std::string out;
  // A slash inside an id would split it into two segments, so "a/b:c" becomes "a%2Fb%3Ac".
  for (char ch : PercentEncodePath(id)) {
    if (ch == '/') out += "%2F";
    else if (ch == ':') out += "%3A";  // Graph reads ":" in a segment as the start of a path
    else out += ch;
  }
  return out;
}

Result<std::string> Graph::Get(const Context& ctx, const std::string& url) const {
  auto parsed = net::ParseURL(url);
  if (!parsed) return BadURL(url, parsed.error().message());
  net::Request req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
  req.timeout = kRequestTimeout;
  req.follow_redirects = false;  // the token goes to the address asked for, nowhere else
  req.max_body = kMaxGraphReply;  // counted as inflated: a compressed reply is cut at the same size
  auto resp = http_->Do(ctx, req);
  // The size limit is told apart from other transport failures so that it surfaces as a bad server
  // response naming the limit: 4 << 20 bytes shifted right by 20 prints as 4 MiB.
  if (!resp && Is(resp.error(), net::ErrBodyTooLarge))
    return URLError(fileprovider::kURLBadServerResponse,
                    fmt::format("graph: the reply to {} is larger than {} MiB", Quote(url), kMaxGraphReply >> 20),
                    resp.error());
  if (!resp) return FromTransport(resp.error());
  // The body becomes part of the error's text, hence the pass through utf8::Valid first.
  if (!Success(resp->status)) return NewGraphError(resp->status, utf8::Valid(resp->body));
  return std::move(resp->body);
}

Result<GraphItem> Graph::GetItem(const Context& ctx, const std::string& url) const {
  auto body = Get(ctx, url);
  if (!body) return body.error();
  auto doc = ParseObject(*body);
  if (!doc) return doc.error();
  return DecodeGraphItem(*doc);
}

Result<GraphItem> Graph::Item(const Context& ctx, std::string_view drive, std::string_view id) const {
  auto d = Segment("drive id", drive);
  if (!d) return d.error();
  auto i = Segment("item id", id);
  if (!i) return i.error();
  return GetItem(ctx, base_ + "/drives/" + *d + "/items/" + *i + "?" + kGraphSelect);
}

Result<GraphItem> Graph::ItemAtPath(const Context& ctx, std::string_view drive, std::string_view path) const {
  auto d = Segment("drive id", drive);
  if (!d) return d.error();
  std::string escaped = Escape(path);
  if (escaped.empty()) return GetItem(ctx, base_ + "/drives/" + *d + "/root?" + kGraphSelect);
  // The colons fence the path off from the rest of the address: "Reports/Q1" is asked for as
  // /root:/Reports/Q1:?$select=...
  return GetItem(ctx, base_ + "/drives/" + *d + "/root:/" + escaped + ":?" + kGraphSelect);
}

Result<GraphPage> Graph::Children(const Context& ctx, std::string_view drive, std::string_view id,
                                  const std::optional<std::string>& next) const {
  std::string url;
  if (next) {
    // The link comes from a reply, yet Get will send the token to it, so its origin must match
    // base_ before it is used. It already holds the whole query; `drive` and `id` are not looked
    // at here.
    auto want = net::ParseURL(base_);
    auto got = net::ParseURL(*next);
    if (!got) return BadURL(*next, got.error().message());
    if (!want || !want->SameOrigin(*got))
      return BadURL(*next, "the next page lies outside the Graph endpoint " + base_);
    url = *next;
  } else {
    auto d = Segment("drive id", drive);
    if (!d) return d.error();
    auto i = Segment("item id", id);
    if (!i) return i.error();
    url = base_ + "/drives/" + *d + "/items/" + *i + "/children?" + kGraphSelect + "&$top=200";
  }
  auto body = Get(ctx, url);
  if (!body) return body.error();
  return DecodeGraphPage(*body);
}

Result<std::string> Graph::DriveWebURL(const Context& ctx, std::string_view drive) const {
  auto d = Segment("drive id", drive);
  if (!d) return d.error();
  auto body = Get(ctx, base_ + "/drives/" + *d + "?$select=webUrl");
  if (!body) return body.error();
  auto doc = ParseObject(*body);
  if (!doc) return doc.error();
  auto web = OptionalString(*doc, "webUrl");
  if (!web) return web.error();
  // `web` is a Result around an optional: the first test caught a decoding error, this one an
  // absent address.
  if (!*web) return BadURL("", "the drive has no web address");
  return **web;
}

Result<std::string> Graph::Download(const Context& ctx, const GraphItem& item, std::string_view drive,
                                    const std::string& dir, const Written& written) const {
  std::optional<std::string> url = item.download_url;
  if (!url) {
    auto fresh = Item(ctx, drive, item.id);
    if (!fresh) return fresh.error();
    url = fresh->download_url;
  }
  if (!url) return BadURL("", fmt::format("item {} has no download address", Quote(item.id)));
  auto parsed = net::ParseURL(*url);
  if (!parsed) return BadURL(*url, parsed.error().message());
  if (parsed->scheme != "https" && parsed->scheme != "http") return BadURL(*url, "not an HTTP address");

  std::string name = NewUUID();
  std::string final_path = files::JoinPath(dir, name);
  std::string partial = files::JoinPath(dir, "." + name + ".partial");
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return files::PathError("open", partial, errno);
  // With a `written` callback the sink must not gather, or the count reported would run ahead of
  // what the file holds.
  FileSink sink(fd, written ? 0 : FileSink::kChunk);
  int64_t bytes = 0;
  // Closes fd itself, so it serves only until the close below; later failures just unlink.
  auto fail = [&](Error e) -> Error {
    ::close(fd);
    ::unlink(partial.c_str());
    return e;
  };

  // The item's declared size bounds the body: no byte past it is written,
  // and a body of another length fails the download.
  const std::optional<int64_t> declared = item.size && *item.size >= 0 ? item.size : std::nullopt;
  bool past = false;
  net::Request req;
  req.url = *url;
  req.idle_timeout = kDownloadIdle;
  req.on_body = [&](const net::Response& head, std::string_view piece) {
    if (!Success(head.status)) return false;  // an error reply's body is not kept
    // Checked before writing: with 10 bytes declared, 6 held and a piece of 5, 11 > 10 stops the
    // transfer and the whole piece is dropped.
    if (declared && bytes + static_cast<int64_t>(piece.size()) > *declared) {
      past = true;
      return false;
    }
    if (!sink.Write(piece)) return false;
    bytes += static_cast<int64_t>(piece.size());
    if (written) written(partial, bytes);
    return true;
  };
  auto resp = http_->Do(ctx, req);
  // The callback's own reasons for stopping come before resp, so a full disk is reported as the
  // write error and an overlong body as a bad response, not as a broken transfer.
  if (sink.error()) return fail(files::PathError("write", partial, sink.error()));
  if (past)
    return fail(URLError(fileprovider::kURLBadServerResponse,
                         fmt::format("download: the body runs past the {} bytes the item declares", *declared)));
  if (!resp) return fail(FromTransport(resp.error()));
  if (!Success(resp->status)) return fail(NewGraphError(resp->status, "download failed"));
  if (declared && bytes != *declared)
    return fail(URLError(fileprovider::kURLBadServerResponse,
                         fmt::format("download: the body ends after {} of the {} bytes the item declares", bytes,
                                     *declared)));
  // `bytes` counts what the sink accepted; the last part may still sit in its buffer and must
  // reach the file before the rename.
  if (!sink.Flush()) return fail(files::PathError("write", partial, sink.error()));
  // close() can report a delayed write error. errno is saved first because unlink may change it.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return files::PathError("close", partial, err);
  }
  // Both names lie in `dir`, so the rename is one atomic step and the final name never shows an
  // incomplete file.
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return files::PathError("rename", partial, err);
  }
  return final_path;
}

}  // namespace velmora::extension
