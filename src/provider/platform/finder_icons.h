// Custom Finder icons of files and folders (NSWorkspace's setIcon:forFile:).
//
// On Linux the nearest real thing is the file manager's custom icon, the
// GVfs metadata key "metadata::custom-icon" set with `gio set`; without gio
// or a metadata service the icon is refused.
#pragma once

#include <string>

namespace velmora::provider::platform {

class FinderIcons {
 public:
  virtual ~FinderIcons() = default;
  // Whether the image file can be loaded as an image.
  virtual bool LoadImage(const std::string& image) = 0;
  // Sets the image as the icon of the target file or folder; false when the
  // system did not set it.
  virtual bool SetIcon(const std::string& target, const std::string& image) = 0;
};

class GioFinderIcons : public FinderIcons {
 public:
  // `gio`: the gio program; empty: looked up on PATH at every call.
  explicit GioFinderIcons(std::string gio = {});

  // A readable file that starts like a PNG, JPEG, GIF, TIFF, BMP, WebP, ICO
  // or ICNS image.
  bool LoadImage(const std::string& image) override;
  // Runs `gio set TARGET metadata::custom-icon file://IMAGE` (both paths made
  // absolute against the working folder, no shell), within 30 s.
  bool SetIcon(const std::string& target, const std::string& image) override;

  // The file URI of an absolute path, each segment percent-escaped.
  static std::string FileURI(const std::string& path);

 private:
  std::string gio_;
};

}  // namespace velmora::provider::platform
