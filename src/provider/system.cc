#include "provider/system.h"

#include "base/files.h"
#include "provider/services.h"

namespace velmora::provider {

ExtensionState ExtensionEnabled(const Context& ctx) {
  auto on = CurrentServices().registry->ExtensionEnabled();
  if (!on) return {};
  return {*on, true};
}

Error EnableExtension(const Context& ctx) {
  if (auto e = CurrentServices().registry->SetExtensionEnabled(true)) return Errorf("enable extension: {}", e);
  return {};
}

Error OpenExtensionSettings() { return CurrentServices().launcher->OpenExtensionSettings(); }

std::string Dir(std::string_view label) {
  auto home = HomeDir();
  if (!home) return {};
  std::string name = "Velmora-";
  for (char c : label)
    if (c != ' ') name += c;
  return files::JoinPath(*home, "Library/CloudStorage/" + name);
}

Error OpenInFinder(std::string_view label) {
  std::string dir = Dir(label);
  if (dir.empty()) {
    auto home = HomeDir();
    return home.error();
  }
  return CurrentServices().launcher->Open(dir);
}

std::string BundlePathOf(std::string_view executable) {
  constexpr std::string_view kMarker = ".app/Contents/MacOS/";
  size_t at = executable.find(kMarker);
  if (at == std::string_view::npos) return {};
  return std::string(executable.substr(0, at + 4));
}

std::string BundlePath() {
  auto exe = CurrentServices().executable();
  return exe ? BundlePathOf(*exe) : std::string();
}

}  // namespace velmora::provider
