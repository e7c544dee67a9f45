/*
 * Streams a release's archive into a new file in a private folder and gives its path back once
 * length and SHA-256 both match the feed. The body callback fills one buffer; flush writes, hashes
 * and counts each full buffer, and the shorter tail is flushed after the request ends. The flags
 * and the file descriptor are shared by the lambdas in Download, so that one cleanup path can tell
 * what there is to close and remove.
 */
#include "update/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "net/http.h"

namespace velmora::update {

namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string DownloadName(std::string_view url) {
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return ".";
  size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos || url.size() == 1 ? url : url.substr(slash + 1);
  return std::string(name);
}

Result<std::string> DownloadRoot() {
  auto cache = files::UserCacheDir();
  if (!cache) return cache.error();
  return files::JoinPath(*cache, "velmora/updates");
}

Error PrivateFolder(const std::string& path) {
  if (Error e = files::MkdirAll(path, 0700)) return e;
  auto refuse = [&](std::string why) { return Errorf("{} is not a private folder: {}", path, why); };
  // Opened without following a link, so the checks and the narrowing below
  // are about the very folder that is there.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    // A link at the last element fails with one of these two codes, depending on the system; a
    // plain file gives ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) return refuse("it is a link or not a folder");
    return files::PathError("open", path, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return files::PathError("stat", path, errno);
  if (st.st_uid != ::geteuid()) return refuse(fmt::format("it belongs to user {}", st.st_uid));
  // Mode 0755 has 055 left under the mask and is narrowed; 0700 has nothing left and is not
  // touched. The owner is checked first, so another user's folder is refused and not changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return files::PathError("chmod", path, errno);
  return {};
}

Result<std::string> Download(const Context& ctx, const Release& release, const std::string& folder,
                             const Progress& progress) {
  std::string name = DownloadName(release.asset.url);
  // Checked before anything touches the disk: "." and ".." would name a folder, not a file inside
  // this one.
  if (name.empty() || name == "." || name == ".." || name == "/")
    return Error::New("the download has no file name");
  if (Error e = CheckAsset(release.asset)) return e;
  if (Error e = PrivateFolder(folder)) return e;
  std::string path = files::JoinPath(folder, name);
  const int64_t limit = release.asset.size;

  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error::New("sha256: cannot start");

  int fd = -1;
  bool created = false;  // the file at `path` is ours to remove
  bool too_long = false;
  Error write_err;
  std::string chunk;
  chunk.reserve(kChunk);
  int64_t done = 0;
  auto open_file = [&]() -> Error {
    if (fd >= 0) return {};
    // A new file of our own: never one that was there, never through a link.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return files::PathError("open", path, errno);
    // Set after the exclusive open succeeds, so a file that was already there is never unlinked by
    // fail. It stays true after the close, when fd no longer tells.
    created = true;
    return {};
  };
  auto flush = [&]() -> Error {
    if (chunk.empty()) return {};
    if (Error e = files::WriteAll(fd, chunk, path)) return e;
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    // Counts written bytes; those still in the buffer are added separately where the room is
    // worked out.
    done += static_cast<int64_t>(chunk.size());
    chunk.clear();
    if (progress) progress(done, release.asset.size);
    return {};
  };

  static const net::HttpClient kClient;
  net::Request req;
  req.url = release.asset.url;
  req.headers = {{"User-Agent", "Velmora-update"}};
  req.on_body = [&](const net::Response& head, std::string_view piece) {
    // An error page is read past without making a file; its status is reported after the request.
    if (head.status != 200) return true;
    if ((write_err = open_file())) return false;
    {
      // Nothing past the feed's size is read or written.
      int64_t room = limit - done - static_cast<int64_t>(chunk.size());
      // With a limit of 10 and 8 bytes buffered, the room is 2: a piece of 5 is cut to 2 and
      // too_long ends the transfer below.
      if (static_cast<int64_t>(piece.size()) > room) {
        too_long = true;
        piece = piece.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      }
    }
    while (!piece.empty()) {
      // The buffer never grows past kChunk: with 262000 bytes held, a piece of 1000 gives 144 to
      // fill it and, after the flush, 856 to start the next.
      size_t take = std::min(piece.size(), kChunk - chunk.size());
      chunk.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (chunk.size() == kChunk && (write_err = flush())) return false;
    }
    return !too_long;
  };
  auto resp = kClient.Do(ctx, req);
  auto close_file = [&]() -> Error {
    if (fd < 0) return {};
    int rc = ::close(std::exchange(fd, -1));
    return rc == 0 ? Error() : files::PathError("close", path, errno);
  };
  // Every failure closes and removes the file it made.
  auto fail = [&](Error e) -> Error {
    (void)close_file();
    if (created) ::unlink(path.c_str());
    return e;
  };
  // Looked at before the response, so a local write failure is reported as itself, whatever the
  // stopped request returned.
  if (write_err) return fail(write_err);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(Errorf("download: {}", resp->status_text));
  if (too_long) return fail(Errorf("download is longer than the {} bytes expected", limit));
  // Does nothing when the callback already opened the file; otherwise it makes the file that flush
  // and the close below expect.
  Error e = open_file();
  if (!e) e = flush();
  if (e) return fail(e);
  // Closed before the file is accepted, because a delayed write error can surface here. The
  // descriptor is already -1 when fail runs, so it is not closed twice.
  if (Error c = close_file()) return fail(c);

  // Catches a body that ended early; one that ran long was refused above.
  if (done != limit) return fail(Errorf("download is {} bytes, expected {}", done, limit));

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; i++) hex += fmt::format("{:02x}", sum[i]);
  // The computed digits are lower case, so the feed's are lowered to match. An empty checksum
  // never equals the 64 digits and fails here.
  if (ToLower(release.asset.sha256) != hex)
    return fail(Error::New("the download's checksum does not match latest.json; not installing it"));
  return path;
}

}  // namespace velmora::update
