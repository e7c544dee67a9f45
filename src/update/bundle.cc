/*
 * Finds the app bundle around the running executable and reads its version out of Info.plist by
 * plain text search, with no XML parser. Each lookup that fails gives an empty string, and
 * CanApply rests on that.
 */
#include "update/bundle.h"

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "config/config.h"

namespace velmora::update {

std::string BundlePath() {
  auto exe = process::Executable();
  return exe ? process::BundlePathOf(*exe) : std::string();
}

bool CanApply() { return !BundlePath().empty(); }

std::string LogPath() {
  auto dir = config::LogDir();
  return dir ? files::JoinPath(*dir, "update.log") : std::string();
}

std::string PlistString(std::string_view plist, std::string_view key) {
  std::string tag = "<key>" + std::string(key) + "</key>";
  size_t at = plist.find(tag);
  if (at == std::string_view::npos) return {};
  std::string_view rest = plist.substr(at + tag.size());
  std::string_view ws = TrimSpace(rest);
  // The value must directly follow the key, apart from white space. "<key>K</key> <string> 1.2
  // </string>" gives "1.2", while a key followed by "<true/>" gives an empty string.
  if (!HasPrefix(ws, "<string>")) return {};
  ws.remove_prefix(8);
  size_t end = ws.find("</string>");
  if (end == std::string_view::npos) return {};
  return std::string(TrimSpace(ws.substr(0, end)));
}

std::string CurrentVersion(const std::string& bundle) {
  auto text = files::ReadFile(files::JoinPath(bundle, "Contents/Info.plist"));
  return text ? PlistString(*text, "CFBundleShortVersionString") : std::string();
}

}  // namespace velmora::update
