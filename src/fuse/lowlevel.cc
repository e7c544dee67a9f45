#include "fuse/lowlevel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <linux/fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

namespace {

// The devices of the sessions whose answer to INIT is still to be written.
std::mutex init_mu;
std::set<int> init_pending;

ssize_t ReadDevice(int fd, void* buf, size_t len, void*) { return ::read(fd, buf, len); }

ssize_t SpliceDevice(int in, off_t* in_off, int out, off_t* out_off, size_t len, unsigned flags, void*) {
  return ::splice(in, in_off, out, out_off, len, flags);
}

// The first answer of a session is the one to INIT (the kernel sends nothing
// else before it has it): the flag is added there.
ssize_t WriteDevice(int fd, struct iovec* iov, int count, void*) {
  bool first = false;
  {
    std::lock_guard lk(init_mu);
    first = init_pending.erase(fd) > 0;
  }
  if (first && count >= 2 && iov[0].iov_len >= sizeof(fuse_out_header) &&
      iov[1].iov_len >= offsetof(fuse_init_out, flags) + sizeof(uint32_t)) {
    fuse_out_header head{};
    std::memcpy(&head, iov[0].iov_base, sizeof head);
    std::vector<char> init(static_cast<const char*>(iov[1].iov_base),
                           static_cast<const char*>(iov[1].iov_base) + iov[1].iov_len);
    uint32_t major = 0, flags = 0;
    std::memcpy(&major, init.data() + offsetof(fuse_init_out, major), sizeof major);
    std::memcpy(&flags, init.data() + offsetof(fuse_init_out, flags), sizeof flags);
    if (head.error == 0 && major == FUSE_KERNEL_VERSION) {
      flags |= FUSE_PARALLEL_DIROPS;
      std::memcpy(init.data() + offsetof(fuse_init_out, flags), &flags, sizeof flags);
      std::vector<struct iovec> copy(iov, iov + count);
      copy[1].iov_base = init.data();
      return ::writev(fd, copy.data(), count);
    }
  }
  return ::writev(fd, iov, count);
}

}  // namespace

Error AllowParallelFolderRequests(fuse_session* se) {
  // Requests are read into memory (nobody asks for FUSE_CAP_SPLICE_READ); answers may be spliced.
  static const fuse_custom_io kIo = {WriteDevice, ReadDevice, nullptr, SpliceDevice};
  const int fd = fuse_session_fd(se);
  {
    std::lock_guard lk(init_mu);
    init_pending.insert(fd);
  }
  if (fd < 0 || fuse_session_custom_io(se, &kIo, fd) != 0) {
    std::lock_guard lk(init_mu);
    init_pending.erase(fd);
    return Error::New("fuse: cannot take over the session's writes");
  }
  return {};
}

bool Loop(fuse_session* se, unsigned max_threads) {
  fuse_loop_config* lc = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(lc, max_threads);
  const bool ok = fuse_session_loop_mt(se, lc) == 0;
  fuse_loop_cfg_destroy(lc);
  return ok;
}

namespace {

// One request read from the device and not yet handed to its handler.
struct Received {
  uint64_t unique = 0;
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// The loop of LoopUntil: one reader that never waits for a handler, and the
// workers that run them.
class ReaderLoop {
 public:
  ReaderLoop(fuse_session* se, unsigned threads, int stop_fd)
      : se_(se), fd_(fuse_session_fd(se)), stop_fd_(stop_fd), max_workers_(std::max(threads, 1u)) {}

  bool Run() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    fuse_buf buf{};
    while (!fuse_session_exited(se_)) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        break;
      }
      if (fds[1].revents) break;
      const int res = fuse_session_receive_buf(se_, &buf);
      if (res == -EINTR || res == -EAGAIN) continue;
      if (res < 0) failed_ = true;
      if (res <= 0) break;  // 0: the kernel let the session go
      Dispatch(buf, static_cast<size_t>(res));
    }
    std::free(buf.mem);
    fuse_session_exit(se_);
    {
      std::lock_guard lk(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    // The workers answer what is still queued (their handlers see the session
    // end), then stop.
    for (auto& t : threads_) t.join();
    for (auto& e : extras_) e.thread.join();
    return !failed_;
  }

 private:
  // Requests that never wait are answered on the reader's thread; the others
  // go to a worker. An interrupt thus reaches its request however many
  // handlers are busy; one for a request still queued sends that request to
  // a thread of its own, where it ends at once.
  void Dispatch(const fuse_buf& buf, size_t size) {
    if ((buf.flags & FUSE_BUF_IS_FD) || size < sizeof(fuse_in_header)) {
      fuse_session_process_buf(se_, &buf);
      return;
    }
    fuse_in_header in{};
    std::memcpy(&in, buf.mem, sizeof in);
    if (in.opcode == FUSE_INTERRUPT || in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET) {
      fuse_session_process_buf(se_, &buf);
      if (in.opcode == FUSE_INTERRUPT && size >= sizeof in + sizeof(fuse_interrupt_in)) {
        fuse_interrupt_in target{};
        std::memcpy(&target, static_cast<const char*>(buf.mem) + sizeof in, sizeof target);
        Interrupted(target.unique);
      }
      return;
    }
    Received r;
    r.unique = in.unique;
    r.size = size;
    r.data = std::make_unique<char[]>(size);
    std::memcpy(r.data.get(), buf.mem, size);
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(r));
    if (queue_.size() > idle_ && workers_ < max_workers_) {
      workers_++;
      threads_.emplace_back([this] { Work(); });
    }
    cv_.notify_one();
  }

  // The interrupt is recorded by the session: the request, once handed to
  // its handler, is answered as interrupted.
  void Interrupted(uint64_t unique) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Received& r) { return r.unique == unique; });
    if (it == queue_.end()) return;
    auto r = std::make_shared<Received>(std::move(*it));
    queue_.erase(it);
    // Threads of earlier interrupted requests that have ended are joined here.
    extras_.remove_if([](Extra& e) {
      if (!*e.done) return false;
      e.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    extras_.push_back(Extra{std::thread([this, r, done] {
                              Process(*r);
                              *done = true;
                            }),
                            done});
  }

  void Process(const Received& r) {
    fuse_buf b{};
    b.size = r.size;
    b.mem = r.data.get();
    fuse_session_process_buf(se_, &b);
  }

  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lk, [&] { return !queue_.empty() || ending_; });
      idle_--;
      if (queue_.empty()) return;
      Received r = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      Process(r);
      lk.lock();
    }
  }

  fuse_session* const se_;
  const int fd_, stop_fd_;
  const unsigned max_workers_;
  bool failed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> queue_;
  unsigned workers_ = 0, idle_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;  // the workers
  struct Extra {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Extra> extras_;  // the threads of requests interrupted while queued
};

}  // namespace

bool LoopUntil(fuse_session* se, unsigned threads, int stop_fd) { return ReaderLoop(se, threads, stop_fd).Run(); }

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
