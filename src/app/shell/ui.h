// What the app needs of its window and tray icon. The window layer implements
// it with the GUI toolkit; tests use a fake. Every method but Post is called
// on the UI thread only.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "app/shell/status.h"
#include "app/shell/tray_menu.h"
#include "base/error.h"
#include "config/config.h"
#include "health/health.h"

namespace velmora::app {

class Ui {
 public:
  virtual ~Ui() = default;

  // Runs `f` on the UI thread soon; may be called from any thread. Work
  // posted after the main loop has ended is dropped.
  virtual void Post(std::function<void()> f) = 0;

  // Whether a system tray can take the icon now.
  virtual bool TrayAvailable() = 0;
  // Builds the settings window "Velmora" (960 by 680, hidden; closing it
  // hides it): its five pages, the sidebar with its network line and the
  // update banner slot. Shows no page yet.
  virtual void BuildWindow() = 0;
  virtual void ShowWindow() = 0;  // shows it and asks for focus
  virtual void FocusWindow() = 0;

  // Whether the page area has a page with this key.
  virtual bool HasPage(std::string_view key) = 0;
  // Makes the page the only one shown and highlights its sidebar button
  // (high importance; every other button low).
  virtual void ShowPage(std::string_view key) = 0;
  // Shows or hides the sidebar button of a page.
  virtual void SetNavVisible(std::string_view key, bool visible) = 0;
  // The wizard step shown (0 to 2) and the drive settings dialog.
  virtual void ShowStep(int step) = 0;
  virtual void OpenDriveSettings(const config::Profile& p) = 0;

  // Replaces the tray menu; the icon shows the logo with this status dot.
  virtual void SetTrayMenu(const std::vector<TrayItem>& items) = 0;
  virtual void SetTrayIcon(Status s) = 0;
  // The sidebar's network dot and its text "Network: <state>".
  virtual void SetNetwork(health::State s) = 0;
  // Redraws the drive rows after a change of drives or health.
  virtual void RefreshDrives() = 0;
  // The toolkit's error dialog over the window.
  virtual void ShowError(const Error& err) = 0;

  // `hook` runs when the application stops (any way but a crash).
  virtual void OnStop(std::function<void()> hook) = 0;
  // The main loop; returns once Quit was called.
  virtual void Exec() = 0;
  virtual void Quit() = 0;
};

}  // namespace velmora::app
