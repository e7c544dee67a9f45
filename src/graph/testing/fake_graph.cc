// The fake Graph server's routes: how it answers each request, and its start
// and stop.
#include "graph/testing/fake_graph.h"

#include <httplib.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "graph/testing/fake_graph_state.h"

namespace velmora::graph::testing {

using namespace fake;

// Sets up the drive root and one GET handler for all routes, then binds, starts the listening
// thread and waits until it runs. The handler goes in a fixed order: set latency, queued faults,
// download addresses, the token check, then the Graph routes. So faults and downloads are answered
// without a token, and a fault can stand in for any route.
FakeGraph::FakeGraph() : impl_(std::make_unique<Impl>()), srv_(std::make_unique<httplib::Server>()) {
  Node root;
  root.id = "root";
  root.name = "root";
  root.folder = true;
  impl_->nodes["root"] = root;

  srv_->set_keep_alive_max_count(100000);
  // The server library compresses a body when the request accepts an
  // encoding; without the header it sends the body as it is.
  srv_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // This comes before the handler copies the headers, so with `plain` set the log shows no
    // accept-encoding either.
    if (impl_->plain) const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // The server's threads go by a name of their own, so that a benchmark can
    // tell the stand-in's CPU time from the client's.
    thread_local const bool kNamed = [] { return ::pthread_setname_np(::pthread_self(), kThreadName) == 0; }();
    (void)kNamed;
    Impl& m = *impl_;
    Logged entry;
    entry.method = req.method;
    entry.target = req.target;
    for (const auto& [k, v] : req.headers) entry.headers[Lower(k)] = v;
    // Answers with a body held in memory and logs the request. It takes m.mu for the log, so it
    // must not be called with that lock held; json_reply and locked_error below serve the routes
    // that hold it.
    auto reply = [&](int status, std::string body, const std::string& ctype) {
      res.status = status;
      // A streamed body: the server library would otherwise apply Range itself.
      res.set_chunked_content_provider(ctype, [body = std::move(body)](size_t off, httplib::DataSink& sink) {
        if (off < body.size() && !sink.write(body.data() + off, std::min<size_t>(body.size() - off, 1 << 16)))
          return false;
        // Pieces are at most 65536 bytes. A body of 100000 goes out as 65536 and then 34464, where
        // the sum reaches the size and ends the body; an empty body ends on the first call.
        if (off + std::min<size_t>(body.size() - off, 1 << 16) >= body.size()) sink.done();
        return true;
      });
      entry.status = status;
      std::lock_guard lk(m.mu);
      // Requests are logged once their answer is settled, delays included, so the log's order is
      // that of the answers, not of the arrivals.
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
        // Counted up first, so the peak includes this request. The guard ends with the handler,
        // before the body is streamed; ranged_bodies covers that part for ranged downloads.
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
      // Of several matching latencies the longest counts, not the sum: 20 ms and 50 ms make 50.
      // The wait comes after the lock is released, so other requests go on meanwhile.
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
        // Copied before the erase, which would destroy it. With times = 2 the first match leaves
        // 1, and the second leaves 0 and removes the fault. Only the first matching fault in the
        // queue is used.
        fault = *it;
        if (--it->times <= 0) m.faults.erase(it);
        break;
      }
    }
    if (fault) {
      if (fault->delay.count() > 0) m.Delay(fault->delay);
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
      if (!fault->more) return reply(fault->status, fault->body, fault->content_type);
      reply(fault->status, "", fault->content_type);
      res.set_chunked_content_provider(
          fault->content_type, [mp = &m, head = fault->body, more = fault->more, n = int64_t{-1}](
                                   size_t, httplib::DataSink& sink) mutable {
            // `n` starts at -1 for the head, then numbers the pieces: the calls send head,
            // more(0), more(1) and so on. The end test needs n > 0 after the increment, so an
            // empty head does not end the body but an empty more(0) does.
            std::string piece = n < 0 ? head : more(n);
            n++;
            if (n > 0 && piece.empty()) {
              sink.done();
              return true;
            }
            {
              std::lock_guard lk(mp->mu);
              // Without this test an endless body would keep its thread busy, and Stop would wait
              // for it in the join.
              if (mp->stopping) return false;
            }
            return piece.empty() || sink.write(piece.data(), piece.size());
          });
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
          // Each request uses up one refusal, ranged or not: an expire_left of 2 gives two 403
          // replies, and the third request is served.
          if (expired) it->second.expire_left--;
          node = it->second;
        }
      }
      if (missing) return error(404, "itemNotFound", "The resource could not be found.");
      if (expired) return error(403, "accessDenied", "The download link has expired.");
      std::string range = req.get_header_value("Range");
      if (!range.empty() && m.range_delay.count() > 0) m.Delay(m.range_delay);
      // Both bounds are inclusive. For a file of 1000 bytes, "bytes=200-" gives 200 to 999, and
      // "bytes=200-5000" is cut to the same. An empty file has last = -1, so its unranged body
      // ends at once.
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
      const auto began = std::chrono::steady_clock::now();
      if (ranged_download) {
        std::lock_guard lk(m.mu);
        // Counted up only past the 404, 403 and 416 replies, which set no releaser to count it
        // down again.
        m.ranged_bodies++;
      }
      // The releaser runs when the body is done or cut off, the client's close included.
      auto released = [mp = &m, ranged_download](bool) {
        if (!ranged_download) return;
        std::lock_guard lk(mp->mu);
        mp->ranged_bodies--;
      };
      res.set_chunked_content_provider(
          "application/octet-stream", [mp = &m, seed, first, end, began](size_t off, httplib::DataSink& sink) {
            Impl& m = *mp;
            int64_t pos = first + static_cast<int64_t>(off);
            if (pos >= end) {
              sink.done();
              return true;
            }
            int64_t n = std::min<int64_t>(end - pos, 1 << 16);
            int64_t rate = 0;
            {
              std::unique_lock lk(m.mu);
              const auto sent = static_cast<int64_t>(off);
              // hold_at counts bytes of this body, not of the file. With 100000 the pieces are
              // 65536 and 34464, and the third call waits; a body that ends at or before the mark
              // has finished above without waiting.
              if (m.hold_at >= 0 && sent >= m.hold_at) {
                const int round = m.hold_round;
                // Waits for the round to change from the one seen on arrival, so an earlier resume
                // does not release it. The wait gives up m.mu, so other requests are served
                // meanwhile.
                m.cv.wait(lk, [&] { return m.stopping || m.hold_round != round; });
                if (m.stopping || m.resume_fails) return false;  // cut off
              } else if (m.hold_at >= 0) {
                n = std::min(n, m.hold_at - sent);
              }
              rate = m.download_rate;
            }
            if (rate > 0) {  // paced: the body's end so far is due no sooner than at `rate`
              // Reckoned from the start of the body, so small delays do not add up from piece to
              // piece. At 1000000 bytes a second, the piece from 65536 to 131072 goes out no
              // sooner than 131.072 ms after `began`. Doubles are used because bytes times 1e9
              // leaves the int64_t range at about 9.2 GB.
              auto due = began + std::chrono::nanoseconds(
                                     static_cast<int64_t>((static_cast<double>(off) + static_cast<double>(n)) * 1e9 /
                                                          static_cast<double>(rate)));
              std::unique_lock lk(m.mu);
              m.cv.wait_until(lk, due, [&] { return m.stopping; });
              if (m.stopping) return false;
            }
            std::string buf(static_cast<size_t>(n), '\0');
            Fill(seed, pos, buf.data(), buf.size());
            return sink.write(buf.data(), buf.size());
          },
          released);
      return;
    }

    if (segs.empty() || segs[0] != "v1.0") return error(404, "notFound", "No such endpoint.");
    // The inner lambda holds the lock only to copy the token, because error() takes the same lock.
    if (req.get_header_value("Authorization") != "Bearer " + [&] {
          std::lock_guard lk(m.mu);
          return m.token;
        }())
      return error(401, "InvalidAuthenticationToken", "Access token validation failure.");
    segs.erase(segs.begin());
    auto query = QueryOf(raw_query);

    // Held to the end of the handler: the routes below use nodes, sites and roots in place, by
    // reference. They must answer through json_reply or locked_error, which write the log without
    // locking.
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
    // One page of `count` entries; only the page's entries are made (`at`).
    auto page_of = [&](size_t count, const std::function<nlohmann::ordered_json(size_t)>& at,
                       const std::string& next_base) {
      // The token is the index of the page's first entry. With 450 entries and pages of 200 the
      // links carry 200 and 400, and the page from 400 has no link, as 600 is past the end.
      // `next_base` must already hold a "?", since the token is added with "&".
      size_t skip = query.count("$skiptoken") ? std::stoul(query["$skiptoken"]) : 0;
      size_t top = static_cast<size_t>(m.page_size);
      nlohmann::ordered_json j;
      j["@odata.context"] = m.origin + "/v1.0/$metadata#items";
      j["value"] = nlohmann::ordered_json::array();
      for (size_t i = skip; i < count && i < skip + top; i++) j["value"].push_back(at(i));
      if (skip + top < count) {
        std::string origin = m.next_origin.empty() ? m.origin : m.next_origin;
        j["@odata.nextLink"] = origin + next_base + "&$skiptoken=" + std::to_string(skip + top);
      }
      json_reply(j);
    };
    auto page = [&](const std::vector<nlohmann::ordered_json>& all, const std::string& next_base) {
      page_of(all.size(), [&all](size_t i) { return all[i]; }, next_base);
    };
    auto children = [&](const Node& n) {
      if (!n.folder) return locked_error(400, "invalidRequest", "The item is not a folder.");
      // The next-page link names the folder by drive and item id even when the request named it by
      // path, and carries the request's $select on.
      page_of(n.children.size(), [&](size_t i) { return m.ItemJSON(m.nodes.at(n.children[i])); },
              "/v1.0/drives/" + net::EscapePathSegment(n.drive) + "/items/" + net::EscapePathSegment(n.id) +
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
      // With no site added, any site id lists the built-in drive.
      if (!m.sites.empty()) {
        auto site = std::find_if(m.sites.begin(), m.sites.end(),
                                 [&](const Impl::SiteRec& r) { return r.id == Unescape(segs[1]); });
        if (site == m.sites.end()) return locked_error(404, "itemNotFound", "The site could not be found.");
        all.clear();
        // Each listed drive needs an entry in drive_names, as at() throws for an unknown id.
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
      // An item of another drive counts as missing, though the drives share one node map.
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
        // Tested before unescaping, so a name whose own colon is sent as %3A does not end the
        // path. "/root:/a/b:/children" splits into root:, a, b: and children; the loop collects a
        // and b, then finds children as the last segment and sets `list`.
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
  // Set before the thread starts, because handlers put it in their links.
  impl_->origin = Origin();
  // The constructor returns only once the server runs, so a Stop straight afterwards finds a
  // running server to stop.
  th_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGraph::~FakeGraph() { Stop(); }

// `stopping` is set under the lock so that a waiter cannot test it and then miss the wake-up. The
// waiters are woken before the join, which would otherwise wait on held downloads. A second call,
// such as the destructor's after an explicit Stop, finds no thread to join.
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

}  // namespace velmora::graph::testing
