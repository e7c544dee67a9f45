// Office applications by file type, and handing targets to them.
#include <map>

#include "base/files.h"
#include "base/text.h"
#include "opener/opener.h"

namespace velmora::opener {

namespace {

// Keys are lower case and keep their dot, as AppFor lowers the extension before looking it up; a
// key with capitals would not be found.
const std::map<std::string, std::string, std::less<>> kApps = {
    {".doc", "Microsoft Word"},        {".docx", "Microsoft Word"},       {".docm", "Microsoft Word"},
    {".dotx", "Microsoft Word"},       {".dotm", "Microsoft Word"},       {".rtf", "Microsoft Word"},
    {".xls", "Microsoft Excel"},       {".xlsx", "Microsoft Excel"},      {".xlsm", "Microsoft Excel"},
    {".xlsb", "Microsoft Excel"},      {".csv", "Microsoft Excel"},       {".ppt", "Microsoft PowerPoint"},
    {".pptx", "Microsoft PowerPoint"}, {".pptm", "Microsoft PowerPoint"}, {".potx", "Microsoft PowerPoint"},
};

// The launcher's error; a missing opener said in the user's words.
Error Opened(Error e) {
  // The new text wraps the error, so callers can still test it for ErrNoOpener.
  if (Is(e, desktop::ErrNoOpener)) return Errorf("no program to open files and addresses with: {}", e);
  return e;
}

}  // namespace

std::string AppFor(std::string_view name) {
  // Taking the last element first keeps a folder's dot out: "dir.docx/README" becomes "README",
  // which has none.
  std::string base = files::Base(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  // "a.tar.xls" looks up ".xls"; "a." looks up "." and finds nothing.
  auto it = kApps.find(ToLower(std::string_view(base).substr(dot)));
  return it == kApps.end() ? std::string() : it->second;
}

Error Launch(Launcher& launcher, const Target& target) {
  if (Error e = CheckWebAddress(target.url)) return e;
  return Opened(launcher.Open(target.app, target.url));
}

Error LaunchLocal(Launcher& launcher, const std::string& path) {
  // An unknown type is refused before the launcher is involved, so a local file does not reach the
  // default handler with an empty app.
  std::string app = AppFor(path);
  if (app.empty()) return Errorf("no Office app for {}", files::Base(path));
  auto abs = AbsPath(path);
  if (!abs) return abs.error();
  return Opened(launcher.Open(app, *abs));
}

}  // namespace velmora::opener
