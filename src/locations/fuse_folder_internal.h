// What the files of the FUSE folder share: the session of one mounted folder,
// its handles and the context of one request. Private to the package.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fuse/lowlevel.h"
#include "locations/kernel.h"

namespace velmora::locations {

inline constexpr char kSubtype[] = "velmora-location";
inline constexpr unsigned kReadahead = 1024 * 1024;

// A listing held from OPENDIR to RELEASEDIR; a rewind (offset 0 after a read) lists again.
struct DirHandle {
  std::mutex mu;
  Listing listing;
  bool read = false;
};

// The session of one mounted folder. The loop's thread holds it too, so a
// folder detached while files are still open is served until they close.
class FuseFolder : public std::enable_shared_from_this<FuseFolder> {
 public:
  FuseFolder(std::string dir, std::shared_ptr<Presenter> p, const FuseOptions& opts)
      : dir_(std::move(dir)), p_(std::move(p)), opts_(opts) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    std::tie(serve_ctx_, stop_serving_) = WithCancel(Context::Background());
  }
  ~FuseFolder() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Error Start();
  const std::string& Dir() const { return dir_; }
  void Invalidate(const Invalidation& inv);
  Error Unmount();
  bool Ended() {
    std::lock_guard lk(mu_);
    return loop_done_ && !unmounting_;
  }
  // Unmounts; the session ends with its loop, now or when the last open file is closed.
  void Close();
  // Waits until the loop has ended, at most until `deadline`; then makes it
  // end (files still open fail from then on) and waits for that.
  void Drain(Clock::time_point deadline);
  // Makes the kernel ask for the inode's attributes again, from a thread of
  // its own (never from a handler: the kernel may hold locks for the request).
  void ForgetAttributes(Ino ino);

  static const fuse_lowlevel_ops& Ops();

 private:
  struct Handlers;
  void StopLoop();

  const std::string dir_;
  std::shared_ptr<Presenter> p_;
  FuseOptions opts_;
  Context ctx_ = Context::Background();  // ends at Unmount: requests waiting for the extension end
  CancelFunc cancel_;
  // Ends when the serving does: reads of files still open wait for their
  // contents' bytes until then, also after Unmount.
  Context serve_ctx_ = Context::Background();
  CancelFunc stop_serving_;
  fuse_session* se_ = nullptr;
  int stop_fd_ = -1;  // ends the loop when written
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool loop_done_ = false, unmounting_ = false, orphan_ = false, destroyed_ = false;
  bool detach_failed_ = false;  // the folder may still be attached: the session's unmount ends it
  std::thread notifier_;
  std::vector<Ino> stale_attrs_;  // for the notifier, under mu_: attributes only
  Invalidation stale_;            // and what a refresh forgets
  bool notifier_stop_ = false;
  // Handles the kernel holds; those it never released when the serving was
  // cut off are dropped when the loop ends.
  std::mutex handles_mu_;
  std::unordered_set<OpenFile*> files_;
  std::unordered_set<DirHandle*> dirs_;
  void DropHandles();
};

inline FuseFolder& Self(fuse_req_t req) { return *static_cast<FuseFolder*>(fuse_req_userdata(req)); }

// The context of one request: ends with the folder, or when the kernel
// interrupts the request. Unregistered before the answer is sent.
class RequestContext {
 public:
  RequestContext(fuse_req_t req, const Context& parent) : req_(req) {
    std::tie(ctx_, cancel_) = WithCancel(parent);
    fuse_req_interrupt_func(req_, &RequestContext::Interrupted, this);
  }
  ~RequestContext() {
    fuse_req_interrupt_func(req_, nullptr, nullptr);  // waits for a callback under way
    cancel_();
  }
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  const Context& Ctx() const { return ctx_; }

 private:
  static void Interrupted(fuse_req_t, void* data) { static_cast<RequestContext*>(data)->cancel_(); }
  fuse_req_t req_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

}  // namespace velmora::locations
