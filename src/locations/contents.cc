/*
 * Serves reads of a file that may still be growing, through one descriptor that stays valid when
 * the file is renamed. Contents being followed end up either whole or failed, never both, and the
 * first outcome stands. That state is guarded by mu_, and each change to it wakes the waiting
 * readers, who then ask ReadableLocked again.
 */
#include "locations/contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace velmora::locations {

namespace {

Result<int> OpenRead(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return files::PathError("open", path, errno);
  if (::fstat(fd, st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return files::PathError("stat", path, err);
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<Contents>> Contents::Adopt(const std::string& path, std::string version) {
  std::shared_ptr<Contents> c(new Contents());
  struct stat st {};
  auto fd = OpenRead(path, &st);
  if (!fd) return fd.error();
  c->fd_ = *fd;
  c->path_ = path;
  c->version_ = std::move(version);
  c->size_ = st.st_size;
  c->whole_ = true;
  return c;
}

Result<std::shared_ptr<Contents>> Contents::Follow(const std::string& path, int64_t bytes,
                                                   Clock::time_point deadline) {
  std::shared_ptr<Contents> c(new Contents());
  struct stat st {};
  auto fd = OpenRead(path, &st);
  if (!fd) return fd.error();
  // path_ stays empty and whole_ false, so until Complete succeeds the destructor leaves the file
  // alone.
  c->fd_ = *fd;
  c->size_ = bytes;
  c->deadline_ = deadline;
  return c;
}

Contents::~Contents() {
  if (fd_ >= 0) ::close(fd_);
  if (whole_ && !path_.empty()) ::unlink(path_.c_str());
}

bool Contents::Whole() const {
  std::lock_guard lk(mu_);
  return whole_;
}

bool Contents::Failed() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(failed_);
}

int64_t Contents::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

std::string Contents::Version() const {
  std::lock_guard lk(mu_);
  return version_;
}

std::string Contents::Path() const {
  std::lock_guard lk(mu_);
  return path_;
}

void Contents::Grew(int64_t bytes) {
  std::lock_guard lk(mu_);
  // Late or repeated reports are ignored, so the size never shrinks and a settled outcome is not
  // disturbed.
  if (whole_ || failed_ || bytes <= size_) return;
  size_ = bytes;
  cv_.notify_all();
}

Error Contents::Complete(const std::string& path, std::string version) {
  // Device and inode together identify the file, so a rename passes but a copy does not. The
  // system calls run before the lock, so readers are not held up by them.
  struct stat mine {}, theirs {};
  Error err;
  if (::fstat(fd_, &mine) != 0) err = files::PathError("stat", path, errno);
  else if (::stat(path.c_str(), &theirs) != 0) err = files::PathError("stat", path, errno);
  else if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
    err = Error::FromErrno(EIO, "the fetch handed over another file than the one it wrote");
  std::lock_guard lk(mu_);
  if (failed_) return failed_;
  if (whole_) return {};
  if (err) {
    failed_ = err;
  } else {
    path_ = path;
    version_ = std::move(version);
    size_ = theirs.st_size;
    whole_ = true;
  }
  cv_.notify_all();
  return err;
}

void Contents::Fail(const Error& err) {
  std::lock_guard lk(mu_);
  if (whole_ || failed_) return;
  // failed_ counts as a failure only when it holds an error, so an empty one is replaced.
  failed_ = err ? err : Error::FromErrno(EIO, "the fetch failed");
  cv_.notify_all();
}

std::optional<Result<int64_t>> Contents::ReadableLocked(int64_t off, int64_t len) {
  if (off < 0 || len < 0) return Result<int64_t>(Error::FromErrno(EINVAL, "a read before the start"));
  // Comes before the failure and deadline checks, so bytes already written stay readable after
  // either. With 10 bytes whole, a read of 100 at 8 gives 2 and one at 12 gives 0.
  if (whole_ || off + len <= size_) return std::max<int64_t>(0, std::min(len, size_ - off));
  if (failed_) return Result<int64_t>(failed_);
  if (Clock::now() >= deadline_) {
    failed_ = Error::FromErrno(ETIMEDOUT, "fetch: no answer in time");
    cv_.notify_all();
    return Result<int64_t>(failed_);
  }
  return std::nullopt;
}

std::optional<Result<int64_t>> Contents::ReadableNow(int64_t off, int64_t len) {
  std::lock_guard lk(mu_);
  return ReadableLocked(off, len);
}

Result<int64_t> Contents::Readable(const Context& ctx, int64_t off, int64_t len) {
  // Registered before mu_ is taken, because the callback locks it too. That lock keeps a wake-up
  // from slipping between the Done check and the wait.
  Context::Callback wake = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (auto r = ReadableLocked(off, len)) return std::move(*r);
    if (ctx.Done()) {
      if (Is(ctx.Err(), ErrDeadlineExceeded)) return Error::FromErrno(ETIMEDOUT, "read: no answer in time");
      return Error::FromErrno(EINTR, "read: interrupted");
    }
    if (deadline_ == Clock::time_point::max()) cv_.wait(lk);
    else cv_.wait_until(lk, deadline_);
  }
}

}  // namespace velmora::locations
