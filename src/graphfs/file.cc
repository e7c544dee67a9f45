#include "graphfs/file.h"

#include <algorithm>
#include <cstring>

namespace velmora::graphfs {

namespace {
constexpr auto kFillTimeout = std::chrono::seconds(60);
}  // namespace

ItemFile::~ItemFile() {
  std::vector<Chunk> all;
  {
    std::lock_guard lk(mu_);
    all.swap(chunks_);
  }
  for (auto& c : all) c.cancel();
  for (auto& c : all) c.data.wait();
}

Result<vfs::Info> ItemFile::Stat() {
  std::lock_guard lk(mu_);
  return InfoOf(item_);
}

vfs::IoResult ItemFile::ReadAt(std::span<char> p, int64_t off) {
  if (off < 0) return {0, ErrInvalid};
  {
    std::lock_guard lk(mu_);
    if (off >= item_.size) return {0, ErrEOF};
  }
  size_t copied = 0;
  while (copied < p.size()) {
    const int64_t k = off + static_cast<int64_t>(copied);
    const int64_t start = k - k % kChunkSize;
    Data data;
    uint64_t seq;
    {
      std::lock_guard lk(mu_);
      if (k >= item_.size) break;
      Chunk& c = ChunkAt(start);
      data = c.data;
      seq = c.seq;
    }
    const Result<std::string>& got = data.get();
    if (!got) {
      std::lock_guard lk(mu_);
      Forget(seq);
      return {copied, got.error()};
    }
    const int64_t at = k - start;
    if (at >= static_cast<int64_t>(got->size())) break;  // a short Chunk: the data ends here
    size_t n = std::min(p.size() - copied, got->size() - static_cast<size_t>(at));
    std::memcpy(p.data() + copied, got->data() + at, n);
    copied += n;
  }
  if (copied < p.size()) return {copied, ErrEOF};
  return {copied, {}};
}

ItemFile::Chunk& ItemFile::ChunkAt(int64_t start) {
  auto it = std::find_if(chunks_.begin(), chunks_.end(), [start](const Chunk& c) { return c.off == start; });
  size_t i = static_cast<size_t>(it != chunks_.end() ? it - chunks_.begin() : &Add(start) - chunks_.data());
  if (!chunks_[i].read) {
    chunks_[i].read = true;
    auto kept = [this](int64_t s) {
      return std::any_of(chunks_.begin(), chunks_.end(), [s](const Chunk& c) { return c.off == s; });
    };
    const int64_t next = start + kChunkSize;
    if ((start == 0 || kept(start - kChunkSize)) && next < item_.size && !kept(next)) {
      Add(next, start);  // may move the chunks, never evicting ours
      i = static_cast<size_t>(std::find_if(chunks_.begin(), chunks_.end(), [start](const Chunk& c) {
                                return c.off == start;
                              }) - chunks_.begin());
    }
  }
  return chunks_[i];
}

ItemFile::Chunk& ItemFile::Add(int64_t start, int64_t keep) {
  if (chunks_.size() >= kChunks) {
    // The ready chunk furthest back goes: reads that come late are for recent chunks.
    auto victim = chunks_.end();
    for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
      bool ready = it->data.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      if (ready && it->off != keep && (victim == chunks_.end() || it->off < victim->off)) victim = it;
    }
    if (victim != chunks_.end()) chunks_.erase(victim);
  }
  const int64_t len = std::min<int64_t>(kChunkSize, item_.size - start);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFillTimeout);
  Data data = std::async(std::launch::async, [this, ctx = ctx, start, len] { return Fetch(ctx, start, len); }).share();
  chunks_.push_back(Chunk{start, std::move(data), cancel, ++seq_});
  return chunks_.back();
}

void ItemFile::Forget(uint64_t seq) {
  std::erase_if(chunks_, [seq](const Chunk& c) { return c.seq == seq; });
}

Result<std::string> ItemFile::Fetch(const Context& ctx, int64_t start, int64_t len) {
  for (int attempt = 0; attempt < 2; attempt++) {
    std::string url;
    {
      std::lock_guard lk(mu_);
      url = item_.download_url;
    }
    if (url.empty()) {
      auto c = fs_->ClientFor(ctx);
      if (!c) return c.error();
      auto fresh = c->GetItemByID(ctx, fs_->drive_id_, item_.id);
      if (!fresh) return MapError(fresh.error());
      std::lock_guard lk(mu_);
      url = item_.download_url = fresh->download_url;
      item_.size = fresh->size;
    }
    auto data = graph::ReadRange(ctx, url, start, len);
    if (data) return data;
    if (!Is(data.error(), graph::ErrLinkExpired)) return MapError(data.error());
    std::lock_guard lk(mu_);
    if (item_.download_url == url) item_.download_url.clear();
  }
  return vfs::ErrOffline;
}

}  // namespace velmora::graphfs
