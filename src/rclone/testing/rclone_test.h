// Test fixtures of the rclone package: a private rclone configuration, stand-in
// programs put where rclone is looked for, and a fake OAuth token service.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "internal.h"
#include "nlohmann/json.hpp"

namespace velmora::rclone::testing {

// A temporary folder, removed with everything in it, and environment
// variables set for the life of a value.
using velmora::testutil::ScopedEnv;
using velmora::testutil::TempDir;

// How long a stopped child has to end after SIGTERM in tests (5 s in use).
inline constexpr Duration kTestStopGrace = std::chrono::milliseconds(500);

// Every test of the package runs rclone with a configuration file of its own,
// never the user's, and with its caches in the test's folder; a child that
// ignores SIGTERM is killed after kTestStopGrace.
class RcloneTest : public ::testing::Test {
 protected:
  RcloneTest()
      : config_("RCLONE_CONFIG", dir_ / "rclone.conf"),
        cache_("RCLONE_CACHE_DIR", dir_ / "cache"),
        ca_("AWS_CA_BUNDLE", std::nullopt) {
    SetStopGraceForTesting(kTestStopGrace);
  }
  ~RcloneTest() override {
    SetLocationsForTesting(std::nullopt);
    SetPortPickerForTesting(nullptr);
    SetStopGraceForTesting(std::nullopt);
  }

  // Makes Path find `program` (copied or linked as "rclone" into a folder of
  // its own, which stands for the folder of our executable).
  void UseProgram(const std::string& program) {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(program, dir_ / "bin/rclone");
    Locations l;
    l.exe_dir = dir_ / "bin";
    l.system_dirs.clear();
    SetLocationsForTesting(l);
  }
  // Makes Path find a shell script standing in for rclone.
  void UseScript(const std::string& body) {
    std::string path = dir_ / "rclone-standin.sh";
    ASSERT_FALSE(testutil::WriteScript(path, body));
    UseProgram(path);
  }

  std::string ConfigText() const { return files::ReadFile(dir_ / "rclone.conf").value_or(""); }
  // rclone's own view of its configuration.
  nlohmann::json Dump() const {
    auto program = Path();
    if (!program) return nullptr;
    process::Output out;
    process::Options o;
    o.split_stderr = true;
    if (process::Run(Context::Background(), {*program, "config", "dump"}, &out, o)) return nullptr;
    return nlohmann::json::parse(out.output, nullptr, false);
  }

  TempDir dir_{"velmora-rclone-"};
  ScopedEnv config_, cache_, ca_;
};

// A fake OAuth token service on loopback: POST /token answers a refresh with
// a new token ("fresh-N", one hour) unless told to fail.
class FakeTokenService {
 public:
  FakeTokenService() {
    srv_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      int n = ++posts_;
      last_body_ = req.body;
      if (fail_) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"refresh token revoked"})", "application/json");
        return;
      }
      res.set_content(R"({"access_token":"fresh-)" + std::to_string(n) +
                          R"(","token_type":"Bearer","refresh_token":"refresh-new","expires_in":3600})",
                      "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeTokenService() {
    srv_.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int Posts() const { return posts_; }
  void Fail(bool f) { fail_ = f; }
  std::string LastBody() const { return last_body_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> posts_{0};
  std::atomic<bool> fail_{false};
  std::string last_body_;
};

}  // namespace velmora::rclone::testing
