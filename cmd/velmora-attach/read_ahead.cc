#include "read_ahead.h"

#include <algorithm>

namespace velmora::attach {

namespace {

// How often a reader waiting for READs under way looks whether it gave up.
constexpr auto kGiveUpPoll = std::chrono::milliseconds(20);

}  // namespace

ReadAhead::ReadAhead(Fetch fetch, uint64_t size, std::shared_ptr<std::atomic<int>> running, int max_running)
    : fetch_(std::move(fetch)), running_(std::move(running)), max_running_(max_running), size_(size) {}

ReadAhead::~ReadAhead() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
    finished_.clear();
  }
  for (auto& t : ts) t.join();
}

std::shared_ptr<ReadAhead::Chunk> ReadAhead::Find(uint64_t off) {
  for (const auto& c : chunks_)
    if (c->off == off) return c;
  return nullptr;
}

std::shared_ptr<ReadAhead::Chunk> ReadAhead::Start(uint64_t off, bool ahead) {
  auto c = std::make_shared<Chunk>();
  c->off = off;
  c->want = static_cast<size_t>(std::min<uint64_t>(kChunk, size_ - off));
  c->data.reset(new char[c->want]);
  chunks_.push_back(c);
  if (!ahead) return c;  // the reader that needs it reads it itself
  running_->fetch_add(1);
  auto finished = std::make_shared<bool>(false);
  finished_.push_back(finished);
  threads_.emplace_back([this, c, finished] {
    auto r = fetch_(c->off, {c->data.get(), c->want}, {});
    std::lock_guard lk(mu_);
    Arrived(*c, r);
    *finished = true;
    running_->fetch_sub(1);
  });
  return c;
}

void ReadAhead::Arrived(Chunk& c, const Result<size_t>& r) {
  if (r) {
    c.len = *r;
    if (*r < c.want) size_ = std::min(size_, c.off + *r);  // the file ends sooner than it did at the open
  } else {
    c.err = r.error();
  }
  c.ready = true;
  cv_.notify_all();
}

void ReadAhead::Trim() {
  // READs that ended: their threads are leaving and are joined at once.
  for (size_t i = 0; i < threads_.size();) {
    if (*finished_[i]) {
      threads_[i].join();
      threads_.erase(threads_.begin() + static_cast<ptrdiff_t>(i));
      finished_.erase(finished_.begin() + static_cast<ptrdiff_t>(i));
    } else {
      i++;
    }
  }
  // Chunks well behind the reader are done with; past the bound, those furthest behind go.
  std::erase_if(chunks_, [this](const std::shared_ptr<Chunk>& c) { return c->off + 2 * kChunk < end_; });
  while (chunks_.size() > kMaxKept) {
    chunks_.erase(std::min_element(chunks_.begin(), chunks_.end(),
                                   [](const auto& a, const auto& b) { return a->off < b->off; }));
  }
}

void ReadAhead::Invalidate() {
  std::lock_guard lk(mu_);
  chunks_.clear();
  // Its size is no longer known: the rest of this open reads from the server.
  size_ = 0;
}

bool ReadAhead::Read(uint64_t off, size_t size, const Answer& answer, const GaveUp& gave_up) {
  std::vector<std::shared_ptr<Chunk>> need;
  {
    std::unique_lock lk(mu_);
    if (size == 0 || off >= size_) return false;
    const uint64_t first = off - off % kChunk;
    const uint64_t last_byte = std::min<uint64_t>(off + size, size_) - 1;
    const uint64_t last = last_byte - last_byte % kChunk;
    // In the window: a kept chunk, the start of the file, or a little behind
    // or ahead of the furthest read (the kernel's reads cross and run ahead).
    const bool in_window = Find(first) != nullptr || (!started_ && off == 0) ||
                           (started_ && off + kChunk >= end_ && off <= end_ + kMaxAhead * kChunk);
    if (!in_window) {
      // Anywhere else is a seek: the window starts over there, once the reader goes on.
      chunks_.clear();
      window_ = 1;
      started_ = true;
      end_ = off + size;
      Trim();
      return false;
    }
    std::vector<std::shared_ptr<Chunk>> mine;
    for (uint64_t at = first; at <= last; at += kChunk) {
      auto c = Find(at);
      if (!c) mine.push_back(c = Start(at, false));
      if (!c->entered) {
        c->entered = true;
        if (at == last) {
          // A new chunk entered in order: the window doubles.
          const int ahead = window_;
          window_ = std::min(window_ * 2, kMaxAhead);
          for (int i = 1; i <= ahead; i++) {
            const uint64_t next = last + static_cast<uint64_t>(i) * kChunk;
            if (next >= size_ || running_->load() >= max_running_) break;
            if (!Find(next)) Start(next, true);
          }
        }
      }
      need.push_back(c);
    }
    started_ = true;
    end_ = std::max(end_, off + size);
    for (const auto& c : mine) {
      lk.unlock();
      auto r = fetch_(c->off, {c->data.get(), c->want}, gave_up);
      lk.lock();
      Arrived(*c, r);
    }
    auto all_ready = [&] { return std::all_of(need.begin(), need.end(), [](const auto& c) { return c->ready; }); };
    bool quit = false;
    while (!all_ready()) {
      if (gave_up && gave_up()) {
        quit = true;
        break;
      }
      cv_.wait_for(lk, kGiveUpPoll);
    }
    for (const auto& c : need) {
      if (c->ready && c->err) {
        // A failed READ is not kept; the caller asks the server itself.
        std::erase(chunks_, c);
        quit = true;
      }
    }
    Trim();
    if (quit) return false;
  }
  std::vector<std::span<const char>> pieces;
  const uint64_t end = off + size;
  for (const auto& c : need) {
    const uint64_t from = std::max(off, c->off), to = std::min(end, c->off + c->len);
    if (from >= to) break;
    pieces.emplace_back(c->data.get() + (from - c->off), to - from);
    if (c->len < kChunk && to < end) break;  // the file ends in this chunk
  }
  answer(pieces);
  return true;
}

}  // namespace velmora::attach
