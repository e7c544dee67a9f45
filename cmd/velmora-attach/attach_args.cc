/*
 * Turns the words of a command line into a checked Args, and an Args into the option string of the
 * FUSE mount. ParseArgs goes from flags to number ranges, then to the source and last to the
 * folder, and returns at the first failure, so a caller gets either a complete Args or an Error.
 * FuseOptions works later from that Args and relies on its source being text as typed, which it
 * escapes itself.
 */
#include "attach_args.h"

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sys/types.h>

#include "base/files.h"
#include "base/text.h"

namespace velmora::attach {

namespace {

// Commas and backslashes separate and escape FUSE options.
std::string EscapeOption(std::string_view s) {
  // For example a,b\c becomes a\,b\\c.
  std::string out;
  for (char c : s) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<Args> ParseArgs(const std::vector<std::string>& argv) {
  Args a;
  flags::FlagSet fs("velmora-attach");
  // These references hold the defaults until Parse has run, so they are read only after it.
  bool& ro = fs.Bool("ro", false, "mount read-only");
  int64_t& port = fs.Int("port", 2049, "NFS port of the server");
  int64_t& mount_port = fs.Int("mountport", 0, "MOUNT port of the server (default: the NFS port)");
  Duration& timeout = fs.DurationFlag("timeout", std::chrono::seconds(10),
                                      "limit of every NFS call; a server that does not answer in time fails the call");
  int64_t& conns = fs.Int("connections", 4, "NFS connections used at once");
  bool& fg = fs.Bool("foreground", false, "serve in the foreground instead of detaching");
  bool& others = fs.Bool("allow-other", false,
                         "let other users use the mount (as root, or with user_allow_other in /etc/fuse.conf)");
  int64_t& owner = fs.Int("owner", 0,
                           "the process that started the mount: when it ends, the folder is unmounted (lazily) "
                           "and the program exits; the serving process's id is written on standard output");
  if (Error e = fs.Parse(argv)) return e;
  if (fs.Args().size() != 2) return Error::New("expected HOST:/EXPORT and a mount folder");
  // The check is made on 64 bits, before the narrowing to int below, so 70000 is seen as it was
  // typed.
  auto bad_port = [](int64_t p) { return p < 1 || p > 65535; };
  if (bad_port(port)) return Error::New(fmt::format("invalid -port {}", port));
  // 0 is let through because it means the NFS port.
  if (mount_port != 0 && bad_port(mount_port)) return Error::New(fmt::format("invalid -mountport {}", mount_port));
  if (timeout <= Duration::zero()) return Error::New("-timeout must be positive");
  if (conns < 1 || conns > 64) return Error::New(fmt::format("invalid -connections {}", conns));
  if (owner < 0 || owner > std::numeric_limits<pid_t>::max()) return Error::New(fmt::format("invalid -owner {}", owner));

  a.source = fs.Args()[0];
  std::string_view src = a.source;
  size_t colon;
  if (!src.empty() && src.front() == '[') {
    size_t close = src.find(']');
    // In [::1]:/ the bracket closes at 4 and the colon must stand at 5. The size test comes first,
    // so the index stays inside the text.
    if (close == std::string_view::npos || close + 1 >= src.size() || src[close + 1] != ':') {
      return Error::New(fmt::format("source {} is not HOST:/EXPORT", Quote(a.source)));
    }
    a.host = std::string(src.substr(1, close - 1));
    colon = close + 1;
  } else {
    // The first colon splits, so an IPv6 address without brackets such as ::1:/ gives an empty
    // host and is refused below.
    colon = src.find(':');
    if (colon == std::string_view::npos) return Error::New(fmt::format("source {} is not HOST:/EXPORT", Quote(a.source)));
    a.host = std::string(src.substr(0, colon));
  }
  a.export_path = std::string(src.substr(colon + 1));
  if (a.host.empty() || a.export_path.empty() || a.export_path.front() != '/') {
    return Error::New(fmt::format("source {} is not HOST:/EXPORT", Quote(a.source)));
  }

  char resolved[PATH_MAX];
  // realpath makes the path absolute and resolves links and dots; it fails when the folder does
  // not exist.
  if (!::realpath(fs.Args()[1].c_str(), resolved)) {
    return files::PathError("mount folder", fs.Args()[1], errno);
  }
  a.mountpoint = resolved;
  // realpath also accepts a plain file, hence this second check.
  if (!files::IsDir(a.mountpoint)) return files::PathError("mount folder", a.mountpoint, ENOTDIR);

  a.port = static_cast<int>(port);
  a.mount_port = static_cast<int>(mount_port);
  a.read_only = ro;
  a.foreground = fg;
  a.allow_other = others;
  a.timeout = timeout;
  a.connections = static_cast<int>(conns);
  a.owner = static_cast<int>(owner);
  return a;
}

std::string FuseOptions(const Args& args) {
  std::string o = "fsname=" + EscapeOption(args.source) + ",subtype=velmora";
  if (args.read_only) o += ",ro";
  // Other users are checked by the kernel as on a local disk, against the
  // attributes it holds, before a call leaves (the server checks again).
  if (args.allow_other) o += ",allow_other,default_permissions";
  return o;
}

}  // namespace velmora::attach
