// The main program as its users meet it: the built binary (VELMORA_BIN) run
// as a child process with its home and configuration folders in a temporary
// folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace velmora::cli::testing {

namespace fs = std::filesystem;

class Velmora : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Dir();
    fs::create_directories(Home());
    fs::create_directories(root_ / "xdg");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // No display: the menu-bar app stops before anything shows. A runtime
    // folder of its own: no app run by another test takes over its start.
    env_ = {{"HOME", Home().string()},
            {"XDG_CONFIG_HOME", (root_ / "xdg").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt}};
  }

  fs::path Home() const { return root_ / "home"; }
  fs::path LogDir() const { return Home() / "Library" / "Logs" / "Velmora"; }

  // Runs the program; `redirect` ("2>/dev/null" or ">/dev/null") keeps one stream only.
  process::Output Run(std::vector<std::string> args, const std::string& redirect = "") {
    std::vector<std::string> argv;
    if (redirect.empty()) {
      argv.push_back(VELMORA_BIN);
    } else {
      argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, VELMORA_BIN};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    process::Output out;
    process::Options opts;
    opts.env = env_;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    (void)process::Run(ctx, argv, &out, opts);
    return out;
  }

  testutil::TempDir tmp_{"velmora-cli-"};
  fs::path root_;
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace velmora::cli::testing
