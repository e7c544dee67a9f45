// The pictures of drives: custom image files read once per path and kept
// (a file that failed to load is remembered as such until it is chosen
// again), the drive's picture for the window and its icon for Finder.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/shell/locks.h"
#include "app/shell/status.h"
#include "base/log.h"
#include "base/result.h"
#include "branding/picture.h"
#include "config/config.h"
#include "finder/volume_icon.h"

namespace velmora::app {

// A custom image: its ICNS bytes and its picture.
struct CustomIcon {
  std::string icns;
  branding::Picture img;
};

// Custom images by path. Its lock is the App's icon_mu, which may be taken
// while the main lock is held (the drive cards are drawn under it), never
// the other way round.
class IconCache {
 public:
  using Loader = std::function<Result<finder::IconFile>(const std::string& path)>;
  // `loader` reads an image file (default: finder::LoadIconFile).
  IconCache(AppMutex& mu, log::Logger log, Loader loader = nullptr);

  // The image of `path`: from the cache when it holds the path (a failed
  // load stays failed), else read now. Empty path: none, the cache untouched.
  // A failure is logged as "custom icon unusable; using the built-in one".
  std::optional<CustomIcon> Load(const std::string& path);
  // Drops the path's entry, so the next Load reads the file again.
  void Forget(const std::string& path);

 private:
  AppMutex& mu_;
  log::Logger log_;
  Loader loader_;
  std::map<std::string, std::optional<CustomIcon>> cache_;  // (mu_) none: the file failed to load
};

// The drive's picture at `size`: its custom image with the status dot, else
// its glyph in its colour with the dot.
branding::Picture ProfileImage(IconCache& cache, const config::Profile& p, Status s, int size);

// The drive's Finder icon: the custom image's ICNS bytes, else its glyph and
// colour without a dot at 512 pixels as ICNS.
Result<std::string> ProfileICNS(IconCache& cache, const config::Profile& p);

}  // namespace velmora::app
