// The per-command log file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/files.h"
#include "commands.h"
#include "config/config.h"

namespace velmora::cli {

namespace {

// A file that its owner closes while loggers may still hold it: writes after
// the close are dropped instead of reaching a reused descriptor.
class ClosableWriter : public log::Writer {
 public:
  explicit ClosableWriter(int fd) : file_(std::make_unique<log::FdWriter>(fd, /*owned=*/true)) {}
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    if (file_) file_->Write(line);
  }
  void Close() {
    std::lock_guard lk(mu_);
    file_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<log::FdWriter> file_;
};

}  // namespace

std::pair<log::Logger, std::function<void()>> FileLogger(const std::string& name, log::Level level) {
  // FdWriter reports nothing back, so a closed or broken standard error never fails a record.
  auto quiet_stderr = std::make_shared<log::FdWriter>(STDERR_FILENO);
  auto stderr_only = [&] { return std::make_pair(log::Logger(quiet_stderr, level), std::function<void()>([] {})); };

  auto dir = config::LogDir();
  if (!dir) return stderr_only();
  std::string path = files::JoinPath(*dir, name);
  // Records name files and accounts: the file is its owner's alone, also
  // when an earlier version made it readable by others.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return stderr_only();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);

  auto file = std::make_shared<ClosableWriter>(fd);
  std::vector<std::shared_ptr<log::Writer>> both = {file, quiet_stderr};
  return {log::Logger(std::make_shared<log::TeeWriter>(std::move(both)), level), [file] { file->Close(); }};
}

}  // namespace velmora::cli
