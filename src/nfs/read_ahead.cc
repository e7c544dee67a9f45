/*
 * Holds at most one range of a file read in advance and passes it between the connection's READs
 * and a thread started on demand. Next plans a range, Loop wakes and has Fill read it with mu_
 * released, and Take hands the bytes over or drops them. mu_ guards the range and its state; job_
 * tells Fill, and a Take that waits, whether the range they began with is still wanted.
 */
#include "nfs/read_ahead.h"

#include <algorithm>

#include "nfs/server.h"

namespace velmora::nfs {

ReadAhead::ReadAhead(Duration idle) : ReadAhead(idle, WithCancel(Context::Background())) {}

ReadAhead::ReadAhead(Duration idle, std::pair<Context, CancelFunc> ctx)
    : idle_(idle), ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

ReadAhead::~ReadAhead() { Stop(); }

void ReadAhead::Drop() {
  // During a read, state_ and file_ are left for Fill to settle; the raised job_ makes it discard
  // its bytes.
  if (state_ != State::kReading) {
    state_ = State::kEmpty;
    file_.reset();
  }
  data_.reset();
  ++job_;
}

bool ReadAhead::Take(const std::shared_ptr<KeptFile>& file, int64_t off, uint32_t count, Taken& out) {
  std::unique_lock lock(mu_);
  if (state_ == State::kEmpty) return false;
  if (state_ == State::kReading && file_.lock() == file && off_ == off && count <= count_) {
    uint64_t job = job_;
    done_cv_.wait(lock, [&] { return state_ != State::kReading || job_ != job; });
  }
  auto version = state_ == State::kReady ? file->Handle().Version() : std::nullopt;
  // A longer READ is still a hit when the range reached the end: with 10 bytes held and eof_ set,
  // a READ of 64 KiB gets those 10 and eof, while one of 4 gets 4 bytes and no eof.
  bool hit = version && *version == version_ && file_.lock() == file && off_ == off && (count <= count_ || eof_);
  if (!hit) {
    Drop();
    return false;
  }
  out.data = std::move(data_);
  out.n = std::min<size_t>(count, n_);
  out.eof = eof_ && count >= n_;
  file_.reset();
  state_ = State::kEmpty;
  return true;
}

void ReadAhead::Next(const std::shared_ptr<KeptFile>& file, int64_t off, size_t n, uint32_t count, int64_t size) {
  std::lock_guard lock(mu_);
  bool sequential = last_end_ == off && last_.lock() == file;
  last_ = file;
  last_end_ = off + static_cast<int64_t>(n);
  if (!sequential || ctx_.Done() || count < kMinReadAhead || last_end_ >= size || state_ == State::kReading) return;
  if (!file->Handle().Version()) return;  // its bytes may change unseen
  Drop();
  state_ = State::kPlanned;
  file_ = file;
  off_ = last_end_;
  count_ = std::min(count, kMaxTransfer);
  if (!running_) {
    // Joining with mu_ held cannot deadlock: Loop clears running_ as its last act under the lock
    // and does not take it again.
    if (thread_.joinable()) thread_.join();  // ended idle, holding nothing
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
  }
  work_cv_.notify_one();
}

void ReadAhead::Loop() {
  std::unique_lock lock(mu_);
  // The wait gives false after idle_ without a plan, which ends the thread.
  while (work_cv_.wait_for(lock, idle_, [&] { return state_ == State::kPlanned || ctx_.Done(); }) &&
         !ctx_.Done())
    Fill(lock);
  running_ = false;
}

void ReadAhead::Fill(std::unique_lock<std::mutex>& lock) {
  // The file is held while it is read: a file closed meanwhile (removed,
  // renamed over) is not read.
  std::shared_ptr<KeptFile> file = file_.lock();
  if (!file) {
    Drop();
    return;
  }
  state_ = State::kReading;
  uint64_t job = job_;
  int64_t off = off_;
  uint32_t count = count_;
  lock.unlock();

  rpc::Bytes data = rpc::NewBytes(kMaxTransfer);
  auto before = file->Handle().Version();
  IoResult res = file->Handle().ReadAt({data.get(), count}, off);
  auto after = file->Handle().Version();
  bool eof = Is(res.err, ErrEOF);
  // Bytes read while the file changed may mix two versions: not kept.
  bool good = before && before == after && (!res.err || eof);

  lock.lock();
  state_ = State::kEmpty;
  if (job == job_ && good && !ctx_.Done()) {
    state_ = State::kReady;
    version_ = *before;
    data_ = std::move(data);
    n_ = res.n;
    eof_ = eof;
  } else {
    file_.reset();
  }
  // Wakes a waiting Take after a failed or discarded read too, or it would wait on.
  done_cv_.notify_all();
  // The file's last holder may close it: not under the lock.
  lock.unlock();
  file.reset();
  lock.lock();
}

void ReadAhead::Stop() {
  {
    std::lock_guard lock(mu_);
    cancel_();
    Drop();
    work_cv_.notify_all();
  }
  // Joined without mu_, which Fill must take again to finish.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  Drop();
}

}  // namespace velmora::nfs
