// A stand-in for the rclone remote-control daemon on loopback: answers
// operations/list and operations/stat from an in-memory tree and serves file
// contents, checks the credential, and records what it was asked.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "extension/rclone/rclone.h"

namespace velmora::extension::testing {

class FakeDaemon {
 public:
  // `auth`: the credential it accepts ("Basic " + auth).
  explicit FakeDaemon(std::string auth = "dXNlcjpwYXNz");
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::string URL() const;
  RcloneEndpoint Endpoint() const { return {URL(), auth_}; }

  // The tree: folder path ("" the root) -> its entries. A folder not here
  // answers a listing with 404; a stat finds an entry of any folder.
  void AddFolder(const std::string& path, std::vector<RcloneEntry> entries);
  // Contents served at a raw download target ("/%5Bgd:%5D/Docs/a%20b").
  void AddFile(const std::string& target, std::string contents);
  // Every call waits this long before it answers.
  void SetDelay(Duration d) { delay_ns_ = d.count(); }
  // While held, calls wait (after being counted) until Release, or until
  // ReleaseOne lets one of them (any one) answer.
  void Hold();
  void Release();
  void ReleaseOne();
  // Blocks until `n` calls have arrived (or 5 s pass); true when reached.
  bool WaitCalls(size_t n) const;

  struct Call {
    std::string method;  // "operations/list"
    std::string remote;
    std::string fs;
    std::string authorization;
    std::string content_type;
    std::string body;
  };
  std::vector<Call> Calls() const;
  int InFlight() const { return in_flight_; }
  int MaxInFlight() const { return max_in_flight_; }
  // Blocks until `n` calls are in progress (or 5 s pass); true when reached.
  bool WaitInFlight(int n) const;
  // The raw targets of the downloads asked for ("/%5Bgd:%5D/Docs/a%20b").
  std::vector<std::string> Downloads() const;

 private:
  void Answer(const std::string& method, const httplib::Request& req, httplib::Response& res);

  std::string auth_;
  std::atomic<Duration::rep> delay_ns_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool held_ = false;
  int permits_ = 0;
  std::map<std::string, std::vector<RcloneEntry>> folders_;
  std::map<std::string, std::string> files_;
  std::vector<Call> calls_;
  std::vector<std::string> downloads_;
  std::atomic<int> in_flight_{0}, max_in_flight_{0};
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velmora::extension::testing
