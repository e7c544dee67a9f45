#include "update/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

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

Result<std::string> Download(const Context& ctx, const Release& release, const std::string& folder,
                             const Progress& progress) {
  if (Error e = files::MkdirAll(folder, 0755)) return e;
  std::string name = DownloadName(release.asset.url);
  if (name.empty() || name == "." || name == ".." || name == "/")
    return Error::New("the download has no file name");
  std::string path = files::JoinPath(folder, name);

  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error::New("sha256: cannot start");

  int fd = -1;
  Error write_err;
  std::string chunk;
  chunk.reserve(kChunk);
  int64_t done = 0;
  auto open_file = [&]() -> Error {
    if (fd >= 0) return {};
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return files::PathError("open", path, errno);
    return {};
  };
  auto flush = [&]() -> Error {
    if (chunk.empty()) return {};
    if (Error e = files::WriteAll(fd, chunk, path)) return e;
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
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
    if (head.status != 200) return true;
    if ((write_err = open_file())) return false;
    while (!piece.empty()) {
      size_t take = std::min(piece.size(), kChunk - chunk.size());
      chunk.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (chunk.size() == kChunk && (write_err = flush())) return false;
    }
    return true;
  };
  auto resp = kClient.Do(ctx, req);
  auto close_file = [&]() -> Error {
    if (fd < 0) return {};
    int rc = ::close(std::exchange(fd, -1));
    return rc == 0 ? Error() : files::PathError("close", path, errno);
  };
  if (write_err) {
    (void)close_file();
    return write_err;
  }
  if (!resp) {
    (void)close_file();
    return resp.error();
  }
  if (resp->status != 200) {
    (void)close_file();
    return Errorf("download: {}", resp->status_text);
  }
  Error e = open_file();
  if (!e) e = flush();
  if (e) {
    (void)close_file();
    return e;
  }
  if (Error c = close_file()) return c;

  if (release.asset.size >= 1 && done != release.asset.size)
    return Errorf("download is {} bytes, expected {}", done, release.asset.size);

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; i++) hex += fmt::format("{:02x}", sum[i]);
  if (ToLower(release.asset.sha256) != hex) {
    ::unlink(path.c_str());
    return Error::New("the download's checksum does not match latest.json; not installing it");
  }
  return path;
}

}  // namespace velmora::update
