// The file manager's sidebar: where a mounted drive or a presented Location
// is listed by its label while it is there. On Linux that is a bookmark in
// GTK's bookmarks file ($XDG_CONFIG_HOME/gtk-3.0/bookmarks, read by Files,
// Nemo, Thunar and Caja) and, where KDE keeps one, an entry of its places
// file ($XDG_DATA_HOME/user-places.xbel, read by Dolphin).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::provider::platform {

class Sidebar {
 public:
  virtual ~Sidebar() = default;
  // Lists `dir` under `label`; an entry of `dir` already there is relabelled.
  virtual Error Add(const std::string& dir, const std::string& label) = 0;
  // Removes the entries of `dir`; none is no error.
  virtual Error Remove(const std::string& dir) = 0;
};

class FileSidebar : public Sidebar {
 public:
  // The files at their usual places, looked up at every call; tests give
  // their own (an empty KDE path: no places file).
  FileSidebar();
  FileSidebar(std::string gtk_bookmarks, std::string kde_places);

  // The GTK file is made when missing (mode 0600); KDE's is changed only
  // when it exists. Each file is replaced whole, every other line and entry
  // kept as it was.
  Error Add(const std::string& dir, const std::string& label) override;
  Error Remove(const std::string& dir) override;

 private:
  std::string GtkPath() const;
  std::string KdePath() const;
  bool defaults_ = true;
  std::string gtk_, kde_;
};

// The file URI of an absolute path, as both files write it.
std::string FileURI(const std::string& path);

}  // namespace velmora::provider::platform
