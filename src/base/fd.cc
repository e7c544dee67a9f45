/*
 * Forgets the descriptor before calling close(2), so a failed close is never repeated.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace velmora {

Error Fd::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? Error() : Error::FromErrno(errno);
}

}  // namespace velmora
