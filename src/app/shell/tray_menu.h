// The tray menu as data: what it lists and which entries are live. The
// window layer turns it into the toolkit's menu.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

// What the updater knows (guarded by the App's update lock). The updater
// fills in more; the tray menu reads only these.
struct UpdateState {
  std::optional<std::string> release;  // the version of a newer release, when one is known
  bool busy = false;                   // an update is being downloaded or installed
};

// What an entry does when chosen.
enum class TrayAction { kNone, kOpen, kUpdate, kQuit };

struct TrayItem {
  bool separator = false;
  std::string label;
  bool disabled = false;
  TrayAction action = TrayAction::kNone;
  bool quit_item = false;  // the toolkit's quit entry
  bool operator==(const TrayItem&) const = default;
};

// The title of the menu.
inline constexpr std::string_view kTrayTitle = "Velmora";

// In order: "Velmora <version>" (disabled), a separator, "Open", "Update to
// <release>…" only while a release is known and no update is busy, a
// separator, "Quit" (the quit item).
std::vector<TrayItem> TrayMenu(std::string_view version, const UpdateState& upd);

}  // namespace velmora::app
