// The host's log file (VelmoraProvider.log). It is the user's alone (0600,
// also when an earlier version made it readable by others), and it is kept
// small: once it passes its cap it becomes "<name>.1" (replacing the older
// one) and a new file starts, so the two hold at most twice the cap.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"

namespace velmora::providerhost {

inline constexpr size_t kLogFileCap = 4 << 20;

class LogFile : public log::Writer {
 public:
  // Opens (or creates) `path` for appending. Error: open PATH: CAUSE.
  static Result<std::shared_ptr<LogFile>> Open(const std::string& path, size_t cap = kLogFileCap);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends the line; a failed write is dropped (logging never fails).
  void Write(std::string_view line) override;

 private:
  LogFile(std::string path, size_t cap) : path_(std::move(path)), cap_(cap) {}
  bool Reopen();  // opens path_ for appending and learns its size

  std::string path_;
  size_t cap_;
  std::mutex mu_;
  int fd_ = -1;
  size_t size_ = 0;
};

}  // namespace velmora::providerhost
