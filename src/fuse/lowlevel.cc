#include "fuse/lowlevel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace velmora::fuse {

Result<fuse_session*> NewSession(const std::string& program, const std::string& options,
                                 const fuse_lowlevel_ops& ops, void* userdata) {
  std::vector<std::string> argv = {program, "-o", options};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(cargv.size()), cargv.data());
  fuse_session* se = fuse_session_new(&fargs, &ops, sizeof(fuse_lowlevel_ops), userdata);
  fuse_opt_free_args(&fargs);
  if (!se) return Error::New("fuse: cannot start a session");
  return se;
}

Error Mount(fuse_session* se, const std::string& dir) {
  if (fuse_session_mount(se, dir.c_str()) != 0) return Errorf("fuse: cannot mount on {}", dir);
  return {};
}

bool Loop(fuse_session* se, unsigned max_threads) {
  fuse_loop_config* lc = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(lc, max_threads);
  const bool ok = fuse_session_loop_mt(se, lc) == 0;
  fuse_loop_cfg_destroy(lc);
  return ok;
}

bool LoopUntil(fuse_session* se, unsigned threads, int stop_fd) {
  // Workers wait in poll, which the stop wakes; a read of the device that
  // another worker beat them to fails with EAGAIN instead of blocking.
  const int fd = fuse_session_fd(se);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  std::atomic<bool> failed{false};
  auto work = [&] {
    fuse_buf buf{};
    while (!fuse_session_exited(se)) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failed = true;
        const uint64_t one = 1;  // the other workers end too
        (void)!::write(stop_fd, &one, sizeof one);
        break;
      }
      if (fds[1].revents) break;
      const int res = fuse_session_receive_buf(se, &buf);
      if (res == -EINTR || res == -EAGAIN) continue;
      if (res < 0) failed = true;
      if (res <= 0) break;  // 0: the kernel let the session go
      fuse_session_process_buf(se, &buf);
    }
    std::free(buf.mem);
    fuse_session_exit(se);
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < std::max(threads, 1u); i++) pool.emplace_back(work);
  work();
  // The others are woken by the stop, or by the device's end they see too.
  for (auto& t : pool) t.join();
  return !failed;
}

DirBuffer::DirBuffer(fuse_req_t req, size_t size, std::function<void(fuse_ino_t)> forget)
    : req_(req), size_(size), buf_(new char[size]), forget_(std::move(forget)) {}

bool DirBuffer::Add(const char* name, const struct stat& st, off_t next) {
  const size_t need = fuse_add_direntry(req_, buf_.get() + used_, size_ - used_, name, &st, next);
  if (need > size_ - used_) return false;
  used_ += need;
  return true;
}

bool DirBuffer::AddPlus(const char* name, const fuse_entry_param& e, off_t next) {
  const size_t need = fuse_add_direntry_plus(req_, buf_.get() + used_, size_ - used_, name, &e, next);
  if (need > size_ - used_) {
    if (e.ino) forget_(e.ino);
    return false;
  }
  if (e.ino) given_.push_back(e.ino);
  used_ += need;
  return true;
}

void DirBuffer::Reply() {
  if (fuse_reply_buf(req_, buf_.get(), used_) != 0) {
    for (fuse_ino_t ino : given_) forget_(ino);
  }
}

}  // namespace velmora::fuse
