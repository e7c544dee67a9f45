// `velmora icon`: writes the app icon, as ICO when the output's extension is
// ".ico" (any case), else as ICNS; the picture is -from's or the built-in logo.
#include <sys/stat.h>

#include "base/files.h"
#include "base/flags.h"
#include "base/text.h"
#include "branding/branding.h"
#include "commands.h"
#include "finder/icns.h"
#include "finder/volume_icon.h"

namespace velmora::cli {
namespace {

// The part of `path` from its last "." after its last "/"; empty when none.
std::string_view Extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

Result<std::string> IconBytes(const std::string& out, const std::string& from) {
  const bool ico = ToLower(Extension(out)) == ".ico";
  if (from.empty()) {
    if (ico) return branding::ICO(branding::Logo());
    return finder::ICNS(branding::Logo().Straight());
  }
  Result<finder::IconFile> file = finder::LoadIconFile(from);
  if (!file.ok()) return file.error();
  if (ico) return branding::ICO(branding::Picture::FromStraight(file->image));
  return std::move(file->icns);
}

}  // namespace

Error RunIcon(const std::vector<std::string>& args) {
  flags::FlagSet set("icon");
  std::string& out = set.String("o", "Velmora.icns", "output file");
  std::string& from = set.String("from", "", "source image (.png/.icns); default: the built-in logo");
  if (Error e = set.Parse(args)) return e;

  Result<std::string> bytes = IconBytes(out, from);
  if (!bytes.ok()) return bytes.error();
  // Through a temporary file, so a failed write leaves no half-written icon.
  return files::WriteFileAtomic(out, *bytes, 0644);
}

}  // namespace velmora::cli
