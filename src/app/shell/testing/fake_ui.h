// A window layer for tests: records what the app asks of it, one line a call,
// and runs posted work on the thread that runs Exec.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/ui.h"
#include "base/context.h"

namespace velmora::app::testing {

class FakeUi : public Ui {
 public:
  void Post(std::function<void()> f) override;
  bool TrayAvailable() override { return tray_available; }
  void BuildWindow() override;
  void ShowWindow() override;
  void FocusWindow() override;
  bool HasPage(std::string_view key) override;
  void ShowPage(std::string_view key) override;
  void SetNavVisible(std::string_view key, bool visible) override;
  void ShowStep(int step) override;
  void OpenDriveSettings(const config::Profile& p) override;
  void SetTrayMenu(const std::vector<TrayItem>& items) override;
  void SetTrayIcon(Status s) override;
  void SetNetwork(health::State s) override;
  void RefreshDrives() override;
  void ShowError(const Error& err) override;
  void OnStop(std::function<void()> hook) override;
  void Exec() override;
  void Quit() override;

  // Runs `f` on the loop's thread and waits for it (false when the loop
  // ended or did not take it within 10 s).
  bool Do(std::function<void()> f);
  // Waits up to 10 s until a recorded line equals `line`.
  bool WaitFor(std::string_view line);
  // The lines so far: "build window", "page KEY", "nav KEY shown|hidden",
  // "show window", "focus", "step N", "drive settings LABEL", "tray menu",
  // "tray icon N", "network STATE", "refresh drives", "error TEXT", "quit".
  std::vector<std::string> Lines();
  // Whether any line so far equals `line`.
  bool Has(std::string_view line);
  std::vector<TrayItem> Menu();
  // Ends the loop the way the window system does; the stop hook runs as it ends.
  void StopFromSystem();

  bool tray_available = true;
  std::set<std::string, std::less<>> pages = {"welcome", "drives", "add", "accounts", "settings"};

 private:
  void Record(std::string line);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> lines_;
  std::vector<TrayItem> menu_;
  std::function<void()> stop_hook_;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace velmora::app::testing
