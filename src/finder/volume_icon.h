// The files that give a mounted volume its own Finder icon, and the loading of
// an icon file chosen by the user.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "image/image.h"

namespace velmora::finder {

inline constexpr std::string_view kVolumeIconName = ".VolumeIcon.icns";
inline constexpr std::string_view kAppleDoubleRootName = "._.";

// Files served at a volume's root: name and bytes (the overlay's table).
using RootFiles = std::vector<std::pair<std::string, std::string>>;

// ".VolumeIcon.icns" holding `icns`, and "._." whose Finder information marks
// the root as having a custom icon.
RootFiles VolumeIconFiles(std::string icns);

// An icon file: its ICNS bytes and its picture.
struct IconFile {
  std::string icns;
  image::Image image;
};

// Reads an icon file whole. A path whose extension (after the last "." past
// the last "/", in any case) is ".icns" gives its bytes unchanged and its
// widest PNG element as the picture (LargestPNG). Any other file is decoded
// as PNG, JPEG, TIFF or BMP by content, and its ICNS bytes are made from the
// picture (ICNS). Read and decode failures are returned.
Result<IconFile> LoadIconFile(const std::string& path);
// The largest picture file LoadIconFile reads.
inline constexpr size_t kMaxIconFile = 32u << 20;

}  // namespace velmora::finder
