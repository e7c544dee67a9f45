// The Drives page's logic: the drive cards, the demo drive, removing a
// drive, the Drive settings dialog's data and what saving it does. Widgets
// are reached only through DrivesView; the sessions of the drives through
// DriveLinks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/drives/icons.h"
#include "app/form.h"
#include "app/drives/rows.h"
#include "app/shell/app.h"

namespace velmora::app {

// Card pictures are drawn at 96 pixels, the dialog's preview at 128.
inline constexpr int kCardPicture = 96;
inline constexpr int kPreviewPicture = 128;

// One card: its row and its picture.
struct DriveCard {
  DriveRow row;
  branding::Picture picture;
};

// What the Drive settings dialog starts from.
struct DriveEdit {
  config::Profile profile;
  std::string details;      // "<account subtitle>\n" (when the account exists), the source, "\n", the mount point
  bool read_only_row = true;  // every backend but "demo" has the switch
  bool locations = false;     // drives become Locations (the read-only hint says more)
};

class DrivesView {
 public:
  virtual ~DrivesView() = default;
  // (UI) Replaces the cards (none: the "No drives yet" card).
  virtual void ShowDrives(const std::vector<DriveCard>& cards) = 0;
  // (UI) The Drive settings dialog; `save` gets the edited profile on "Save"
  // and the dialog to answer (it stays open until closed through it).
  virtual void EditDrive(const DriveEdit& edit,
                         std::function<void(const config::Profile&, std::shared_ptr<FormAnswer>)> save) = 0;
};

// The sessions and neighbouring pages the Drives page drives; an unset one does nothing.
struct DriveLinks {
  std::function<void(const config::Profile&, bool quiet)> start_session;
  std::function<void(const config::Profile&, bool quiet)> remount;
  std::function<void(const std::string& label, bool forget)> stop_session_by_label;
  std::function<void(const std::string& label)> forget_state;
  std::function<bool()> use_provider;
  // (UI) Calls `then` once the file manager extension can show the drive as
  // a Location (at once when the drive would not be one).
  std::function<void(const config::Profile&, std::function<void()> then)> ensure_provider_ready;
  // The host name Finder shows a live volume under (empty: unknown); the
  // caller holds the main lock.
  std::function<std::string(const Session&)> host;
  // The folder of a label's Location, and whether something is mounted there.
  std::function<std::string(const std::string& label)> location_dir;
  std::function<bool(const std::string& dir)> location_mounted;
  std::function<Error(const Context&, const std::string& remote)> delete_remote;
  // (UI) Redraws the account cards (they count drives).
  std::function<void()> refresh_accounts;
};

class Drives : public std::enable_shared_from_this<Drives> {
 public:
  Drives(App& app, DriveLinks links, IconCache::Loader loader = nullptr);

  // (UI) Connects the page; refreshes it at once.
  void SetView(DrivesView* view);
  // (UI) Redraws every card from the settings and the session tables.
  void Refresh();
  // The cards as Refresh draws them (takes the main lock).
  std::vector<DriveCard> Cards();
  // (UI) Adds and starts "Demo Drive"; "the demo drive already exists" when it does.
  void AddDemo();
  // Stops a drive for good and deletes its profile (a background task).
  void RemoveDrive(const config::Profile& p);
  // (UI) "Forget" and "Unmount": RemoveDrive in a task.
  void Forget(const config::Profile& p);
  // (UI) "Re-mount": the Finder extension made ready, then a remount in a task.
  void Remount(const config::Profile& p);
  // (UI) Opens the Drive settings dialog for the profile.
  void OpenSettings(const config::Profile& p);
  // What the dialog shows for a profile.
  DriveEdit EditFor(const config::Profile& p);
  // (UI) "Save": the name rules (a refused name is shown beside the name and
  // the dialog stays open), then the dialog closes and ApplySettings.
  void Save(const config::Profile& old_p, const config::Profile& new_p, std::shared_ptr<FormAnswer> dialog);
  // (UI) Stores the edited profile and restarts the drive when PlanApply says so.
  void ApplySettings(const config::Profile& old_p, const config::Profile& new_p);
  // (UI) The dialog's "Choose image…": the file read afresh; an unusable one
  // gives "<name> is not a usable .icns or .png image".
  Error ChooseImage(const std::string& path);

  // The drive's picture and Finder icon, through the image cache (any thread).
  branding::Picture Picture(const config::Profile& p, Status s, int size);
  Result<std::string> Icns(const config::Profile& p);

 private:
  App& app_;
  DriveLinks links_;
  IconCache icons_;
  DrivesView* view_ = nullptr;  // (UI)
};

}  // namespace velmora::app
