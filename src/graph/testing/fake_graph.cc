#include "graph/testing/fake_graph.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "graph/client.h"
#include "net/http.h"

namespace velmora::graph::testing {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Unescape(std::string_view s) {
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

std::vector<std::string> SplitPath(std::string_view path) {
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
std::map<std::string, std::string> QueryOf(std::string_view query) {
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

uint64_t SeedOf(std::string_view id) {
  uint64_t seed = 1469598103934665603ull;
  for (char c : id) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return seed;
}
char ByteOf(uint64_t seed, int64_t off) {
  uint64_t x = static_cast<uint64_t>(off) * 0x9E3779B97F4A7C15ull + seed;
  return static_cast<char>((x >> 29) ^ (x >> 47));
}
// Bytes [off, off + n) of the file with that seed.
void Fill(uint64_t seed, int64_t off, char* out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = ByteOf(seed, off + static_cast<int64_t>(i));
}
}  // namespace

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
    auto names = SplitPath(path);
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
    const Node* n = Find(SplitPath(path));
    if (!n) throw std::invalid_argument("fake graph: no item at " + std::string(path));
    return nodes.at(n->id);
  }
};

FakeGraph::FakeGraph() : impl_(std::make_unique<Impl>()), srv_(std::make_unique<httplib::Server>()) {
  Node root;
  root.id = "root";
  root.name = "root";
  root.folder = true;
  impl_->nodes["root"] = root;

  srv_->set_keep_alive_max_count(100000);
  srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Impl& m = *impl_;
    Logged entry;
    entry.method = req.method;
    entry.target = req.target;
    for (const auto& [k, v] : req.headers) entry.headers[Lower(k)] = v;
    auto reply = [&](int status, std::string body, const std::string& ctype) {
      res.status = status;
      // A streamed body: the server library would otherwise apply Range itself.
      res.set_chunked_content_provider(ctype, [body = std::move(body)](size_t off, httplib::DataSink& sink) {
        if (off < body.size() && !sink.write(body.data() + off, std::min<size_t>(body.size() - off, 1 << 16)))
          return false;
        if (off + std::min<size_t>(body.size() - off, 1 << 16) >= body.size()) sink.done();
        return true;
      });
      entry.status = status;
      std::lock_guard lk(m.mu);
      m.log.push_back(entry);
    };
    auto error = [&](int status, std::string_view code, std::string_view msg) {
      reply(status, ErrorBody(code, msg), "application/json");
    };

    // Graph API requests and ranged downloads are counted while they are
    // answered, latency included.
    struct InFlight {
      Impl& m;
      int Impl::*now;
      int Impl::*max;
      InFlight(Impl& impl, int Impl::*n, int Impl::*most) : m(impl), now(n), max(most) {
        if (!now) return;
        std::lock_guard lk(m.mu);
        m.*max = std::max(m.*max, ++(m.*now));
      }
      ~InFlight() {
        if (!now) return;
        std::lock_guard lk(m.mu);
        --(m.*now);
      }
    };
    const bool api = req.target.rfind("/v1.0/", 0) == 0;
    const bool ranged_download = req.target.rfind("/dl/", 0) == 0 && !req.get_header_value("Range").empty();
    InFlight in_flight(m, api ? &Impl::in_flight : nullptr, &Impl::max_in_flight);
    InFlight ranged_in_flight(m, ranged_download ? &Impl::ranged_in_flight : nullptr, &Impl::max_ranged_in_flight);
    std::chrono::milliseconds latency{0};
    {
      std::lock_guard lk(m.mu);
      for (const auto& [match, d] : m.latencies)
        if (req.target.find(match) != std::string::npos) latency = std::max(latency, d);
    }
    if (latency.count() > 0) m.Delay(latency);

    // Queued faults come first.
    std::optional<Fault> fault;
    {
      std::lock_guard lk(m.mu);
      for (auto it = m.faults.begin(); it != m.faults.end(); ++it) {
        if (req.target.find(it->match) == std::string::npos) continue;
        fault = *it;
        if (--it->times <= 0) m.faults.erase(it);
        break;
      }
    }
    if (fault) {
      if (fault->delay.count() > 0) m.Delay(fault->delay);
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
      reply(fault->status, fault->body, fault->content_type);
      return;
    }

    std::string_view target = req.target;
    std::string_view raw_path = target.substr(0, target.find('?'));
    std::string_view raw_query = target.size() > raw_path.size() ? target.substr(raw_path.size() + 1) : "";
    std::vector<std::string> segs = SplitPath(raw_path);  // still escaped

    // Download addresses: no token, Range honoured or not.
    if (segs.size() == 2 && segs[0] == "dl") {
      std::string id = Unescape(segs[1]);
      Node node;
      bool missing = false, expired = false;
      {
        std::lock_guard lk(m.mu);
        auto it = m.nodes.find(id);
        missing = it == m.nodes.end() || it->second.folder;
        if (!missing) {
          expired = it->second.expire_left > 0;
          if (expired) it->second.expire_left--;
          node = it->second;
        }
      }
      if (missing) return error(404, "itemNotFound", "The resource could not be found.");
      if (expired) return error(403, "accessDenied", "The download link has expired.");
      std::string range = req.get_header_value("Range");
      if (!range.empty() && m.range_delay.count() > 0) m.Delay(m.range_delay);
      int64_t first = 0, last = node.size - 1;
      bool ranged = node.mode == Download::kRange && range.rfind("bytes=", 0) == 0;
      if (ranged) {
        auto bounds = range.substr(6);
        auto dash = bounds.find('-');
        first = std::stoll(bounds.substr(0, dash));
        if (dash + 1 < bounds.size()) last = std::min<int64_t>(last, std::stoll(bounds.substr(dash + 1)));
        if (first >= node.size) {
          res.set_header("Content-Range", "bytes */" + std::to_string(node.size));
          return reply(416, "", "text/plain");
        }
        res.set_header("Content-Range",
                       "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(node.size));
      }
      res.status = ranged ? 206 : 200;
      entry.status = res.status;
      {
        std::lock_guard lk(m.mu);
        m.log.push_back(entry);
      }
      uint64_t seed = SeedOf(node.id);
      int64_t end = last + 1;
      res.set_chunked_content_provider(
          "application/octet-stream", [seed, first, end](size_t off, httplib::DataSink& sink) {
            int64_t pos = first + static_cast<int64_t>(off);
            if (pos >= end) {
              sink.done();
              return true;
            }
            std::string buf(static_cast<size_t>(std::min<int64_t>(end - pos, 1 << 16)), '\0');
            Fill(seed, pos, buf.data(), buf.size());
            return sink.write(buf.data(), buf.size());
          });
      return;
    }

    if (segs.empty() || segs[0] != "v1.0") return error(404, "notFound", "No such endpoint.");
    if (req.get_header_value("Authorization") != "Bearer " + [&] {
          std::lock_guard lk(m.mu);
          return m.token;
        }())
      return error(401, "InvalidAuthenticationToken", "Access token validation failure.");
    segs.erase(segs.begin());
    auto query = QueryOf(raw_query);

    std::lock_guard lk(m.mu);
    auto json_reply = [&](const nlohmann::ordered_json& j) {
      entry.status = 200;
      m.log.push_back(entry);
      res.status = 200;
      std::string body = j.dump();
      res.set_chunked_content_provider("application/json", [body](size_t off, httplib::DataSink& sink) {
        if (off < body.size() && !sink.write(body.data() + off, body.size() - off)) return false;
        sink.done();
        return true;
      });
    };
    auto locked_error = [&](int status, std::string_view code, std::string_view msg) {
      entry.status = status;
      m.log.push_back(entry);
      res.status = status;
      res.set_content(ErrorBody(code, msg), "application/json");
    };
    auto page = [&](const std::vector<nlohmann::ordered_json>& all, const std::string& next_base) {
      size_t skip = query.count("$skiptoken") ? std::stoul(query["$skiptoken"]) : 0;
      size_t top = static_cast<size_t>(m.page_size);
      nlohmann::ordered_json j;
      j["@odata.context"] = m.origin + "/v1.0/$metadata#items";
      j["value"] = nlohmann::ordered_json::array();
      for (size_t i = skip; i < all.size() && i < skip + top; i++) j["value"].push_back(all[i]);
      if (skip + top < all.size()) {
        std::string origin = m.next_origin.empty() ? m.origin : m.next_origin;
        j["@odata.nextLink"] = origin + next_base + "&$skiptoken=" + std::to_string(skip + top);
      }
      json_reply(j);
    };
    auto children = [&](const Node& n) {
      if (!n.folder) return locked_error(400, "invalidRequest", "The item is not a folder.");
      std::vector<nlohmann::ordered_json> all;
      for (const auto& c : n.children) all.push_back(m.ItemJSON(m.nodes.at(c)));
      page(all, "/v1.0/drives/" + net::EscapePathSegment(n.drive) + "/items/" + net::EscapePathSegment(n.id) +
                    "/children?$select=" + net::EscapeQuery(query["$select"]) + "&$top=" + std::to_string(m.page_size));
    };

    // /me, /me/drive
    if (segs.size() == 1 && segs[0] == "me")
      return json_reply({{"id", "user-1"}, {"displayName", "Ada Lovelace"}, {"userPrincipalName", "ada@contoso.example"},
                         {"mail", "ada@contoso.example"}});
    if (segs.size() == 2 && segs[0] == "me" && segs[1] == "drive") return json_reply(m.DriveJSON());
    // /sites?search=, /sites/{id}/drives
    if (segs.size() == 1 && segs[0] == "sites") {
      std::vector<nlohmann::ordered_json> all;
      const std::string text = Lower(query["search"]);
      for (const auto& site : m.sites)
        if (text == "*" || text.empty() || Lower(site.display_name).find(text) != std::string::npos)
          all.push_back({{"id", site.id}, {"displayName", site.display_name}, {"name", Lower(site.display_name)},
                         {"webUrl", "https://contoso.example/sites/" + net::EscapePathSegment(site.id)}});
      for (int i = 1; i <= 3 && m.sites.empty(); i++)
        all.push_back({{"id", "contoso.example,site-" + std::to_string(i)}, {"displayName", "Site " + std::to_string(i)},
                       {"name", "site" + std::to_string(i)}, {"webUrl", "https://contoso.example/sites/site" + std::to_string(i)}});
      return page(all, "/v1.0/sites?search=" + net::EscapeQuery(query["search"]) + "&$top=" + std::to_string(m.page_size));
    }
    if (segs.size() == 3 && segs[0] == "sites" && segs[2] == "drives") {
      std::vector<nlohmann::ordered_json> all{{{"id", kDriveID}, {"name", "Documents"}, {"driveType", "documentLibrary"},
                                               {"webUrl", "https://contoso.example/Shared%20Documents"}}};
      if (!m.sites.empty()) {
        auto site = std::find_if(m.sites.begin(), m.sites.end(),
                                 [&](const Impl::SiteRec& r) { return r.id == Unescape(segs[1]); });
        if (site == m.sites.end()) return locked_error(404, "itemNotFound", "The site could not be found.");
        all.clear();
        for (const auto& d : site->drives)
          all.push_back({{"id", d}, {"name", m.drive_names.at(d)}, {"driveType", "documentLibrary"},
                         {"webUrl", "https://contoso.example/" + net::EscapePathSegment(m.drive_names.at(d))}});
      }
      return page(all, "/v1.0/sites/" + segs[1] + "/drives?$top=" + std::to_string(m.page_size));
    }
    if (segs.size() < 2 || segs[0] != "drives") return locked_error(400, "BadRequest", "Unsupported segment.");
    const std::string drive = Unescape(segs[1]);
    auto root_of = m.roots.find(drive);
    if (root_of == m.roots.end()) return locked_error(404, "itemNotFound", "The drive could not be found.");
    const std::string& root_id = root_of->second;
    segs.erase(segs.begin(), segs.begin() + 2);
    if (segs.empty()) return json_reply(m.DriveJSON(drive));
    // /items/{id}[/children]
    if (segs[0] == "items" && (segs.size() == 2 || (segs.size() == 3 && segs[2] == "children"))) {
      auto it = m.nodes.find(Unescape(segs[1]));
      if (it == m.nodes.end() || it->second.drive != drive)
        return locked_error(404, "itemNotFound", "The resource could not be found.");
      if (segs.size() == 3) return children(it->second);
      return json_reply(m.ItemJSON(it->second));
    }
    // /root, /root/children, /root:/a/b, /root:/a/b:, /root:/a/b:/children
    if (segs[0] == "root" && segs.size() <= 2) {
      if (segs.size() == 2 && segs[1] != "children") return locked_error(400, "BadRequest", "Unsupported segment.");
      const Node& root = m.nodes.at(root_id);
      return segs.size() == 2 ? children(root) : json_reply(m.ItemJSON(root));
    }
    if (segs[0] == "root:" && segs.size() >= 2) {
      std::vector<std::string> names;
      bool list = false;
      for (size_t i = 1; i < segs.size(); i++) {
        std::string s = segs[i];
        if (!s.empty() && s.back() == ':') {
          s.pop_back();
          names.push_back(Unescape(s));
          if (i + 1 == segs.size()) break;  // /root:/a/b: addresses the item itself
          if (i + 2 != segs.size() || segs[i + 1] != "children")
            return locked_error(400, "BadRequest", "Unsupported segment.");
          list = true;
          break;
        }
        names.push_back(Unescape(s));
      }
      const Node* n = m.Find(names, root_id);
      if (!n) return locked_error(404, "itemNotFound", "The resource could not be found.");
      return list ? children(*n) : json_reply(m.ItemJSON(*n));
    }
    return locked_error(400, "BadRequest", "Unsupported segment.");
  });

  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake graph: cannot listen");
  impl_->origin = Origin();
  th_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGraph::~FakeGraph() { Stop(); }

void FakeGraph::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  srv_->stop();
  if (th_.joinable()) th_.join();
}

std::string FakeGraph::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeGraph::BaseURL() const { return Origin() + "/v1.0"; }

std::string FakeGraph::AddFolder(std::string_view path, FolderStyle style) {
  std::lock_guard lk(impl_->mu);
  Node& n = impl_->Add(path, true);
  n.style = style;
  return n.id;
}

std::string FakeGraph::AddFile(std::string_view path, int64_t size, Download mode) {
  std::lock_guard lk(impl_->mu);
  Node& n = impl_->Add(path, false);
  n.size = size;
  n.mode = mode;
  return n.id;
}

std::string FakeGraph::AddFileWithNullFolder(std::string_view path, int64_t size) {
  std::lock_guard lk(impl_->mu);
  Node& n = impl_->Add(path, false);
  n.size = size;
  n.null_folder = true;
  return n.id;
}

void FakeGraph::Change(std::string_view path, int64_t size) {
  std::lock_guard lk(impl_->mu);
  Node& n = impl_->At(path);
  n.size = size;
  n.etag_version++;
  n.modified = fmt::format("2025-01-{:02}T03:04:05Z", std::min(n.etag_version, 28));
}

void FakeGraph::AddDrive(std::string id, std::string name) {
  std::lock_guard lk(impl_->mu);
  Node root;
  root.id = "root-" + std::to_string(impl_->next_id++);
  root.name = "root";
  root.folder = true;
  root.drive = id;
  impl_->nodes[root.id] = root;
  impl_->roots[id] = root.id;
  impl_->drive_names[id] = std::move(name);
}

std::string FakeGraph::AddFolderIn(std::string_view drive_id, std::string_view path) {
  std::lock_guard lk(impl_->mu);
  return impl_->Add(path, true, std::string(drive_id)).id;
}

void FakeGraph::AddSite(std::string id, std::string display_name, std::vector<std::string> drive_ids) {
  std::lock_guard lk(impl_->mu);
  impl_->sites.push_back({std::move(id), std::move(display_name), std::move(drive_ids)});
}

void FakeGraph::SetModified(std::string_view path, std::string rfc3339) {
  std::lock_guard lk(impl_->mu);
  impl_->At(path).modified = std::move(rfc3339);
}

void FakeGraph::ExpireDownloads(std::string_view path, int n) {
  std::lock_guard lk(impl_->mu);
  impl_->At(path).expire_left = n;
}

std::string FakeGraph::IDOf(std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  return impl_->At(path).id;
}

void FakeGraph::AddSampleDrive() {
  AddFolder("Documents");
  AddFile("Documents/Report 2024.docx", 12345);
  AddFile("Documents/a#b%c+d e.txt", 1000);
  AddFile("Documents/Cafe\xCC\x81.txt", 10);  // "Café.txt" in NFD
  AddFolder("Documents/Re\xCC\x81sume\xCC\x81", FolderStyle::kEmpty);  // "Résumé" in NFD, "folder": {}
  AddFile("Documents/Re\xCC\x81sume\xCC\x81/cv.pdf", 2048);
  AddFile("Documents/empty.txt", 0);
  AddFileWithNullFolder("Documents/null-folder.txt", 77);
  SetModified("Documents/Report 2024.docx", "2024-03-01T10:20:30.1234567+02:00");
  SetModified("Documents/a#b%c+d e.txt", "2023-12-31T23:59:59.9999999-05:30");
  AddFolder("Media", FolderStyle::kEmpty);
  AddFile("Media/big.bin", 64 << 20);
  AddFile("Media/two-and-a-half.bin", (5 << 20) / 2);
  AddFile("Media/ignores-range.bin", (3 << 20) + 5, Download::kIgnore);
  AddFile("Media/expiring.bin", 3 << 20);
  AddFolder("Paged");
  for (int i = 0; i < 450; i++) AddFile("Paged/file " + std::to_string(i) + ".txt", i);
}

char FakeGraph::ByteAt(std::string_view id, int64_t off) { return ByteOf(SeedOf(id), off); }

std::string FakeGraph::Content(std::string_view path, int64_t off, int64_t n) const {
  std::string id;
  int64_t size;
  {
    std::lock_guard lk(impl_->mu);
    const Node& node = impl_->At(path);
    id = node.id;
    size = node.size;
  }
  if (off >= size || n <= 0) return {};
  std::string out(static_cast<size_t>(std::min(n, size - off)), '\0');
  Fill(SeedOf(id), off, out.data(), out.size());
  return out;
}

void FakeGraph::SetToken(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->token = std::move(token);
}

void FakeGraph::SetPageSize(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->page_size = n;
}

void FakeGraph::SetNextLinkOrigin(std::string o) {
  std::lock_guard lk(impl_->mu);
  impl_->next_origin = std::move(o);
}

void FakeGraph::SetRangeDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->range_delay = d;
}

void FakeGraph::SetLatency(std::string match, std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->latencies.emplace_back(std::move(match), d);
}

int FakeGraph::MaxInFlight() const {
  std::lock_guard lk(impl_->mu);
  return impl_->max_in_flight;
}

int FakeGraph::MaxRangedInFlight() const {
  std::lock_guard lk(impl_->mu);
  return impl_->max_ranged_in_flight;
}

void FakeGraph::Inject(Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

std::vector<Logged> FakeGraph::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::vector<Logged> FakeGraph::RequestsMatching(std::string_view text) const {
  std::vector<Logged> out;
  for (auto& r : Requests())
    if (r.target.find(text) != std::string::npos) out.push_back(std::move(r));
  return out;
}

int FakeGraph::RangedDownloads() const {
  int n = 0;
  for (const auto& r : Requests())
    if (r.target.rfind("/dl/", 0) == 0 && !r.Header("range").empty()) n++;
  return n;
}

void FakeGraph::ClearLog() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
  impl_->max_in_flight = impl_->in_flight;
  impl_->max_ranged_in_flight = impl_->ranged_in_flight;
}

std::string FakeGraph::ErrorBody(std::string_view code, std::string_view message) {
  nlohmann::json j = {{"error", {{"code", code}, {"message", message}, {"innerError", {{"request-id", "r-1"}}}}}};
  return j.dump();
}

}  // namespace velmora::graph::testing
