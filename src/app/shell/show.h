// Which page the settings window shows: the page keys, the page chosen when
// the window is first built, and the page names that `-show` accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace velmora::app {

// The five pages of the settings window, in the order they are built.
inline constexpr std::string_view kPageWelcome = "welcome";    // Get started
inline constexpr std::string_view kPageDrives = "drives";      // Drives
inline constexpr std::string_view kPageAdd = "add";            // Add drive (the wizard)
inline constexpr std::string_view kPageAccounts = "accounts";  // Accounts
inline constexpr std::string_view kPageSettings = "settings";  // Settings
inline constexpr std::string_view kPageKeys[] = {kPageWelcome, kPageDrives, kPageAdd, kPageAccounts, kPageSettings};

// The page shown when the window is built: "welcome" without accounts, else
// "add" without drives, else "drives".
std::string_view FirstPage(const config::Config& cfg);

// What a `-show` name asks for.
struct ShowTarget {
  std::string page;                  // a page key; empty when the name names nothing
  std::optional<int> step;           // the wizard step to show, 0 to 2 ("add:1" to "add:3")
  bool open_first_drive = false;     // "drive": the first drive's settings, when a drive exists
  bool operator==(const ShowTarget&) const = default;
};

// Reads a `-show` name, without regard to case:
//   "add:1".."add:3"   Add drive at step 0..2     "add", "add:<other>"  Add drive
//   "drive"            Drives, first drive's settings                 "drives"  Drives
//   "account(s)"       Accounts     "settings"  Settings     "start", "welcome"  Get started
// Anything else gives an empty page.
ShowTarget ParseShow(std::string_view name);

}  // namespace velmora::app
