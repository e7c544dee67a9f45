// Resolving a local file to the web address of its drive item.
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "graph/client.h"
#include "net/http.h"
#include "opener/opener.h"
#include "vfs/vfs.h"

namespace velmora::opener {

const Error ErrSignedOut = Error::New("the drive's Microsoft account is signed out");
const Error ErrNotOnDrive = Error::New("not on a Velmora drive");

namespace {

// The graph profile that holds the file, and the file's path below its folder.
struct Match {
  // Points into the profiles of the settings passed to FindDrive, so those settings must outlive
  // the match and stay unchanged.
  const config::Profile* profile = nullptr;
  std::string rel;
};

// An absolute folder, cleaned; nothing for anything else (a drive letter).
std::optional<std::string> Folder(const std::string& dir) {
  // Tested before cleaning, because the slash put in front below would turn "C:/x" into an
  // absolute folder.
  if (!HasPrefix(dir, "/")) return std::nullopt;
  std::string folder = "/";
  folder += vfs::Clean(dir);
  return folder;
}

// Tries the profiles in their configured order, and within one the mount point before the location
// folder. The first folder that contains the file wins, even if a later profile has a deeper one.
Result<Match> FindDrive(const config::Config& settings, const std::string& abs, const Places& places) {
  for (const auto& p : settings.profiles) {
    if (p.backend != "graph" || p.drive_id.empty()) continue;
    if (places.mount_point) {
      auto mp = places.mount_point(p);
      // A label that cannot name a folder gives no mount point: no file lies
      // on that drive, and the other drives still resolve.
      if (!mp && Is(mp.error(), ErrInvalid)) continue;
      // Other mount point failures end the whole search, even if a later profile would have
      // matched.
      if (!mp) return mp.error();
      if (auto dir = Folder(*mp))
        if (auto rel = Below(*dir, abs)) return Match{&p, *rel};
    }
    if (places.location_dir) {
      if (auto dir = Folder(places.location_dir(p.label)))
        if (auto rel = Below(*dir, abs)) return Match{&p, *rel};
    }
  }
  return ErrNotOnDrive;
}

bool Loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

}  // namespace

Result<std::string> AbsPath(std::string_view path) {
  std::string p(path);
  // With the working directory /home/u, "a.txt" becomes "/home/u/a.txt" before cleaning. An
  // absolute path never asks for the working directory, so it cannot fail here.
  if (!HasPrefix(p, "/")) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return Error::FromErrno(errno, fmt::format("getwd: {}", std::strerror(errno)));
    p = std::string(buf) + "/" + p;
  }
  std::string abs = "/";
  abs += vfs::Clean(p);
  return abs;
}

// Compares text only, so both paths must already be cleaned the same way. The added slash keeps
// the match at a folder boundary: below "/mnt/a", "/mnt/a/x/y" gives "x/y" while "/mnt/ab" gives
// nothing. The root already ends in its slash and gets no second one.
std::optional<std::string> Below(std::string_view dir, std::string_view path) {
  if (path == dir) return ".";
  std::string prefix(dir);
  if (prefix != "/") prefix += '/';
  if (!HasPrefix(path, prefix)) return std::nullopt;
  return std::string(path.substr(prefix.size()));
}

Error CheckWebAddress(std::string_view url) {
  auto u = net::ParseURL(url);
  if (u && !u->host.empty() && (u->scheme == "https" || (u->scheme == "http" && Loopback(u->host)))) return {};
  return Errorf("refusing to open {}: not an https address", Quote(url));
}

Result<Target> Resolve(const Context& ctx, const config::Config& settings, const TokenFunc& token,
                       const std::string& path, const Places& places) {
  // The local lookups come first, so a file outside the drives fails before a token is asked for
  // or a request is sent.
  auto abs = AbsPath(path);
  if (!abs) return abs.error();
  auto match = FindDrive(settings, *abs, places);
  if (!match) return match.error();
  const config::Profile& p = *match->profile;

  std::string remote = settings.RemoteFor(p.account);
  if (remote.empty()) return ErrSignedOut;
  auto tok = token(ctx, remote);
  if (!tok) return tok.error();

  graph::Client client = graph::New(*tok, places.graph_base);
  client.timeout = std::chrono::seconds(30);
  auto drive = client.GetDrive(ctx, p.drive_id);
  if (!drive) return drive.error();

  std::string item_path = vfs::Join({p.path, match->rel});
  // Only the success of this request matters: it shows that the item exists. The address itself is
  // built from the drive's address and the path.
  if (auto item = client.GetItem(ctx, p.drive_id, item_path); !item)
    return Errorf("{}: {}", match->rel, item.error());

  std::string_view web = drive->web_url;
  while (!web.empty() && web.back() == '/') web.remove_suffix(1);
  Target t;
  t.url = std::string(web) + "/" + graph::EscapePath(item_path);
  // Checked once assembled, since its first part comes from the server's reply.
  if (Error e = CheckWebAddress(t.url)) return e;
  t.app = AppFor(*abs);
  return t;
}

}  // namespace velmora::opener
