// Finder icons through GVfs metadata (Linux).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "net/http.h"
#include "provider/platform/finder_icons.h"

namespace velmora::provider::platform {

namespace {

// Leaves an absolute path as it is and puts the working folder before a relative one, so a target
// such as "-target" reaches gio as "/cwd/-target" and cannot be taken for an option. If getcwd
// fails, the path is returned unchanged.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd(4096, '\0');
  if (!::getcwd(cwd.data(), cwd.size())) return path;
  // getcwd ends its text with a NUL inside the 4096-byte buffer; the padding after it must go
  // before the join.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  std::string_view rel = path;
  while (rel.substr(0, 2) == "./") rel.remove_prefix(2);
  return files::JoinPath(cwd, rel);
}

// The length test comes first because substr throws when `at` lies past the end; a short head just
// does not match.
bool StartsWith(std::string_view head, std::string_view magic, size_t at = 0) {
  return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
}

}  // namespace

GioFinderIcons::GioFinderIcons(std::string gio) : gio_(std::move(gio)) {}

std::string GioFinderIcons::FileURI(const std::string& path) {
  std::string uri = "file://";
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    uri += '/';
    uri += net::EscapePathSegment(std::string_view(path).substr(start, slash - start));
    start = slash + 1;
  }
  return uri;
}

bool GioFinderIcons::LoadImage(const std::string& image) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The furthest test, "WEBP" at offset 8, needs 12 bytes.
  std::array<char, 16> buf{};
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0) return false;
  std::string_view head(buf.data(), static_cast<size_t>(n));
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded NULs, which a plain C string would be cut at.
  return StartsWith(head, "\x89PNG\r\n\x1a\n"sv) || StartsWith(head, "\xff\xd8\xff"sv) || StartsWith(head, "GIF8"sv) ||
         StartsWith(head, "II*\0"sv) || StartsWith(head, "MM\0*"sv) || StartsWith(head, "BM"sv) ||
         (StartsWith(head, "RIFF"sv) && StartsWith(head, "WEBP"sv, 8)) || StartsWith(head, "\0\0\1\0"sv) ||
         StartsWith(head, "icns"sv);
}

bool GioFinderIcons::SetIcon(const std::string& target, const std::string& image) {
  auto gio = process::LookPath(gio_.empty() ? "gio" : gio_);
  if (!gio) return false;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Error err = process::Run(ctx, {*gio, "set", Absolute(target), "metadata::custom-icon", FileURI(Absolute(image))});
  cancel();
  return !err;
}

}  // namespace velmora::provider::platform
