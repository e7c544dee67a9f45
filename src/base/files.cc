/*
 * Wraps POSIX file calls so that a failed one comes back as an Error carrying its errno.
 * Descriptors opened here start out in an Fd, so an early return closes them, and reads and writes
 * share loops that repeat a call interrupted by a signal. Atomic writes and recursive removal go
 * on after a failed step, to clean up or to remove what they can, and report the first failure.
 * The path helpers at the end work on text alone; the functions above use them to build temporary
 * names, parents and child paths.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace velmora::files {

Error PathError(std::string_view op, std::string_view path, int code) {
  return Error::FromErrno(code, fmt::format("{} {}: {}", op, path, std::strerror(code)));
}

// An empty HOME counts as unset. The password record may live in static storage that a later
// lookup overwrites, so its path is copied at once.
Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return Error::New("$HOME is not defined");
}

namespace {
// A relative value is ignored like an unset one; only then is the home folder looked up, and only
// then can this fail.
Result<std::string> XdgDir(const char* var, const char* fallback) {
  if (const char* d = std::getenv(var); d && d[0] == '/') return std::string(d);
  auto home = HomeDir();
  if (!home) return home.error();
  return *home + "/" + fallback;
}
}  // namespace

Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> UserStateDir() { return XdgDir("XDG_STATE_HOME", ".local/state"); }
Result<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

Result<std::string> ReadFile(const std::string& path) { return ReadFileAtMost(path, std::string::npos); }

Result<std::string> ReadFileAtMost(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return PathError("open", path, errno);
  return ReadAtMost(fd.get(), path, limit);
}

Result<std::string> ReadAtMost(int fd, const std::string& name, size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    if (data.size() > limit) return Errorf("read {}: larger than {} bytes: {}", name, limit, Error::FromErrno(EFBIG));
    // Asks for up to one byte past the limit, to tell a file of exactly `limit` bytes from a
    // longer one: with limit 10 and 4 bytes held, want is 7, and an 11th byte trips the check
    // above. Without the npos case, npos + 1 would wrap to 0 and the first read would look like
    // the end of the file.
    size_t want = limit == std::string::npos ? sizeof buf : std::min(sizeof buf, limit - data.size() + 1);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", name, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", name, errno);
    // write(2) may take only part of the data, so the next round sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return PathError("open", path, errno);
  Error err = WriteAll(fd.get(), data, path);
  // Closing by hand lets a late write-back error be reported, but never in place of an earlier
  // write error.
  if (Error closed = fd.Close(); closed && !err) err = PathError("close", path, closed.Errno());
  return err;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // GCC 12 at -O3 warns wrongly of overlapping copies (-Wrestrict) inside the
  // inlined std::string code of this line (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string tmpl = JoinPath(Dir(path), "." + Base(path) + ".tmp-XXXXXX");
#pragma GCC diagnostic pop
  // mkostemp overwrites the X's in place, so it needs a writable, NUL-terminated copy; tmpl stays
  // intact for the error text.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // created 0600
  if (!fd.Valid()) return PathError("open", tmpl, errno);
  std::string tmp(name.data());
  Error err = WriteAll(fd.get(), data, tmp);
  // fchmod ignores the umask, and running it before the rename means `path` never shows the
  // temporary 0600 mode.
  if (!err && ::fchmod(fd.get(), mode) != 0) err = PathError("chmod", tmp, errno);
  // The data must reach the disk before the rename; otherwise a crash could leave `path` naming an
  // incomplete file.
  if (!err && ::fsync(fd.get()) != 0) err = PathError("sync", tmp, errno);
  if (Error closed = fd.Close(); closed && !err) err = PathError("close", tmp, closed.Errno());
  // Both names are in one folder, so the rename replaces `path` in one step and readers see either
  // the old or the new content.
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  std::string base = dir;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string tmpl = JoinPath(base, std::string(pattern) + "XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return PathError("mkdirtemp", tmpl, errno);
  return std::string(name.data());
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st{};
  // stat follows symbolic links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Parents are made first. For "a/b/c" the calls go to "a/b" and then "a", whose parent "." ends
  // the recursion.
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return {};
}

namespace {
// Empties the folder open at `fd` and everything below it.
Error RemoveBelow(Fd fd, const std::string& path) {
  // Until this succeeds the Fd still owns the descriptor and closes it on the error return;
  // afterwards closedir does.
  DIR* d = ::fdopendir(fd.get());
  if (!d) return PathError("open", path, errno);
  (void)fd.release();  // the DIR owns it now
  Error first;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child = JoinPath(path, name);
    // Each entry is first unlinked as a non-folder, which removes a symbolic link itself and not
    // its target. EISDIR or EPERM suggests a folder, which must be emptied first.
    if (::unlinkat(::dirfd(d), ent->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (!first) first = PathError("unlinkat", child, errno);
      continue;
    }
    // Opening relative to the parent's descriptor with O_NOFOLLOW keeps the descent inside this
    // tree, even if the entry is swapped for a symbolic link meanwhile.
    Fd sub(::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.Valid()) {
      if (!first) first = PathError("open", child, errno);
      continue;
    }
    if (auto e = RemoveBelow(std::move(sub), child); e && !first) first = e;
    // Tried even when emptying `child` failed; that earlier error is kept, since it explains why
    // the folder is not empty.
    if (::unlinkat(::dirfd(d), ent->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
      first = PathError("unlinkat", child, errno);
  }
  ::closedir(d);
  return first;
}
}  // namespace

Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::string base = Base(path);
  // rmdir cannot remove such a path, but would fail only after RemoveBelow had emptied the folder,
  // so it is refused up front.
  if (base == "." || base == "..") return PathError("unlinkat", path, EINVAL);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return PathError("unlinkat", path, errno);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return errno == ENOENT ? Error{} : PathError("open", path, errno);
  Error err = RemoveBelow(std::move(fd), path);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !err) err = PathError("unlinkat", path, errno);
  return err;
}

Error CheckName(std::string_view name) {
  const char* why = nullptr;
  if (name.empty()) why = "empty";
  else if (name == "." || name == "..") why = "not a file name";
  else if (name.find('/') != std::string_view::npos) why = "contains \"/\"";
  else if (name.find('\0') != std::string_view::npos) why = "contains NUL";
  return why ? Error::FromErrno(EINVAL, why) : Error{};
}

// lstat looks at the entry itself, so a dangling symbolic link exists here, while IsDir follows
// links. Both give false on any failure, a denied lookup included.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes are dropped first: "a/b/" gives "a", "/a" gives "/" and "a" gives ".".
std::string Dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Strips trailing slashes as Dir does, so "a/b/" gives "b"; "/" alone gives an empty string.
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Puts one slash at the seam, so "a/" and "/b" give "a/b". When one part is empty the other comes
// back unchanged, leading slash included.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace velmora::files
