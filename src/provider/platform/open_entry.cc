/*
 * Installs and removes a per-user desktop entry that offers the main program as an opener for
 * Office documents. Installing and removing both work out the path afresh from the environment, so
 * they meet at the same file only while XDG_DATA_HOME and the home folder stay the same.
 * Installing compares the wanted text with the file first and writes only on a difference.
 */
#include "provider/platform/open_entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "provider/platform/login_item.h"

namespace velmora::provider::platform {

Result<std::string> OpenEntryPath() {
  std::string data;
  // A relative or empty XDG_DATA_HOME counts as unset.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') {
    data = d;
  } else {
    auto home = files::HomeDir();
    if (!home) return home.error();
    data = files::JoinPath(*home, ".local/share");
  }
  return files::JoinPath(data, "applications/one.quorvel.velmora.open.desktop");
}

std::string OpenEntryText(const std::string& app) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Open live in Office\n"
         "Comment=Open a document of a Velmora drive live in Word, Excel or PowerPoint\n"
         "Exec=" + DesktopExecArg(app) + " open %f\n"
         "MimeType="
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document;"
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;"
         "application/vnd.openxmlformats-officedocument.presentationml.presentation;"
         "application/msword;application/vnd.ms-excel;application/vnd.ms-powerpoint;\n"
         "Terminal=false\n";
}

Error InstallOpenEntry(const std::string& app) {
  auto path = OpenEntryPath();
  if (!path) return path.error();
  const std::string text = OpenEntryText(app);
  // A missing or unreadable file reads as "", which never equals the text, so it goes on to be
  // written.
  if (files::ReadFile(*path).value_or("") == text) return {};
  if (auto e = files::MkdirAll(files::Dir(*path), 0700)) return e;
  return files::WriteFileAtomic(*path, text, 0600);
}

Error RemoveOpenEntry() {
  auto path = OpenEntryPath();
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return files::PathError("remove", *path, errno);
  return {};
}

}  // namespace velmora::provider::platform
