// The file manager setup: what only the user can grant before drives show
// as Locations. Three guided steps, each a dialog titled "File manager setup":
//
//   EnsureProviderReady(next)   the File Provider extension is switched on,
//                               then EnsureContainerAccess(next);
//   EnsureContainerAccess(next) the shared folder is writable, then next;
//   PromptEnableLocation(p)     the user enables one new Location, watched
//                               until it reads as enabled.
//
// `next` runs at most once, on the UI thread, and only when the steps
// succeeded. Methods run on the UI thread; the slow parts (switching the
// extension on, the probe, the watcher) run in background tasks and post
// their results back. The dialogs are a port (SetupDialogs), drawn by the
// GUI layer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/sessions/ports.h"
#include "app/shell/app.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace velmora::app::sessions {

using namespace std::chrono_literals;

// The dialogs' shared title and width.
inline constexpr char kSetupTitle[] = "File manager setup";
inline constexpr int kSetupWidth = 560;

// The extension that shows Locations is switched on here, by the app: this
// desktop has no settings pane for it, so the dialog offers no button to one.
inline constexpr char kExtensionTitle[] = "Turn on the file manager extension";
inline constexpr char kExtensionBody[] =
    "Your file manager shows Velmora drives as Locations (folders in its "
    "sidebar, named as the drives, whose files download when opened) only "
    "after you switch the extension on. This is asked once.";
inline constexpr char kEnableButton[] = "Enable";
inline constexpr char kLaterButton[] = "Later";
inline constexpr char kEnabling[] = "Enabling…";

// Shown while the first write to the shared folder takes longer than it should.
inline constexpr char kPermissionTitle[] = "One step on this computer";
inline constexpr char kPermissionBody[] =
    "Velmora is making sure it may write its own shared folder, which it uses "
    "to hand each drive's details to the file manager extension. This is "
    "checked once.";

inline constexpr char kFinishTitle[] = "Finish in the file manager";
inline constexpr char kFinishBody[] =
    "A new Location shows its files only once it is enabled. Enable each "
    "drive once; the drive is then ready and stays enabled.";
inline constexpr char kOpenInFinderButton[] = "Open in file manager";
inline constexpr char kEnableHereButton[] = "Enable here";
inline constexpr char kCloseButton[] = "Close";

// The Enable dialog's line for this desktop, which has no Finder button.
std::string EnableNote(const std::string& label);
// "Could not enable it here: ERR. Try again, or switch Settings to network volumes."
std::string EnableFailure(const Error& err);
// The error shown when the shared folder cannot be written.
Error ContainerError(const Error& err);

inline constexpr Duration kExtensionPoll = 500ms;  // the extension's state while waiting
inline constexpr Duration kExtensionWait = 10s;    // after switching it on
inline constexpr Duration kProbeWait = 1500ms;     // the probe before the permission dialog
inline constexpr Duration kLocationPoll = 3s;      // a Location's Enable state
inline constexpr Duration kLocationWatch = 600s;   // how long one Location is watched

// One open setup dialog; its methods do nothing once it is closed.
class SetupDialog {
 public:
  virtual ~SetupDialog() = default;
  virtual void SetStatus(const std::string& text) = 0;
  virtual void SetButtonEnabled(int index, bool enabled) = 0;
  // Closes it as the program; the close callback runs as for the user's close.
  virtual void Close() = 0;
  virtual bool Open() const = 0;
};

// What a setup dialog shows: the title line, the body, a row of buttons, a
// status line (empty at first) and a dismiss button.
struct DialogContent {
  struct Button {
    std::string text;
    bool primary = false;  // high importance
    std::string icon;      // a name of app/icons.h ("confirm", "folder") or none
    std::function<void(const std::shared_ptr<SetupDialog>&)> pressed;
  };
  std::string title;
  std::string body;
  std::string note;  // a second, smaller line under the body; empty: none
  std::vector<Button> buttons;
  bool status = false;
  std::string dismiss;  // the dismiss button's text; empty: none
  // Runs once when the dialog closes, by any button, the window's close or Close.
  std::function<void(bool dismissed)> closed;
};

// The three dialogs without their actions: texts, buttons and their order.
DialogContent ExtensionDialog();
DialogContent PermissionDialog();
DialogContent FinishDialog(const std::string& label);

// The dialogs, drawn over the settings window (UI thread only).
class SetupDialogs {
 public:
  virtual ~SetupDialogs() = default;
  virtual std::shared_ptr<SetupDialog> Show(const DialogContent& content) = 0;
};

class FinderSetup : public std::enable_shared_from_this<FinderSetup> {
 public:
  // `use_provider` tells whether drives become Locations.
  FinderSetup(App& app, std::shared_ptr<Locations> locations, std::function<bool()> use_provider,
              std::shared_ptr<SetupDialogs> dialogs);

  // (UI) Continues with EnsureContainerAccess(next) once the extension is
  // on (or its state is unknown); asks the user when it is off. Without
  // Locations next runs at once.
  void EnsureProviderReady(std::function<void()> next);
  // (UI) Runs next once the shared folder proved writable in this run.
  void EnsureContainerAccess(std::function<void()> next);
  // (UI) The end of the container check: the permission dialog (if any)
  // goes; an error is shown and drops next; success is remembered, then next.
  void FinishContainerAccess(const Error& err, std::shared_ptr<SetupDialog> dialog, std::function<void()> next);
  // Polls the extension's state every 500 ms until it reads as enabled;
  // after `limit`: "the extension still reads as disabled".
  Error WaitExtensionEnabled(Duration limit);
  // (UI) Records the Location as waiting for Enable, asks the user (one
  // dialog at a time) and watches the domain for up to 600 s.
  void PromptEnableLocation(const config::Profile& p);

  // The wait for the probe before the permission dialog shows (tests shorten it).
  void SetProbeWait(Duration d) { probe_wait_ = d; }

 private:
  void WatchLocation(const config::Profile& p, const std::shared_ptr<SetupDialog>& d);

  App& app_;
  const std::shared_ptr<Locations> locations_;
  const std::function<bool()> use_provider_;
  const std::shared_ptr<SetupDialogs> dialogs_;
  Duration probe_wait_ = kProbeWait;
};

}  // namespace velmora::app::sessions
