/*
 * Chooses a page key, either from what the configuration holds or from a typed name. Both
 * functions only compute a value and leave acting on it to the caller.
 */
#include "app/shell/show.h"

#include "base/text.h"

namespace velmora::app {

std::string_view FirstPage(const config::Config& cfg) {
  if (cfg.accounts.empty()) return kPageWelcome;
  if (cfg.profiles.empty()) return kPageAdd;
  return kPageDrives;
}

ShowTarget ParseShow(std::string_view name) {
  const std::string n = ToLower(name);
  ShowTarget t;
  if (HasPrefix(n, "add:")) {
    t.page = kPageAdd;
    std::string_view rest = std::string_view(n).substr(4);
    // Exactly one digit from 1 to 3 gives a step: "add:2" leaves "2", and '2' - '1' is 1. "add:12"
    // keeps the page without a step.
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '3') t.step = rest[0] - '1';
  } else if (n == "add") {
    t.page = kPageAdd;
  } else if (n == "drive") {
    t.page = kPageDrives;
    t.open_first_drive = true;
  } else if (n == "drives") {
    t.page = kPageDrives;
  } else if (n == "account" || n == "accounts") {
    t.page = kPageAccounts;
  } else if (n == "settings") {
    t.page = kPageSettings;
  } else if (n == "start" || n == "welcome") {
    t.page = kPageWelcome;
  }
  return t;
}

}  // namespace velmora::app
