#include "graphfs/file.h"

#include <algorithm>
#include <cstring>

namespace velmora::graphfs {

namespace {
constexpr auto kFillTimeout = std::chrono::seconds(60);
}  // namespace

file::~file() { dropAhead(); }

void file::dropAhead() {
  if (!ahead_) return;
  ahead_->cancel();
  ahead_->data.wait();
  ahead_.reset();
}

Result<vfs::Info> file::Stat() {
  std::lock_guard lk(mu_);
  return InfoOf(item_);
}

vfs::IoResult file::ReadAt(std::span<char> p, int64_t off) {
  std::lock_guard lk(mu_);
  if (off < 0) return {0, ErrInvalid};
  if (off >= item_.size) return {0, ErrEOF};
  size_t copied = 0;
  while (copied < p.size()) {
    int64_t k = off + static_cast<int64_t>(copied);
    if (k >= item_.size) break;
    const int64_t buf_end = buf_off_ + static_cast<int64_t>(buf_.size());
    if (buf_.empty() || k < buf_off_ || k >= buf_end) {
      if (Error e = fill(k)) return {copied, e};
    }
    const int64_t at = k - buf_off_;
    if (at >= static_cast<int64_t>(buf_.size())) break;  // a short chunk: the data ends here
    size_t n = std::min(p.size() - copied, buf_.size() - static_cast<size_t>(at));
    std::memcpy(p.data() + copied, buf_.data() + at, n);
    copied += n;
  }
  if (copied < p.size()) return {copied, ErrEOF};
  return {copied, {}};
}

Error file::fill(int64_t k) {
  const int64_t start = k - k % chunkSize;
  const int64_t len = std::min<int64_t>(chunkSize, item_.size - start);
  // Front to back: this chunk follows the one held, or opens the file.
  const bool sequential = buf_.empty() ? start == 0 : start == buf_off_ + chunkSize;

  std::optional<Result<std::string>> got;
  if (ahead_ && ahead_->off == start) {
    got = ahead_->data.get();
    ahead_.reset();
    if (!*got) got.reset();  // the fetch below tries again, renewing the address if need be
  } else {
    dropAhead();  // a jump elsewhere: that chunk is not wanted
  }
  if (!got) got = fetch(start, len);
  if (!*got) return got->error();
  buf_ = std::move(**got);
  buf_off_ = start;
  if (sequential && start + len < item_.size) startAhead(start + chunkSize);
  return {};
}

Result<std::string> file::fetch(int64_t start, int64_t len) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFillTimeout);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (item_.download_url.empty()) {
      auto c = fs_->client(ctx);
      if (!c) return c.error();
      auto fresh = c->GetItemByID(ctx, fs_->drive_id_, item_.id);
      if (!fresh) return mapErr(fresh.error());
      item_.download_url = fresh->download_url;
      item_.size = fresh->size;
    }
    auto data = graph::ReadRange(ctx, item_.download_url, start, len);
    if (data) return data;
    if (!Is(data.error(), graph::ErrLinkExpired)) return mapErr(data.error());
    item_.download_url.clear();
  }
  return vfs::ErrOffline;
}

void file::startAhead(int64_t start) {
  if (item_.download_url.empty()) return;
  const int64_t len = std::min<int64_t>(chunkSize, item_.size - start);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFillTimeout);
  ahead_.emplace(ahead{start,
                       std::async(std::launch::async,
                                  [ctx = ctx, url = item_.download_url, start, len] {
                                    return graph::ReadRange(ctx, url, start, len);
                                  }),
                       cancel});
}

}  // namespace velmora::graphfs
