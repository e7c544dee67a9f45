// The login item as an XDG autostart entry (Linux).
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "provider/platform/login_item.h"

namespace velmora::provider::platform {

AutostartLoginItem::AutostartLoginItem(std::string app, std::string entry)
    : app_(std::move(app)), entry_(std::move(entry)) {}

Result<std::string> AutostartLoginItem::DefaultEntryPath() {
  auto dir = files::UserConfigDir();
  if (!dir) return dir.error();
  return files::JoinPath(*dir, "autostart/one.quorvel.velmora.desktop");
}

Result<std::string> AutostartLoginItem::Entry() const {
  if (!entry_.empty()) return entry_;
  return DefaultEntryPath();
}

// A folder can pass the access test too, so the file type is checked as well.
bool AutostartLoginItem::AppPresent() const {
  struct stat st{};
  return !app_.empty() && ::stat(app_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(app_.c_str(), X_OK) == 0;
}

// Escapes in two layers, first for the Exec command line, then for the string value that holds it.
// The path /opt/a$b becomes "/opt/a\$b" with its quotes after the first layer and "/opt/a\\$b"
// after the second. The order matters, since the second layer must double the backslashes added by
// the first.
std::string DesktopExecArg(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument needs quotes too, or it would vanish from the command line.
  bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (char c : arg) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    // Doubled with or without quotes, because a single percent sign starts a field code in Exec.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  // The Exec value is a string value too: its own escapes apply on top.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string AutostartLoginItem::EntryText(const std::string& app) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmora\n"
         "Comment=Cloud folders as local drives\n"
         "Exec=" + DesktopExecArg(app) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Error AutostartLoginItem::Register() {
  if (!AppPresent()) return Error::FromErrno(ENOENT, "login item: no main program at " + app_);
  auto entry = Entry();
  if (!entry) return entry.error();
  if (auto e = files::MkdirAll(files::Dir(*entry), 0700)) return e;
  // Replaces the entire entry, so a line that had switched the entry off is gone after registering
  // again.
  return files::WriteFileAtomic(*entry, EntryText(app_), 0600);
}

Error AutostartLoginItem::Unregister() {
  auto entry = Entry();
  if (!entry) return entry.error();
  // A missing entry counts as success, so this can be repeated. The program's presence is not
  // checked, so its entry can be removed after the program itself is gone.
  if (::unlink(entry->c_str()) != 0 && errno != ENOENT) return files::PathError("remove", *entry, errno);
  return {};
}

LoginStatus AutostartLoginItem::Status() {
  if (!AppPresent()) return LoginStatus::kNotFound;
  auto entry = Entry();
  if (!entry) return LoginStatus::kNotRegistered;
  auto text = files::ReadFile(*entry);
  // An entry that cannot be read counts as not registered; the read error is not reported.
  if (!text) return LoginStatus::kNotRegistered;
  bool ours = false, off = false;
  for (const std::string& raw : SplitLines(*text)) {
    std::string_view line = TrimSpace(raw);
    // Must match the line that EntryText writes, so both use DesktopExecArg. An entry that starts
    // a program at another path does not count as registered.
    if (line == "Exec=" + DesktopExecArg(app_)) ours = true;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") off = true;
  }
  // A line that switches the entry off wins wherever it stands in the file.
  return ours && !off ? LoginStatus::kEnabled : LoginStatus::kNotRegistered;
}

}  // namespace velmora::provider::platform
