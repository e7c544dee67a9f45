// The fixture of the tests that present a Location of the fake Graph server
// through a real FUSE mount; skipped where /dev/fuse cannot be opened.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "extension/extension.h"
#include "extension/rclone_backend.h"
#include "locations/presentations.h"
#include "providerhost/testing/host_fixture.h"

namespace velmora::locations {

using namespace std::chrono_literals;

// The extension as VelmoraProvider makes it: Google Drive and S3 drives through the rclone daemon.
inline extension::Options WithRclone() {
  extension::Options o;
  o.rclone = [](const extension::Extension& ext, const extension::DriveConfig& cfg) {
    return extension::RcloneBackend::Make(ext, cfg);
  };
  return o;
}

class FuseLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    host_.WriteGraphDrive();
    host_.graph.AddFolder("Docs");
    host_.graph.AddFile("Docs/Straße ü.txt", 3000);
    host_.graph.AddFile("Docs/h#sh 100%.bin", 70000);
    host_.graph.AddFolder("Docs/we]ird");
    host_.graph.AddFile("Docs/we]ird/deep #2.txt", 10);
    host_.graph.AddFolder("Docs/Empty");
    host_.graph.AddFile("top.txt", 5);
    host_.graph.SetPageSize(3);  // every folder of more than three items comes in pages
  }
  void TearDown() override { Stop(); }

  void Start() {
    PresentationsOptions o;
    o.registry = host_.registry;
    FuseOptions fo = fuse_;
    fo.log = fileprovider::SystemLog(host_.log, extension::kLogSubsystem, "location");
    o.kernel = FuseKernel(fo);
    o.open = [this](const provider::platform::DomainRecord& d) -> Result<std::shared_ptr<ExtensionPort>> {
      auto ext = host_.host->Open(d.id);
      if (!ext) return ext.error();
      return HostedExtension(*ext);
    };
    o.dir_of = [this](const std::string& name) { return Dir(name); };
    o.temporary_dir = [this](const provider::platform::DomainRecord&) -> Result<std::string> {
      return host_.ManagerDir();
    };
    o.presenter.timeouts.page = page_limit_;
    o.presenter.timeouts.fetch = fetch_limit_;
    o.presenter.fresh = fresh_;
    o.presenter.listing_ttl = listing_ttl_;
    o.stop_wait = stop_wait_;
    o.log = fileprovider::SystemLog(host_.log, extension::kLogSubsystem, "location");
    o.poll = 50ms;
    o.events = [this](const Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e.type + " " + e.id + (e.error.empty() ? "" : ": " + e.error));
      cv_.notify_all();
    };
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    p_ = std::make_unique<Presentations>(o);
    runner_ = std::thread([this, ctx = ctx] { p_->Run(ctx); });
  }
  void Stop() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
    p_.reset();
  }
  std::string Dir(const std::string& name) {
    std::string squeezed;
    for (char c : name)
      if (c != ' ') squeezed += c;
    return host_.tmp.Path("CloudStorage/Velmora-" + squeezed);
  }
  // Waits until the event has happened `n` times.
  bool WaitEvent(const std::string& e, int n = 1, Duration d = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return std::count(events_.begin(), events_.end(), e) >= n; });
  }
  // Polls until `done` holds; false after `d`.
  static bool Eventually(const std::function<bool()>& done, Duration d = 20s) {
    for (auto end = Clock::now() + d; !done();) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Everything left to read from `fd`; nullopt with errno when a read fails.
  static std::optional<std::string> ReadRest(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) return std::nullopt;
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  std::string Events() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& e : events_) out += e + "\n";
    return out;
  }
  // Runs a shell line; its output, standard error included.
  process::Output Sh(const std::string& line) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    process::Output out;
    (void)process::Run(ctx, {"/bin/sh", "-c", line}, &out);  // the caller reads the exit code
    cancel();
    return out;
  }
  std::string Q(const std::string& path) { return "'" + path + "'"; }

  providerhost::testing::HostFixture host_{WithRclone()};
  Duration fetch_limit_ = 60s;
  Duration page_limit_ = 20s;
  FuseOptions fuse_;
  Duration fresh_ = 2s;
  Duration listing_ttl_ = 10s;
  Duration stop_wait_ = 30s;
  std::unique_ptr<Presentations> p_;
  std::thread runner_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace velmora::locations
