// The installed app bundle:
//   Velmora.app/Contents/Info.plist            CFBundleShortVersionString
//   Velmora.app/Contents/MacOS/velmora         the main program (with tsy-domains, velmora-attach)
//   Velmora.app/Contents/PlugIns/VelmoraProvider.appex
#pragma once

#include <string>
#include <string_view>

namespace velmora::update {

// The main program's file name in Contents/MacOS.
inline constexpr char kMainProgram[] = "velmora";

// The bundle of the running executable (process::BundlePathOf); empty when it
// cannot be found.
std::string BundlePath();
// Whether updates can be installed: the program runs from a bundle.
bool CanApply();
// update.log in the log folder; empty when the folder cannot be made.
std::string LogPath();
// The bundle's CFBundleShortVersionString from Contents/Info.plist, trimmed;
// empty when it cannot be read.
std::string CurrentVersion(const std::string& bundle);
// The value of `key` in an Info.plist text: the <string> after <key>KEY</key>.
std::string PlistString(std::string_view plist, std::string_view key);

}  // namespace velmora::update
