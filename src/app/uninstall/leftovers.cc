/*
 * Removes the shared folders and files that the app may have caused to exist in a home, without
 * touching those that were there before. NoteHomeAsFound has to run before the app makes any of
 * them; later its record is read back and passed to RemoveMadePlaces with the same list of places.
 */
#include "app/uninstall/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/text.h"

namespace velmora::app {

namespace {

// A relative XDG_DATA_HOME is ignored. Without a home folder the result is empty, which MadePlaces
// skips.
std::string DataHome() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') return d;
  auto home = files::HomeDir();
  return home ? files::JoinPath(*home, ".local/share") : std::string();
}

// A file of blanks only.
bool Blank(const std::string& path) {
  auto text = files::ReadFile(path);
  return text && TrimSpace(*text).empty();
}

}  // namespace

// Contents come before the folder that holds them, because removal goes in this order and a folder
// goes only once it is empty. An empty entry stands for the base folder itself.
std::vector<std::string> MadePlaces() {
  std::vector<std::string> out;
  auto add = [&](const Result<std::string>& base, std::initializer_list<const char*> rels) {
    if (!base || base->empty()) return;
    for (const char* rel : rels) out.push_back(*rel ? files::JoinPath(*base, rel) : *base);
  };
  add(files::UserConfigDir(), {"autostart", "rclone/rclone.conf", "rclone", "gtk-3.0/bookmarks", "gtk-3.0",
                               "systemd/user", "systemd", ""});
  add(files::UserCacheDir(), {"rclone", ""});
  add(files::UserStateDir(), {""});
  add(Result<std::string>(DataHome()), {"applications", ""});
  add(files::HomeDir(), {"Library/Logs", "Library/Group Containers", "Library/CloudStorage", "Library", "Mounts",
                         ".local/share", ".local/state", ".local", ".config", ".cache"});
  // Each once, in the order given (the same folder may come twice).
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& p : out)
    if (seen.insert(p).second) unique.push_back(std::move(p));
  return unique;
}

std::string HomeAsFoundPath() {
  auto state = files::UserStateDir();
  return state ? files::JoinPath(*state, "velmora/home-as-found") : std::string();
}

Error NoteHomeAsFound(const std::string& record) {
  // An existing record stays as it is: noting again later would count the app's own places as
  // found, and they would then be kept.
  if (record.empty() || files::Exists(record)) return {};
  std::string text;
  // Collected before MkdirAll below, which may itself create the state folder and so make it look
  // found.
  for (const auto& p : MadePlaces())
    if (files::Exists(p)) text += p + "\n";
  if (auto e = files::MkdirAll(files::Dir(record), 0700)) return e;
  return files::WriteFileAtomic(record, text, 0600);
}

std::optional<std::set<std::string>> ReadHomeAsFound(const std::string& record) {
  auto text = files::ReadFile(record);
  // No readable record differs from an empty one: the first forbids all removal, the second says
  // none of the places existed.
  if (!text) return std::nullopt;
  std::set<std::string> found;
  for (const auto& line : SplitLines(*text))
    if (!line.empty()) found.insert(line);
  return found;
}

std::vector<std::string> RemoveMadePlaces(const std::vector<std::string>& places,
                                          const std::optional<std::set<std::string>>& found) {
  std::vector<std::string> removed;
  if (!found) return removed;
  for (const auto& p : places) {
    if (found->count(p)) continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link is neither folder nor regular file here and
    // stays.
    if (::lstat(p.c_str(), &st) != 0) continue;
    // rmdir refuses a folder with anything in it.
    bool gone = S_ISDIR(st.st_mode) ? ::rmdir(p.c_str()) == 0
                                    : S_ISREG(st.st_mode) && Blank(p) && ::unlink(p.c_str()) == 0;
    if (gone) removed.push_back(p);
  }
  return removed;
}

}  // namespace velmora::app
