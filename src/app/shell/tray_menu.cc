/*
 * Builds the tray menu afresh from the version and the updater's state, as plain data without
 * calling the toolkit.
 */
#include "app/shell/tray_menu.h"

namespace velmora::app {

std::vector<TrayItem> TrayMenu(std::string_view version, const UpdateState& upd) {
  std::vector<TrayItem> items;
  items.push_back({.label = "Velmora " + std::string(version), .disabled = true});
  items.push_back({.separator = true});
  items.push_back({.label = "Open", .action = TrayAction::kOpen});
  // The test also guards the dereference below, which an empty optional must not reach.
  if (upd.release && !upd.busy)
    items.push_back({.label = "Update to " + *upd.release + "\u2026", .action = TrayAction::kUpdate});
  items.push_back({.separator = true});
  items.push_back({.label = "Quit", .action = TrayAction::kQuit, .quit_item = true});
  return items;
}

}  // namespace velmora::app
