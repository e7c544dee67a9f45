/*
 * Runs an HTTP server on a thread of its own, with a POST route for each remote-control method and
 * one GET route for all downloads. A remote-control call is counted, recorded, possibly held, and
 * only then checked and answered from the stored tree. The handlers and the test's thread share
 * the tables and records under mu_, and both sides wait on the one condition variable.
 */
#include "extension/rclone/testing/fake_daemon.h"

#include <nlohmann/json.hpp>

namespace velmora::extension::testing {

namespace {
nlohmann::json ToJSON(const RcloneEntry& e) {
  nlohmann::json v = {{"Path", e.path}, {"Name", e.name}, {"Size", e.size}};
  // The key is left out, not sent as null, when the entry has no time.
  if (e.mod_time) v["ModTime"] = *e.mod_time;
  v["IsDir"] = e.is_dir;
  return v;
}
}  // namespace

FakeDaemon::FakeDaemon(std::string auth) : auth_(std::move(auth)) {
  for (const char* method : {"operations/list", "operations/stat"}) {
    std::string m = method;
    srv_.Post("/" + m, [this, m](const httplib::Request& req, httplib::Response& res) { Answer(m, req, res); });
  }
  srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu_);
    // Recorded before the credential check, so refused downloads are listed too.
    downloads_.push_back(req.target);
    if (req.get_header_value("Authorization") != "Basic " + auth_) {
      res.status = 401;
      res.set_content("Unauthorized\n", "text/plain");
      return;
    }
    auto it = files_.find(req.target);
    if (it == files_.end()) {
      res.status = 404;
      res.set_content(R"({"error":"failed to find object: object not found"})", "application/json");
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  // Binding first fixes the port before the thread starts, so URL() is right from the moment the
  // constructor returns.
  port_ = srv_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeDaemon::~FakeDaemon() {
  // Must come first: a handler still held in Answer would keep the server from finishing, and the
  // join would hang.
  Release();
  srv_.stop();
  thread_.join();
}

std::string FakeDaemon::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeDaemon::AddFolder(const std::string& path, std::vector<RcloneEntry> entries) {
  std::lock_guard l(mu_);
  folders_[path] = std::move(entries);
}

void FakeDaemon::AddFile(const std::string& target, std::string contents) {
  std::lock_guard l(mu_);
  files_[target] = std::move(contents);
}

void FakeDaemon::Hold() {
  std::lock_guard l(mu_);
  held_ = true;
}

void FakeDaemon::Release() {
  std::lock_guard l(mu_);
  held_ = false;
  cv_.notify_all();
}

void FakeDaemon::ReleaseOne() {
  std::lock_guard l(mu_);
  permits_++;
  // All are woken because the test's own waits share this variable; waking just one could pick a
  // thread that cannot go on.
  cv_.notify_all();
}

bool FakeDaemon::WaitCalls(size_t n) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
}

std::vector<FakeDaemon::Call> FakeDaemon::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<std::string> FakeDaemon::Downloads() const {
  std::lock_guard l(mu_);
  return downloads_;
}

bool FakeDaemon::WaitInFlight(int n) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::seconds(5), [&] { return in_flight_ >= n; });
}

void FakeDaemon::Answer(const std::string& method, const httplib::Request& req, httplib::Response& res) {
  int now = ++in_flight_;
  // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
  // another call has stored a value at least as high.
  for (int seen = max_in_flight_; now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
  }
  // Parsing without exceptions: a malformed body is no object, so the call is still recorded, with
  // empty remote and fs.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  Call call{method, "", "", req.get_header_value("Authorization"), req.get_header_value("Content-Type"), req.body};
  if (body.is_object()) {
    call.remote = body.value("remote", "");
    call.fs = body.value("fs", "");
  }
  {
    std::unique_lock l(mu_);
    // Recorded before the hold, so that a test can wait for calls which have not been answered
    // yet.
    calls_.push_back(call);
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_ || permits_ > 0; });
    if (held_) permits_--;
  }
  if (auto ns = delay_ns_.load()) std::this_thread::sleep_for(Duration(ns));

  std::lock_guard l(mu_);
  // Counted down before the response leaves, so a client that starts another call on receiving it
  // is not counted twice.
  --in_flight_;
  cv_.notify_all();
  if (call.authorization != "Basic " + auth_) {
    res.status = 401;
    res.set_content("Unauthorized\n", "text/plain");
    return;
  }
  if (method == "operations/list") {
    auto it = folders_.find(call.remote);
    if (it == folders_.end()) {
      res.status = 404;
      res.set_content(R"({"error":"error in ListJSON: directory not found","status":404})", "application/json");
      return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : it->second) list.push_back(ToJSON(e));
    res.set_content(nlohmann::json{{"list", list}}.dump(), "application/json");
    return;
  }
  // Stays null when no folder has the path, which the client reads as no entry.
  nlohmann::json item = nullptr;
  for (const auto& [folder, entries] : folders_)
    for (const auto& e : entries)
      if (e.path == call.remote) item = ToJSON(e);
  res.set_content(nlohmann::json{{"item", item}}.dump(), "application/json");
}

}  // namespace velmora::extension::testing
