/*
 * Reads the kernel's mount table for this process and tells whether a path is itself a mount
 * point. FindMount brings the asked path into the table's spelling with CanonicalMountPath, then
 * compares it as plain text with the mount points that ParseMountInfo returns, whose fields have
 * gone through DecodeMountField. Nothing is cached: the table is read anew at each lookup.
 */
#include "mount/mountinfo.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "vfs/vfs.h"

namespace velmora::mount {

std::string DecodeMountField(std::string_view f) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); i++) {
    // A backslash without three octal digits after it is copied as it stands. For \040 the digits
    // 0, 4 and 0 give 0 + (4 << 3) + 0 = 32, a blank.
    if (f[i] == '\\' && i + 3 < f.size() && octal(f[i + 1]) && octal(f[i + 2]) && octal(f[i + 3])) {
      out += static_cast<char>(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) | (f[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += f[i];
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (const std::string& line : SplitLines(text)) {
    // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    std::vector<std::string_view> f;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      if (sp != 0) f.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (f.size() < 10) continue;
    // Six fixed fields come first, then a varying number of optional ones, so the lone dash is
    // searched from index 6 on.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") dash++;
    if (dash + 2 >= f.size()) continue;
    out.push_back({DecodeMountField(f[4]), DecodeMountField(f[dash + 1]), DecodeMountField(f[dash + 2])});
  }
  return out;
}

std::string CanonicalMountPath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return "";
    abs = files::JoinPath(cwd, abs);
  }
  // Cleaned lexically (no ".", "..", repeated or trailing "/"), then the
  // parent folder resolved.
  auto [parent, name] = vfs::Split(abs);
  if (name.empty()) return "/";
  std::string dir = "/" + parent;
  char resolved[PATH_MAX];
  // When realpath fails, the folder keeps its unresolved spelling.
  if (::realpath(dir.c_str(), resolved)) dir = resolved;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::optional<MountEntry> FindMount(const std::string& path) {
  std::string want = CanonicalMountPath(path);
  if (want.empty()) return std::nullopt;
  auto text = files::ReadFile("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  std::optional<MountEntry> found;
  for (auto& e : ParseMountInfo(*text)) {
    if (e.mount_point == want) found = std::move(e);
  }
  return found;
}

}  // namespace velmora::mount
