#include "update/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "update/archive.h"
#include "update/bundle.h"
#include "update/marker.h"

namespace velmora::update {

namespace fs = std::filesystem;

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

namespace {

// `s` as an extended regular expression that matches exactly that text.
std::string RegexLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string HandOverScript(const HandOver& h) {
  const HandOverTiming& t = h.timing;
  std::string main = std::string("$APP/Contents/MacOS/") + kMainProgram;
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Velmora update hand-over: waits for the old app to quit, swaps the bundles\n";
  s += "# and starts the new version.\n";
  s += "APP=" + ShellQuote(h.app) + "\n";
  s += "NEW=" + ShellQuote(h.new_app) + "\n";
  s += "LOG=" + ShellQuote(h.log.empty() ? "/dev/null" : h.log) + "\n";
  s += fmt::format("PID={}\n", h.pid);
  s += "VERSION=" + ShellQuote(h.version) + "\n";
  // What pgrep looks for: the new main program's path, taken literally.
  s += "RUNNING=" + ShellQuote(RegexLiteral(h.app + "/Contents/MacOS/" + kMainProgram)) + "\n";
  s += "exec >>\"$LOG\" 2>&1\n";
  s += "echo \"$(date '+%Y-%m-%d %H:%M:%S') update to $VERSION: waiting for pid $PID\"\n";
  s += "i=0\n";
  s += fmt::format("while [ \"$i\" -lt {} ] && kill -0 \"$PID\" 2>/dev/null; do\n", t.polls);
  s += fmt::format("  sleep {}\n", t.poll);
  s += "  i=$((i + 1))\n";
  s += "done\n";
  s += "rm -rf \"$APP.old\"\n";
  s += "if mv \"$APP\" \"$APP.old\" && mv \"$NEW\" \"$APP\"; then\n";
  s += "  rm -rf \"$APP.old\"\n";
  s += "  echo \"swapped bundles\"\n";
  s += "else\n";
  s += "  echo \"swap failed; restoring\"\n";
  s += "  [ -d \"$APP\" ] || mv \"$APP.old\" \"$APP\"\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "n=1\n";
  s += fmt::format("while [ \"$n\" -le {} ]; do\n", t.starts);
  s += "  setsid -f \"" + main + "\" </dev/null >/dev/null 2>&1\n";
  s += fmt::format("  sleep {}\n", t.start_wait);
  s += "  if pgrep -f \"$RUNNING\" >/dev/null 2>&1; then\n";
  s += "    echo \"started $(sed -n '/<key>CFBundleShortVersionString<\\/key>/{n;s/.*<string>\\(.*\\)<\\/string>.*/\\1/p;}' "
       "\"$APP/Contents/Info.plist\")\"\n";
  s += "    exit 0\n";
  s += "  fi\n";
  s += "  echo \"start attempt $n failed; retrying\"\n";
  s += "  n=$((n + 1))\n";
  s += "done\n";
  s += "echo \"could not start the new version\"\n";
  s += "exit 1\n";
  return s;
}

namespace {

// The entries of `dir` whose names end in ".app".
std::vector<std::string> Apps(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (HasSuffix(e.path().filename().string(), ".app")) out.push_back(e.path().string());
  return out;
}

// Copies a folder tree: permission bits and links kept, links never followed.
Error CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return Errorf("{} to {}: {}", from, to, ec.message());
  return {};
}

// Empties the staging folder, leaving it in place.
void EmptyFolder(const std::string& dir) {
  (void)files::RemoveAll(dir);
  (void)::mkdir(dir.c_str(), 0755);
}

}  // namespace

Error Apply(const std::string& archive, const Release& release, const log::Logger& logger, const ApplyOptions& opts) {
  std::string bundle = opts.bundle.empty() ? BundlePath() : opts.bundle;
  if (bundle.empty()) return Error::New("updates apply to the installed app; this is a bare binary");
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();

  auto work = files::MkdirTemp(opts.temp_root, "velmora-update-");
  if (!work) return work.error();
  std::string mnt = files::JoinPath(*work, "mnt");
  if (::mkdir(mnt.c_str(), 0755) != 0) return files::PathError("mkdir", mnt, errno);

  if (Error e = Extract(archive, mnt)) {
    EmptyFolder(mnt);
    return Errorf("open the disk image: {}", e);
  }
  std::vector<std::string> apps = Apps(mnt);
  struct stat st{};
  if (apps.size() != 1 || ::lstat(apps[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    EmptyFolder(mnt);
    return Error::New("the disk image does not contain one app");
  }

  std::string next = bundle + ".update";
  if (Error e = files::RemoveAll(next)) return e;
  Error copied = CopyTree(apps[0], next);
  EmptyFolder(mnt);
  if (copied) {
    (void)files::RemoveAll(next);
    return Errorf("copy the new version: {}", copied);
  }

  if (Error e = WriteMarker(CurrentVersion(bundle), release.version)) logger.Warn("update marker", {{"err", e}});

  HandOver h;
  h.app = bundle;
  h.new_app = next;
  h.log = opts.log.empty() ? LogPath() : opts.log;
  h.pid = opts.pid ? opts.pid : ::getpid();
  h.version = release.version;
  h.timing = opts.timing;
  std::string script = files::JoinPath(*work, "update.sh");
  if (Error e = files::WriteFile(script, HandOverScript(h), 0755)) return e;
  auto pid = process::StartDetached({"/bin/sh", script});
  if (!pid) return Errorf("start the update helper: {}", pid.error());
  logger.Info("update helper started; quitting for the swap", {{"target", release.version}, {"helper_pid", *pid}});
  return {};
}

}  // namespace velmora::update
