// Finder icons for tests: which images load, whether icons are accepted, and
// the icons set.
#pragma once

#include <map>
#include <set>

#include "provider/platform/finder_icons.h"

namespace velmora::provider::platform {

class FakeFinderIcons : public FinderIcons {
 public:
  bool LoadImage(const std::string& image) override { return images.count(image) > 0; }
  bool SetIcon(const std::string& target, const std::string& image) override {
    if (!accept) return false;
    icons[target] = image;
    return true;
  }

  std::set<std::string> images;               // the image files that load
  bool accept = true;                         // whether SetIcon succeeds
  std::map<std::string, std::string> icons;   // target -> image
};

}  // namespace velmora::provider::platform
