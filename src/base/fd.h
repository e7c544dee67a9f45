// An owned file descriptor, closed when it goes out of scope, so no path out of a function leaks one.
#pragma once

#include <utility>

#include "base/error.h"

namespace velmora {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      (void)Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { (void)Close(); }

  int get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the error of close(2) (a write-back failure shows here). Closing twice does nothing.
  Error Close();

 private:
  int fd_ = -1;
};

}  // namespace velmora
