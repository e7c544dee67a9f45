// The AppleDouble companion "._." of a volume's root folder, which carries the
// folder's Finder information (and so the custom-icon flag) on volumes without
// Mac metadata of their own. All numbers are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::finder {

// The Finder flag that tells Finder to use the folder's (volume's) custom icon.
constexpr uint16_t kHasCustomIcon = 0x0400;

// A 32-byte Finder information block; the Finder flags word is at offset 8.
using FinderInfo = std::array<uint8_t, 32>;
constexpr size_t kFinderFlagsOffset = 8;

// Layout of the file: a header with two entries (Finder information with an
// empty extended-attributes block, then an empty resource fork).
constexpr size_t kAppleDoubleSize = 4096;
constexpr size_t kFinderInfoOffset = 50;
constexpr size_t kFinderInfoEntryLength = 3760;  // Finder information and the attributes header
constexpr size_t kResourceForkOffset = 3810;
constexpr size_t kResourceForkLength = 286;

// The 4096-byte AppleDouble file holding `info` at offset 50.
std::string AppleDoubleFinderInfo(const FinderInfo& info);

// Finder information that is zero except for kHasCustomIcon in its flags.
FinderInfo CustomIconFinderInfo();

}  // namespace velmora::finder
