// The main app's login item (ServiceManagement's SMAppService.mainApp): the
// program that starts when the user logs in.
//
// On Linux the login item is an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/one.quorvel.velmora.desktop, default
// ~/.config/autostart) that starts the main program, which lies beside the
// domain helper tool.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace velmora::provider::platform {

// The login item's status, numbered as the system numbers it.
enum class LoginStatus {
  kNotRegistered = 0,
  kEnabled = 1,
  kRequiresApproval = 2,
  kNotFound = 3,  // the main app cannot be found
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Error Register() = 0;
  virtual Error Unregister() = 0;
  virtual LoginStatus Status() = 0;
};

class AutostartLoginItem : public LoginItem {
 public:
  // `app`: the main program's executable; `entry`: the autostart file, empty
  // for DefaultEntryPath() looked up at every call.
  explicit AutostartLoginItem(std::string app, std::string entry = {});
  static Result<std::string> DefaultEntryPath();

  // Writes the entry (mode 0644, replacing an old one; the folder is created
  // with mode 0755). Error when the main program is missing:
  // login item: no main program at PATH.
  Error Register() override;
  // Deletes the entry; a missing entry is no error.
  Error Unregister() override;
  // NotFound without the main program; Enabled when the entry exists, starts
  // this main program and is not switched off; else NotRegistered.
  LoginStatus Status() override;

  // The entry's text for the main program at `app`.
  static std::string EntryText(const std::string& app);

 private:
  Result<std::string> Entry() const;
  bool AppPresent() const;

  std::string app_;
  std::string entry_;
};

// Quotes one argument of a desktop entry's Exec key: reserved characters put
// the argument in double quotes with `"`, `` ` ``, `$` and `\` escaped; "%"
// is doubled; the result is then escaped as a desktop-entry string value.
std::string DesktopExecArg(std::string_view arg);

}  // namespace velmora::provider::platform
