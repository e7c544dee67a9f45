#include "graphfs/file.h"

#include <algorithm>
#include <cstring>

namespace velmora::graphfs {

namespace {
constexpr auto kFillTimeout = std::chrono::seconds(60);

bool Ready(const std::shared_future<Result<std::string>>& d) {
  return d.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Graph asks the client to slow down.
bool Throttled(const Error& err) {
  const graph::Error* ge = graph::AsError(err);
  return ge && (ge->status == 429 || ge->status == 503);
}
}  // namespace

ItemFile::~ItemFile() {
  std::vector<Chunk> all;
  {
    std::lock_guard lk(mu_);
    all.swap(chunks_);
    for (auto& c : retired_) all.push_back(std::move(c));
    retired_.clear();
  }
  for (auto& c : all) c.cancel();
  for (auto& c : all) c.data.wait();
}

Result<vfs::Info> ItemFile::Stat() {
  std::lock_guard lk(mu_);
  return InfoOf(item_);
}

int ItemFile::Window() {
  std::lock_guard lk(mu_);
  return window_;
}

vfs::IoResult ItemFile::ReadAt(std::span<char> p, int64_t off) {
  if (off < 0) return {0, ErrInvalid};
  {
    std::lock_guard lk(mu_);
    if (off >= item_.size) return {0, ErrEOF};
  }
  size_t copied = 0;
  bool retried = false;
  while (copied < p.size()) {
    const int64_t k = off + static_cast<int64_t>(copied);
    const int64_t start = k - k % kChunkSize;
    Use use;
    {
      std::lock_guard lk(mu_);
      if (k >= item_.size) break;
      use = ChunkAt(start);
    }
    const Result<std::string>& got = use.data.get();
    if (!got) {
      std::lock_guard lk(mu_);
      Forget(use.seq);
      // A chunk fetched ahead that failed costs this read its own request, as without the window.
      if (use.ahead && !retried) {
        retried = true;
        continue;
      }
      return {copied, got.error()};
    }
    const int64_t at = k - start;
    if (at >= static_cast<int64_t>(got->size())) break;  // a short chunk: the data ends here
    size_t n = std::min(p.size() - copied, got->size() - static_cast<size_t>(at));
    std::memcpy(p.data() + copied, got->data() + at, n);
    copied += n;
  }
  if (copied < p.size()) return {copied, ErrEOF};
  return {copied, {}};
}

ItemFile::Chunk* ItemFile::Find(int64_t start) {
  auto it = std::find_if(chunks_.begin(), chunks_.end(), [start](const Chunk& c) { return c.off == start; });
  return it == chunks_.end() ? nullptr : &*it;
}

bool ItemFile::OnStream(int64_t start) {
  if (start == 0 && seq_ == 0) return true;  // the first read, at the start
  const Chunk* prev = Find(start - kChunkSize);
  if (prev && (prev->read || prev->stream)) return true;
  // A reader whose reads found chunks fetched ahead is front to back: reads
  // around its front, asked for together and arriving in any order, follow on.
  return streaming_ && start >= front_ - kOutOfOrder * kChunkSize &&
         start <= front_ + (kMaxAhead + kOutOfOrder) * kChunkSize;
}

ItemFile::Use ItemFile::ChunkAt(int64_t start) {
  Chunk* c = Find(start);
  if (c && c->read) return {c->data, c->seq, false};
  // A chunk kept unread was fetched ahead: the reader is on the window.
  const bool ahead = c != nullptr;
  const bool sequential = ahead || OnStream(start);
  if (ahead && c->ahead && !c->read) streaming_ = true;
  if (!sequential) {
    // A seek: what was fetched ahead and not read is no longer wanted.
    window_ = 1;
    streaming_ = false;
    front_ = start;
    for (size_t i = 0; i < chunks_.size();) {
      chunks_[i].stream = false;
      if (!chunks_[i].read) {
        Retire(std::move(chunks_[i]));
        chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        i++;
      }
    }
  }
  if (!c) {
    Add(start, false);
    c = &chunks_.back();
  }
  c->read = true;
  Use use{c->data, c->seq, ahead};
  if (sequential) {
    c->stream = true;
    front_ = std::max(front_, start);
    const int n = window_;
    window_ = std::min(window_ * 2, kMaxAhead);
    // Chunks not read yet wait for reads out of order, and downloads under
    // way cannot go: no more ahead than room is left for beside them.
    auto held = std::count_if(chunks_.begin(), chunks_.end(), [](const Chunk& k) { return !k.read || !Ready(k.data); });
    // Ahead of the furthest read: a read behind it, out of order, has the
    // chunks after it kept, read already or asked for by reads to come.
    for (int i = 1; i <= n; i++) {
      const int64_t s = front_ + i * kChunkSize;
      if (s >= item_.size || static_cast<size_t>(held) >= kMaxKept) break;
      if (!Find(s)) {
        Add(s, true);
        held++;
      }
    }
  }
  Trim(start);
  return use;
}

void ItemFile::Add(int64_t start, bool ahead) {
  const int64_t len = std::min<int64_t>(kChunkSize, item_.size - start);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFillTimeout);
  Data data = std::async(std::launch::async, [this, ctx = ctx, start, len] { return Fetch(ctx, start, len); }).share();
  chunks_.push_back(Chunk{start, std::move(data), cancel, ++seq_, false, ahead, ahead});
}

void ItemFile::Retire(Chunk&& c) {
  c.cancel();
  retired_.push_back(std::move(c));
}

void ItemFile::Trim(int64_t keep) {
  // Downloads set aside that have ended go now; waiting for the others would block.
  std::erase_if(retired_, [](const Chunk& c) { return Ready(c.data); });
  while (chunks_.size() > kMaxKept) {
    // First the chunk read longest ago; then a chunk fetched ahead past the
    // read, the furthest first; last what the reads went past unread, which
    // with reads out of order is usually read soon.
    auto victim = chunks_.end();
    auto pick = [&](auto better) {
      for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
        if (better(*it, victim == chunks_.end() ? nullptr : &*victim)) victim = it;
      }
      return victim != chunks_.end();
    };
    (void)(pick([&](const Chunk& c, const Chunk* v) {
             return c.read && c.off != keep && Ready(c.data) && (!v || c.seq < v->seq);
           }) ||
           pick([&](const Chunk& c, const Chunk* v) { return !c.read && c.off > keep && (!v || c.off > v->off); }) ||
           pick([&](const Chunk& c, const Chunk* v) { return !c.read && c.off < keep && (!v || c.off < v->off); }));
    if (victim == chunks_.end()) break;  // only downloads that reads wait for: they go once used
    if (!victim->read) Retire(std::move(*victim));
    chunks_.erase(victim);
  }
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
    if (Throttled(data.error())) {
      std::lock_guard lk(mu_);
      window_ = 1;
    }
    if (!Is(data.error(), graph::ErrLinkExpired)) return MapError(data.error());
    std::lock_guard lk(mu_);
    if (item_.download_url == url) item_.download_url.clear();
  }
  return vfs::ErrOffline;
}

}  // namespace velmora::graphfs
