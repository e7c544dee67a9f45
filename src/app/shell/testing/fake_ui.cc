/*
 * Plays the window toolkit for tests: calls such as ShowPage become text lines, and a queue takes
 * the place of the event loop. Post adds work from any thread; Exec runs it piece by piece on its
 * caller's thread until quit is set and the queue is empty, then calls the stop hook. One mutex
 * guards lines, queue, menu and flags, and one condition variable serves both Exec and waiting
 * tests.
 */
#include "app/shell/testing/fake_ui.h"

#include <chrono>

#include <fmt/format.h>

namespace velmora::app::testing {

using namespace std::chrono_literals;

void FakeUi::Record(std::string line) {
  {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

void FakeUi::Post(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    // Once the loop has ended nothing would run the work, so it is dropped.
    if (ended_) return;
    queue_.push_back(std::move(f));
  }
  cv_.notify_all();
}

void FakeUi::BuildWindow() { Record("build window"); }
void FakeUi::ShowWindow() { Record("show window"); }
void FakeUi::FocusWindow() { Record("focus"); }
bool FakeUi::HasPage(std::string_view key) { return pages.count(key) > 0; }
void FakeUi::ShowPage(std::string_view key) { Record(fmt::format("page {}", key)); }
void FakeUi::SetNavVisible(std::string_view key, bool visible) {
  Record(fmt::format("nav {} {}", key, visible ? "shown" : "hidden"));
}
void FakeUi::ShowStep(int step) { Record(fmt::format("step {}", step)); }
void FakeUi::OpenDriveSettings(const config::Profile& p) { Record("drive settings " + p.label); }
void FakeUi::SetTrayMenu(const std::vector<TrayItem>& items) {
  {
    // The menu is stored before its line is recorded, so a test that has seen the first "tray
    // menu" line finds a menu in Menu.
    std::lock_guard lk(mu_);
    menu_ = items;
  }
  Record("tray menu");
}
void FakeUi::SetTrayIcon(Status s) { Record(fmt::format("tray icon {}", static_cast<int>(s))); }
void FakeUi::SetNetwork(health::State s) { Record("network " + health::String(s)); }
void FakeUi::RefreshDrives() { Record("refresh drives"); }
void FakeUi::ShowError(const Error& err) { Record("error " + err.message()); }
void FakeUi::OnStop(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  stop_hook_ = std::move(hook);
}

void FakeUi::Exec() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
    // Looks at the queue and not at quit_, so work queued before the quit still runs.
    if (queue_.empty()) break;
    auto f = std::move(queue_.front());
    queue_.pop_front();
    // Released while f runs, because f may call Post or Record, which take the same non-recursive
    // mutex.
    lk.unlock();
    f();
    lk.lock();
  }
  ended_ = true;
  queue_.clear();
  // Moved out under the lock and called without it, so the hook may use this object too.
  auto hook = std::move(stop_hook_);
  lk.unlock();
  // The toolkit calls its stop hook as the loop ends.
  if (hook) hook();
  cv_.notify_all();
}

void FakeUi::Quit() {
  Record("quit");
  std::lock_guard lk(mu_);
  quit_ = true;
}

void FakeUi::StopFromSystem() {
  // Goes through the queue, which wakes Exec, and records no "quit" line, unlike Quit.
  Post([this] {
    std::lock_guard lk(mu_);
    quit_ = true;
  });
}

bool FakeUi::Do(std::function<void()> f) {
  // Shared with the queued work, which may still run after Do has given up waiting and returned.
  auto done = std::make_shared<bool>(false);
  Post([this, f = std::move(f), done] {
    f();
    std::lock_guard lk(mu_);
    *done = true;
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  // False when the loop ended or 10 seconds passed without f finishing. Called from work that Exec
  // is running, it would wait out the limit, as that thread is the one to run f.
  return cv_.wait_for(lk, 10s, [&] { return *done || ended_; }) && *done;
}

bool FakeUi::WaitFor(std::string_view line) {
  std::unique_lock lk(mu_);
  // Lines recorded before the call count as well, so waiting for a repeated line returns at its
  // first occurrence.
  return cv_.wait_for(lk, 10s, [&] {
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  });
}

std::vector<std::string> FakeUi::Lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

bool FakeUi::Has(std::string_view line) {
  std::lock_guard lk(mu_);
  for (const auto& l : lines_)
    if (l == line) return true;
  return false;
}

std::vector<TrayItem> FakeUi::Menu() {
  std::lock_guard lk(mu_);
  return menu_;
}

}  // namespace velmora::app::testing
