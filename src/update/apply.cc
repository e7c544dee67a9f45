/*
 * Checks a release archive, unpacks it, copies the app inside next to the installed bundle and
 * starts a detached shell script that swaps the two. Apply does its checks and the copying while
 * the old app still runs, and leaves the installed bundle itself untouched. The renames happen
 * only in the script, whose text HandOverScript builds from a HandOver that Apply fills in. The
 * update marker links the two halves: Apply writes it before the script starts, and the script
 * replaces it with a prepared failure text when the swap or the start fails.
 */
#include "update/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "update/archive.h"
#include "update/bundle.h"
#include "update/download.h"
#include "update/marker.h"
#include "update/version.h"

namespace velmora::update {

namespace fs = std::filesystem;

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'. An empty value gives '', still
    // one word.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string HandOverScript(const HandOver& h) {
  const HandOverTiming& t = h.timing;
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Velmora update hand-over: waits for the old app to quit, swaps the bundles\n";
  s += "# and starts the new version, or puts the old one back when it does not run.\n";
  s += "umask 077\n";
  s += "APP=" + ShellQuote(h.app) + "\n";
  s += "NEW=" + ShellQuote(h.new_app) + "\n";
  s += "LOG=" + ShellQuote(h.log.empty() ? "/dev/null" : h.log) + "\n";
  s += fmt::format("PID={}\n", h.pid);
  s += "VERSION=" + ShellQuote(h.version) + "\n";
  s += "FROM=" + ShellQuote(h.from.empty() ? "the old version" : h.from) + "\n";
  s += "WORK=" + ShellQuote(h.work) + "\n";
  s += "MARKER=" + ShellQuote(h.marker) + "\n";
  s += "NOT_SWAPPED=" + ShellQuote(h.not_swapped) + "\n";
  s += "NOT_STARTED=" + ShellQuote(h.not_started) + "\n";
  s += "exec >>\"$LOG\" 2>&1\n";
  // The work folder goes whatever happens; the script's own text stays
  // readable to the shell that has it open.
  s += "trap '[ -z \"$WORK\" ] || rm -rf \"$WORK\"' EXIT\n";
  s += "echo \"$(date '+%Y-%m-%d %H:%M:%S') update to $VERSION: waiting for pid $PID\"\n";
  // Replaces the marker with a failure record for the app's next start.
  s += "mark() {\n";
  // Does nothing without a marker path or a text. The rename from the .tmp file means a reader
  // finds either the old marker or the complete new one, never half of it.
  s += "  [ -n \"$MARKER\" ] && [ -n \"$1\" ] && printf '%s\\n' \"$1\" > \"$MARKER.tmp\" && mv -f \"$MARKER.tmp\" \"$MARKER\"\n";
  s += "}\n";
  // Starts a bundle's main program in a session of its own and tells whether
  // that very process (a child of this script, not a zombie) still runs
  // after the wait: a program that ends at once is no start.
  s += "run() {\n";
  // A background child of a non-interactive shell leads no process group, so setsid runs the
  // program without forking and $! is the program's own pid.
  s += std::string("  setsid \"$1/Contents/MacOS/") + kMainProgram + "\" </dev/null >/dev/null 2>&1 &\n";
  s += "  started=$!\n";
  s += fmt::format("  sleep {}\n", t.start_wait);
  s += "  st=$(cat \"/proc/$started/stat\" 2>/dev/null) || return 1\n";
  // The program name in the stat line may itself hold spaces or brackets, so everything up to the
  // last ") " is cut: "4242 (my app) S 4100 ..." leaves S as $1, the state, and 4100 as $2, the
  // parent. The parent test rejects an unrelated process that has been given the same pid.
  s += "  set -- ${st##*) }\n";
  s += "  [ \"$2\" = \"$$\" ] && [ \"$1\" != Z ] && [ \"$1\" != X ]\n";
  s += "}\n";
  s += "i=0\n";
  // kill -0 sends no signal and only tests for the process. With the default timing the wait ends
  // after 120 × 0.5 s, about a minute, even if the pid is still there.
  s += fmt::format("while [ \"$i\" -lt {} ] && kill -0 \"$PID\" 2>/dev/null; do\n", t.polls);
  s += fmt::format("  sleep {}\n", t.poll);
  s += "  i=$((i + 1))\n";
  s += "done\n";
  // With a leftover .old folder in place, mv would move the bundle into it instead of renaming the
  // bundle to that name.
  s += "rm -rf \"$APP.old\"\n";
  s += "if mv \"$APP\" \"$APP.old\" && mv \"$NEW\" \"$APP\"; then\n";
  s += "  echo \"swapped bundles\"\n";
  s += "else\n";
  s += "  echo \"swap failed; restoring\"\n";
  // If the first rename failed, the old bundle is still in place and nothing is moved; if the
  // second failed, the place is empty and the old bundle returns to it.
  s += "  [ -d \"$APP\" ] || mv \"$APP.old\" \"$APP\"\n";
  s += "  rm -rf \"$NEW\"\n";
  s += "  mark \"$NOT_SWAPPED\"\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "n=1\n";
  s += fmt::format("while [ \"$n\" -le {} ]; do\n", t.starts);
  s += "  if run \"$APP\"; then\n";
  // The old bundle is given up only here, once the new program has outlived the wait; until then
  // it is the way back.
  s += "    rm -rf \"$APP.old\"\n";
  s += "    echo \"started $(sed -n '/<key>CFBundleShortVersionString<\\/key>/{n;s/.*<string>\\(.*\\)<\\/string>.*/\\1/p;}' "
       "\"$APP/Contents/Info.plist\")\"\n";
  s += "    exit 0\n";
  s += "  fi\n";
  s += "  echo \"start attempt $n failed; retrying\"\n";
  s += "  n=$((n + 1))\n";
  s += "done\n";
  s += "echo \"could not start the new version\"\n";
  // Back to the old bundle, which is started again.
  s += "rm -rf \"$APP.failed\"\n";
  // The new bundle is moved aside, not deleted, so the old one can take its name at once; the
  // slower removal comes afterwards.
  s += "if mv \"$APP\" \"$APP.failed\" && mv \"$APP.old\" \"$APP\"; then\n";
  s += "  rm -rf \"$APP.failed\"\n";
  s += "  echo \"put back $FROM\"\n";
  s += "  mark \"$NOT_STARTED\"\n";
  s += "  if run \"$APP\"; then echo \"started $FROM again\"; else echo \"could not start $FROM again\"; fi\n";
  s += "else\n";
  s += "  echo \"could not put $FROM back; it is in $APP.old\"\n";
  s += "  mark \"$NOT_STARTED\"\n";
  s += "fi\n";
  // The status is 1 even when the old version runs again, because the update itself failed.
  s += "exit 1\n";
  return s;
}

namespace {

// The entries of `dir` whose names end in ".app".
std::vector<std::string> Apps(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, which Apply turns down like an archive
  // without an app.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (HasSuffix(e.path().filename().string(), ".app")) out.push_back(e.path().string());
  return out;
}

// Copies a folder tree: permission bits and links kept, links never followed.
Error CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Without an overwrite option, a file already present at the target is an error, so Apply clears
  // the target first.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return Errorf("{} to {}: {}", from, to, ec.message());
  return {};
}

SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

namespace {

// Makes update.log (mode 0600) when it is missing, and narrows one of ours
// that others could read; never through a link.
void PrepareLog(const std::string& path) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st{};
  // The mode given to open counts only for a new file, so an existing one is checked through the
  // descriptor: 0644 & 077 is 044 and gets narrowed, 0600 gives 0 and is left alone.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

Error Apply(const std::string& archive, const Release& release, const log::Logger& logger, const ApplyOptions& opts) {
  std::string bundle = opts.bundle.empty() ? BundlePath() : opts.bundle;
  if (bundle.empty()) return Error::New("updates apply to the installed app; this is a bare binary");
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  // The version on disk goes into the marker and the script, while the newness test uses the
  // running version when the caller gives one.
  std::string from = CurrentVersion(bundle);
  std::string current = opts.current.empty() ? from : opts.current;
  if (!Newer(release.version, current))
    return Errorf("{} is not newer than the installed {}; not installing it", release.version,
                  current.empty() ? "version" : current);

  // The archive must lie where nobody else can swap it.
  if (Error e = PrivateFolder(files::Dir(archive))) return Errorf("open the archive: {}", e);
  std::string work = opts.work;
  bool own_work = work.empty();
  if (own_work) {
    auto root = DownloadRoot();
    if (!root) return root.error();
    if (Error e = PrivateFolder(*root)) return e;
    auto made = files::MkdirTemp(*root, "velmora-update-");
    if (!made) return made.error();
    work = *made;
  } else if (Error e = PrivateFolder(work)) {
    return e;
  }
  std::string mnt = files::JoinPath(work, "mnt");
  // Trailing slashes had to go first: "/opt/X.app/" would otherwise give a path inside the bundle.
  // As a sibling, the copy can be swapped in by a plain rename.
  std::string next = bundle + ".update";
  // Whatever fails below leaves nothing of Apply's behind.
  auto fail = [&](Error e) -> Error {
    // A work folder of the caller's stays; only the unpacked archive in it is removed.
    if (own_work) (void)files::RemoveAll(work);
    else (void)files::RemoveAll(mnt);
    return e;
  };
  if (::mkdir(mnt.c_str(), 0700) != 0) return fail(files::PathError("mkdir", mnt, errno));

  if (Error e = Extract(archive, mnt)) return fail(Errorf("open the archive: {}", e));
  std::vector<std::string> apps = Apps(mnt);
  struct stat st{};
  // The count is tested first, so apps[0] exists when it is read. lstat does not follow links, so
  // a link named like an app is refused.
  if (apps.size() != 1 || ::lstat(apps[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Error::New("the archive does not contain one app"));
  std::string inside = CurrentVersion(apps[0]);
  if (!SameVersion(inside, release.version))
    return fail(Errorf("the new app is version {}, not {} as latest.json says; not installing it",
                       inside.empty() ? "unknown" : inside, release.version));

  if (Error e = files::RemoveAll(next)) return fail(e);
  // The result is kept and tested only after mnt is gone, as the unpacked tree is not needed
  // either way.
  Error copied = CopyTree(apps[0], next);
  (void)files::RemoveAll(mnt);
  if (copied) {
    (void)files::RemoveAll(next);
    return fail(Errorf("copy the new version: {}", copied));
  }

  Marker m{.target = release.version, .from = from, .started = Now(), .sha256 = release.asset.sha256,
           .url = release.asset.url};
  if (Error e = WriteMarker(m)) logger.Warn("update marker", {{"err", e}});

  HandOver h;
  h.app = bundle;
  h.new_app = next;
  h.log = opts.log.empty() ? LogPath() : opts.log;
  h.pid = opts.pid ? opts.pid : ::getpid();
  h.version = release.version;
  h.from = from;
  h.work = work;
  if (auto path = MarkerPath()) h.marker = *path;
  // The marker file is already written; m is now reused to render the two failure texts, so the
  // shell only has to print them.
  m.failed = "the new version could not be put in place";
  h.not_swapped = MarkerText(m);
  m.failed = "the new version did not start";
  h.not_started = MarkerText(m);
  h.timing = opts.timing;
  PrepareLog(h.log);
  std::string script = files::JoinPath(work, "update.sh");
  // From here a failure must also undo the copied bundle and the marker, which fail does not
  // cover.
  if (Error e = files::WriteFile(script, HandOverScript(h), 0700)) {
    (void)files::RemoveAll(next);
    ClearMarker();
    return fail(e);
  }
  auto pid = process::StartDetached({"/bin/sh", script});
  if (!pid) {
    (void)files::RemoveAll(next);
    ClearMarker();
    return fail(Errorf("start the update helper: {}", pid.error()));
  }
  logger.Info("update helper started; quitting for the swap", {{"target", release.version}, {"helper_pid", *pid}});
  // The work folder is left in place because the shell is still reading update.sh from it.
  return {};
}

}  // namespace velmora::update
