// The fake Graph server's state: its items and drives, what it was told to
// do, and how it answers; shared by the routes and the methods that set it up.
#pragma once

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/client.h"
#include "graph/testing/fake_graph.h"
#include "net/http.h"

namespace velmora::graph::testing {

namespace fake {

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string Unescape(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

inline std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Query parameters of a raw target, unescaped.
inline std::map<std::string, std::string> QueryOf(std::string_view query) {
  std::map<std::string, std::string> out;
  for (const auto& kv : SplitPath([&] {
         std::string q(query);
         std::replace(q.begin(), q.end(), '&', '/');
         return q;
       }())) {
    auto eq = kv.find('=');
    std::string v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    std::replace(v.begin(), v.end(), '+', ' ');
    out[Unescape(kv.substr(0, eq))] = Unescape(v);
  }
  return out;
}

inline uint64_t SeedOf(std::string_view id) {
  uint64_t seed = 1469598103934665603ull;
  for (char c : id) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return seed;
}
inline char ByteOf(uint64_t seed, int64_t off) {
  uint64_t x = static_cast<uint64_t>(off) * 0x9E3779B97F4A7C15ull + seed;
  return static_cast<char>((x >> 29) ^ (x >> 47));
}
// Bytes [off, off + n) of the file with that seed.
inline void Fill(uint64_t seed, int64_t off, char* out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = ByteOf(seed, off + static_cast<int64_t>(i));
}
}  // namespace fake

struct FakeGraph::Node {
  std::string id;
  std::string name;
  std::string parent;  // id; empty for the root
  std::string drive = FakeGraph::kDriveID;
  bool folder = false;
  FolderStyle style = FolderStyle::kCount;
  bool null_folder = false;
  int64_t size = 0;
  Download mode = Download::kRange;
  std::string modified = "2024-01-02T03:04:05Z";
  int expire_left = 0;
  int etag_version = 1;
  std::vector<std::string> children;
};

struct FakeGraph::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Node> nodes;
  int next_id = 1;
  std::string token = kToken;
  int page_size = 200;
  std::string next_origin;
  std::chrono::milliseconds range_delay{0};
  int64_t download_rate = 0;  // bytes per second of a download's body; 0: unpaced
  std::atomic<bool> plain{false};  // bodies are sent uncompressed whatever the client accepts
  int64_t hold_at = -1;       // downloads wait after this many bytes of their body
  int hold_round = 0;         // moves on at every ResumeDownloads
  bool resume_fails = false;  // the held downloads are cut off instead of going on
  std::deque<Fault> faults;
  std::vector<Logged> log;
  std::string origin;
  std::map<std::string, std::string> drive_names{{kDriveID, "Documents"}};  // drive id -> name
  std::map<std::string, std::string> roots{{kDriveID, "root"}};            // drive id -> root node id
  struct SiteRec {
    std::string id, display_name;
    std::vector<std::string> drives;
  };
  std::vector<SiteRec> sites;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> latencies;
  int in_flight = 0;
  int max_in_flight = 0;
  int ranged_in_flight = 0;
  int max_ranged_in_flight = 0;
  int ranged_bodies = 0;  // ranged downloads whose body is being sent (RangedInFlight)

  // Waits for d unless the server stops first.
  void Delay(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return stopping; });
  }

  // The node at a path of unescaped names (compared in NFC) below the root
  // node `root`, or nullptr.
  const Node* Find(const std::vector<std::string>& names, const std::string& root = "root") const {
    const Node* n = &nodes.at(root);
    for (const auto& name : names) {
      const Node* next = nullptr;
      for (const auto& cid : n->children) {
        const Node& c = nodes.at(cid);
        if (NFC(c.name) == NFC(name)) next = &c;
      }
      if (!next) return nullptr;
      n = next;
    }
    return n;
  }

  // "/a/b" for the node at a/b; "" for the root.
  std::string PathOf(const Node& n) const {
    if (n.parent.empty()) return "";
    return PathOf(nodes.at(n.parent)) + "/" + n.name;
  }

  int64_t SizeOf(const Node& n) const {
    if (!n.folder) return n.size;
    int64_t total = 0;
    for (const auto& c : n.children) total += SizeOf(nodes.at(c));
    return total;
  }

  nlohmann::ordered_json ItemJSON(const Node& n) const {
    nlohmann::ordered_json j;
    j["@odata.etag"] = "\"{" + n.id + "}," + std::to_string(n.etag_version) + "\"";
    j["id"] = n.id;
    j["name"] = n.name;
    j["size"] = SizeOf(n);
    j["eTag"] = "\"{" + n.id + "}," + std::to_string(n.etag_version) + "\"";
    j["lastModifiedDateTime"] = n.modified;
    j["webUrl"] = "https://contoso.example/Shared%20Documents/" + net::EscapePathSegment(n.name);
    j["createdBy"] = {{"user", {{"displayName", "Ada Lovelace"}}}};  // a member the client skips
    // As Graph: the root's reference names only the drive; other items name their parent and its path.
    nlohmann::ordered_json parent = {{"driveType", "documentLibrary"}, {"driveId", n.drive}};
    if (!n.parent.empty()) {
      parent["id"] = n.parent;
      parent["path"] = "/drives/" + n.drive + "/root:" + PathOf(nodes.at(n.parent));
    }
    j["parentReference"] = parent;
    if (n.folder) {
      if (n.style == FolderStyle::kCount) j["folder"] = {{"childCount", n.children.size()}};
      else j["folder"] = nlohmann::ordered_json::object();
    } else {
      j["@microsoft.graph.downloadUrl"] = origin + "/dl/" + net::EscapePathSegment(n.id) + "?sig=s3cr3t";
      j["file"] = {{"mimeType", "application/octet-stream"}, {"hashes", {{"quickXorHash", "AAAA"}}}};
      if (n.null_folder) j["folder"] = nullptr;
    }
    return j;
  }

  nlohmann::ordered_json DriveJSON(const std::string& id = kDriveID) const {
    return {{"id", id},
            {"name", drive_names.at(id)},
            {"driveType", "documentLibrary"},
            {"webUrl", "https://contoso.example/Shared%20Documents"},
            {"owner", {{"user", {{"displayName", "Ada Lovelace"}, {"email", "ada@contoso.example"}}}}},
            {"quota",
             {{"total", kQuotaTotal}, {"used", kQuotaUsed}, {"remaining", kQuotaTotal - kQuotaUsed},
              {"deleted", 0}, {"state", "normal"}}}};
  }

  Node& Add(std::string_view path, bool folder, const std::string& drive = kDriveID) {
    auto names = fake::SplitPath(path);
    if (names.empty()) throw std::invalid_argument("fake graph: empty path");
    auto root = roots.find(drive);
    if (root == roots.end()) throw std::invalid_argument("fake graph: no drive " + drive);
    std::string leaf = names.back();
    names.pop_back();
    const Node* parent = Find(names, root->second);
    if (!parent || !parent->folder) throw std::invalid_argument("fake graph: no parent folder for " + std::string(path));
    Node n;
    n.id = "01ITEM" + std::to_string(next_id++) + "!x";
    n.name = leaf;
    n.parent = parent->id;
    n.folder = folder;
    n.drive = drive;
    nodes[parent->id].children.push_back(n.id);
    return nodes[n.id] = n;
  }

  Node& At(std::string_view path) {
    const Node* n = Find(fake::SplitPath(path));
    if (!n) throw std::invalid_argument("fake graph: no item at " + std::string(path));
    return nodes.at(n->id);
  }
};

}  // namespace velmora::graph::testing
