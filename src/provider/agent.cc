#include "provider/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "provider/services.h"

namespace velmora::provider {

Result<std::string> AgentPlist() {
  auto home = HomeDir();
  if (!home) return home.error();
  return files::JoinPath(*home, std::string("Library/LaunchAgents/") + kBundleID + ".plist");
}

namespace {
std::string XMLText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}
}  // namespace

std::string AgentPlistText(const std::string& executable) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\"><dict>\n"
             "\t<key>Label</key><string>") +
         kBundleID +
         "</string>\n"
         "\t<key>ProgramArguments</key><array><string>" +
         XMLText(executable) +
         "</string><string>tray</string></array>\n"
         "\t<key>RunAtLoad</key><true/>\n"
         "\t<key>KeepAlive</key><true/>\n"
         "\t<key>ProcessType</key><string>Interactive</string>\n"
         "</dict></plist>\n";
}

bool ServiceInstalled() {
  auto path = AgentPlist();
  struct stat st{};
  return path && ::stat(path->c_str(), &st) == 0;
}

Error SetService(const Context& ctx, bool on) {
  auto path = AgentPlist();
  if (!path) return path.error();
  Services sys = CurrentServices();
  if (!on) {
    // launchctl's own outcome is not reported; an agent left installed is.
    if (auto e = sys.agents->Bootout(ctx, kBundleID)) return e;
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return files::PathError("remove", *path, errno);
    return {};
  }
  auto exe = sys.executable();
  if (!exe) return Error::New("cannot find executable path");
  if (auto e = files::MkdirAll(files::Dir(*path), 0755)) return e;
  if (auto e = files::WriteFileAtomic(*path, AgentPlistText(*exe), 0644)) return e;
  if (auto e = sys.agents->Enable(ctx, kBundleID, {*exe, "tray"})) {
    ::unlink(path->c_str());
    return e;
  }
  return {};
}

}  // namespace velmora::provider
