// A Microsoft Graph server on loopback for tests and benchmarks.
//
// It serves one drive (kDriveID), and any further drives added, as Graph v1.0 does: items by path and by
// id with their parent references, paged children with absolute next-page links, the drive record with its
// quota, the signed-in user, site search and site drives. File contents are
// generated from the item id and offset (never stored), so files of any size
// cost nothing; they are fetched from download addresses on the same server
// ("/dl/<id>"), which need no token and honour, ignore or refuse Range as
// each file is set up. Every request is logged with its raw target and
// headers; faults can be queued for requests that match a text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace velmora::graph::testing {

// How a folder shows its facet.
enum class FolderStyle {
  kCount,  // "folder": {"childCount": N}
  kEmpty,  // "folder": {}
};

// How a file's download address answers a ranged GET.
enum class Download {
  kRange,   // 206 with just the range (416 at or past the end)
  kIgnore,  // 200 with the whole file
};

// A canned reply for the next `times` requests whose raw target contains `match`.
struct Fault {
  std::string match{};
  int times = 1;
  int status = 500;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // before answering (cut short when the server stops)
  // When set, the body goes on after `body` with the pieces this gives
  // (called with each piece's number from 0) until it gives an empty one:
  // bodies of any length, endless ones too, that the server never holds whole.
  std::function<std::string(int64_t n)> more{};
};

// One logged request.
struct Logged {
  std::string method;
  std::string target;                         // as sent: path and query, still escaped
  std::map<std::string, std::string> headers;  // names in lower case
  int status = 0;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeGraph {
 public:
  static constexpr const char* kDriveID = "b!Fake-Drive_01";
  static constexpr const char* kToken = "fake-token";
  // The name of the threads that answer requests.
  static constexpr const char* kThreadName = "fake-graph";
  static constexpr int64_t kQuotaTotal = 1099511627776;  // 1 TiB
  static constexpr int64_t kQuotaUsed = 123456789;

  // Starts serving on 127.0.0.1 at a free port, with an empty drive.
  FakeGraph();
  ~FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  int Port() const { return port_; }
  std::string Origin() const;   // "http://127.0.0.1:<port>"
  std::string BaseURL() const;  // Origin() + "/v1.0"
  // Stops serving: later requests are refused at the connection.
  void Stop();

  // The drive's tree. Paths are "/"-separated from the drive root; parents
  // must exist. Names are stored as given (NFD names stay NFD). The id is returned.
  std::string AddFolder(std::string_view path, FolderStyle style = FolderStyle::kCount);
  std::string AddFile(std::string_view path, int64_t size, Download mode = Download::kRange);
  // A file that carries "folder": null beside its file facet.
  std::string AddFileWithNullFolder(std::string_view path, int64_t size);
  // A new version of the file: the size given, the next eTag, a later modification time.
  void Change(std::string_view path, int64_t size);
  // "lastModifiedDateTime" exactly as Graph will send it.
  void SetModified(std::string_view path, std::string rfc3339);
  // The first n requests to the file's download address answer 403.
  void ExpireDownloads(std::string_view path, int n);
  std::string IDOf(std::string_view path) const;

  // Another drive (a document library) with an empty tree, and folders in
  // it ("/"-separated from its root; parents must exist). The id is returned.
  void AddDrive(std::string id, std::string name);
  std::string AddFolderIn(std::string_view drive_id, std::string_view path);

  // A site with its document libraries (drive ids, in order). Once a site is
  // added, site search answers with the added sites in the order added (a
  // search text other than "*" keeps those whose display name contains it,
  // ignoring ASCII case) instead of the three built-in ones, each site lists
  // its own drives, and a site never added answers 404.
  void AddSite(std::string id, std::string display_name, std::vector<std::string> drive_ids);

  // The sample drive: folders, files of several sizes (one of 64 MiB), names
  // with blanks, "#", "%", "+" and NFD letters, a folder of 450 children
  // (three pages), both folder facets and a null one, 7-digit fractional times
  // with offsets, a file whose address ignores Range and one that expires.
  void AddSampleDrive();

  // The gzip form of `text` followed by `fill` blanks: a small reply that a
  // client inflates to any size (sent with "Content-Encoding: gzip").
  static std::string Gzip(std::string_view text, int64_t fill = 0);

  // Generated content of a file.
  static char ByteAt(std::string_view id, int64_t off);
  std::string Content(std::string_view path, int64_t off, int64_t n) const;

  // Settings.
  void SetToken(std::string token);       // the bearer token that Graph accepts
  void SetPageSize(int n);                // children per page (default 200)
  void SetNextLinkOrigin(std::string o);  // next-page links name this origin instead of the server's
  void SetRangeDelay(std::chrono::milliseconds d);  // added to every ranged download
  // Bodies go out uncompressed whatever encodings the client accepts: a
  // benchmark then measures the client, not the server's compressor.
  void SetPlainBodies(bool plain);
  // Download bodies are sent no faster than this (0: as fast as they go).
  void SetDownloadRate(int64_t bytes_per_second);
  // Downloads send the first `bytes` of their body, then wait for
  // ResumeDownloads (or the server's stop, which cuts them off).
  void HoldDownloadsAt(int64_t bytes);
  // The held downloads go on; with `fail` they are cut off there instead.
  void ResumeDownloads(bool fail = false);
  void Inject(Fault f);
  // Requests whose raw target contains `match` wait `d` before they are
  // answered as usual (cut short when the server stops).
  void SetLatency(std::string match, std::chrono::milliseconds d);

  // The most Graph API requests (not downloads) that were being answered at
  // the same moment since the start or the last ClearLog.
  int MaxInFlight() const;
  // The most ranged downloads that were being answered at the same moment, likewise.
  int MaxRangedInFlight() const;
  // The ranged downloads whose body is being sent now (one the client gave up ends at the server's
  // next write into its closed connection).
  int RangedInFlight() const;

  // The request log.
  std::vector<Logged> Requests() const;
  // Logged requests whose target contains `text`.
  std::vector<Logged> RequestsMatching(std::string_view text) const;
  int RangedDownloads() const;  // download requests that carried Range
  void ClearLog();

  static std::string ErrorBody(std::string_view code, std::string_view message);

 private:
  struct Node;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread th_;
  int port_ = 0;
};

}  // namespace velmora::graph::testing
