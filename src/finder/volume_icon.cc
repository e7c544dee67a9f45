/*
 * Makes the files that show a custom icon on a volume, and turns an icon file into ICNS bytes plus
 * a picture. ICNS input keeps its bytes and only has a picture taken from it; other input is
 * decoded first and encoded from that picture.
 */
#include "finder/volume_icon.h"

#include "base/files.h"
#include "base/text.h"
#include "finder/apple_double.h"
#include "finder/icns.h"
#include "image/codec.h"

namespace velmora::finder {
namespace {

// The extension from the last "." after the last "/", in lower case; empty when none.
std::string LowerExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: in "/a.b/icon" the dot is at 2 and the slash
  // at 4, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return ToLower(path.substr(dot));
}

}  // namespace

RootFiles VolumeIconFiles(std::string icns) {
  RootFiles files;
  files.emplace_back(kVolumeIconName, std::move(icns));
  files.emplace_back(kAppleDoubleRootName, AppleDoubleFinderInfo(CustomIconFinderInfo()));
  return files;
}

Result<IconFile> LoadIconFile(const std::string& path) {
  Result<std::string> data = files::ReadFileAtMost(path, kMaxIconFile);
  if (!data.ok()) return data.error();
  IconFile icon;
  if (LowerExtension(path) == ".icns") {
    Result<image::Image> img = LargestPNG(*data);
    if (!img.ok()) return img.error();
    // LargestPNG reads these bytes through a view, so they are moved out only after it has
    // returned.
    icon.icns = std::move(data).value();
    icon.image = std::move(img).value();
    return icon;
  }
  Result<image::Image> img = image::Decode(*data);
  if (!img.ok()) return img.error();
  Result<std::string> icns = ICNS(*img);
  if (!icns.ok()) return icns.error();
  icon.icns = std::move(icns).value();
  icon.image = std::move(img).value();
  return icon;
}

}  // namespace velmora::finder
