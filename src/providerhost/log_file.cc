/*
 * Appends lines to a size-capped log that several processes may share. Write does its work under
 * the mutex: it checks that the descriptor still matches the file at the path, rotates if the line
 * would pass the cap, then appends. Reopen serves opening, recovery and rotation alike, and
 * replaces the old descriptor only once the new one is open.
 */
#include "providerhost/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace velmora::providerhost {

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path, size_t cap) {
  std::shared_ptr<LogFile> f(new LogFile(path, cap));
  if (!f->Reopen()) return files::PathError("open", path, errno);
  return f;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFile::Reopen() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st{};
  // Drops the group and other bits only: 0644 becomes 0600.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  return true;
}

void LogFile::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  // Other host processes write the same file: one that rotated (or removed)
  // it leaves this descriptor on the old file, so the name is opened again.
  struct stat open_st{}, named_st{};
  if (fd_ < 0 || ::fstat(fd_, &open_st) != 0 || ::lstat(path_.c_str(), &named_st) != 0 ||
      open_st.st_ino != named_st.st_ino || open_st.st_dev != named_st.st_dev) {
    if (!Reopen()) return;
  } else {
    size_ = static_cast<size_t>(open_st.st_size);
  }
  // With a cap of 100 and 84 bytes written, a line of 42 would make 126, so the file rotates
  // first. An empty file never rotates, so a line longer than the cap is still written whole.
  if (size_ > 0 && size_ + line.size() > cap_) {
    std::string old = path_ + ".1";
    if (::rename(path_.c_str(), old.c_str()) != 0 || !Reopen()) return;
  }
  (void)files::WriteAll(fd_, line, path_);
  size_ += line.size();
}

}  // namespace velmora::providerhost
