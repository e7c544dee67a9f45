/*
 * Runs the presenting host: it takes the instance lock, picks a kernel, fills in the options that
 * connect Presentations to the host, and blocks in Run until the context ends. Extensions are
 * opened through the host on request, by domain id. Events flow back through one callback, which
 * updates the sidebar and then writes a JSON line. Failures before Run go through `fail`, which
 * gives exit status 1.
 */
#include "providerhost/present.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "locations/presentations.h"
#include "provider/system.h"
#include "providerhost/output.h"

namespace velmora::providerhost {

namespace {

// The exclusive lock of the one presenting host, held while it presents
// folders; the file holds the host's process id, so the app can stop it.
class InstanceLock {
 public:
  ~InstanceLock() { Release(); }
  void Release() {
    // `withdrawn` may already have released the lock, so the second call from the destructor finds
    // -1 and does nothing.
    if (fd_ < 0) return;
    (void)!::ftruncate(fd_, 0);  // no id of a process that no longer presents
    ::close(fd_);
    fd_ = -1;
  }
  Error Take(const std::string& path) {
    if (auto e = files::MkdirAll(files::Dir(path), 0700)) return e;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return files::PathError("open", path, errno);
    // LOCK_NB makes this return at once instead of waiting for the other host. The lock belongs to
    // the open file, so the kernel drops it when the process ends, even after a crash.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Error::New("another VelmoraProvider present is running");
      return files::PathError("lock", path, errno);
    }
    std::string id = std::to_string(::getpid()) + "\n";
    // Truncating first matters when the earlier id was longer: `99` written over `12345` would
    // otherwise leave digits of the old one behind.
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
      return files::PathError("write", path, errno);
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

int Present(const Context& ctx, Host& host, PresentOptions opts, int out_fd, int err_fd) {
  const HostOptions& ho = host.Options();
  fileprovider::SystemLog log(ho.system.log, extension::kLogSubsystem, "location");
  // Started detached by the app, its standard error goes nowhere: the log says it too.
  auto fail = [&](const std::string& why) {
    log.Error("present: " + why);
    (void)files::WriteAll(err_fd, "error: " + why + "\n", "standard error");
    return 1;
  };
  InstanceLock lock;
  if (!opts.lock_path.empty()) {
    if (auto e = lock.Take(opts.lock_path)) return fail(e.message());
  }
  if (!opts.kernel) {
    locations::FuseOptions fo;
    fo.log = log;
    opts.kernel = locations::FuseKernel(fo);
  }
  if (!opts.kernel->Available())
    return fail("FUSE is not available here (/dev/fuse): Locations cannot be shown as folders");
  std::mutex out_mu;
  locations::PresentationsOptions po;
  po.registry = ho.registry;
  po.kernel = opts.kernel;
  po.open = [&host](const provider::platform::DomainRecord& d) -> Result<std::shared_ptr<locations::ExtensionPort>> {
    auto ext = host.Open(d.id);
    if (!ext) return ext.error();
    return locations::HostedExtension(*ext);
  };
  po.dir_of = opts.dir_of ? opts.dir_of : [](const std::string& name) { return provider::Dir(name); };
  po.temporary_dir = [&ho](const provider::platform::DomainRecord& d) -> Result<std::string> {
    if (!ho.system.temporary_directory) return Error::New("no temporary folder");
    return ho.system.temporary_directory(fileprovider::Domain{d.id, d.display_name});
  };
  po.presenter.timeouts = opts.timeouts;
  po.log = log;
  po.poll = opts.poll;
  // A sidebar failure is only logged, and the record is still written. The sidebar pointer is
  // copied into the callback.
  po.events = [&, sidebar = opts.sidebar](const locations::Event& e) {
    if (sidebar && e.type == "presented")
      if (Error err = sidebar->Add(e.dir, e.name)) log.Error(fmt::format("sidebar {}: {}", e.dir, err.message()));
    if (sidebar && e.type == "unmounted")
      if (Error err = sidebar->Remove(e.dir)) log.Error(fmt::format("sidebar {}: {}", e.dir, err.message()));
    json::Value v = json::Value::object();
    v["type"] = e.type;
    v["id"] = e.id;
    v["name"] = e.name;
    v["dir"] = e.dir;
    if (!e.error.empty()) v["error"] = e.error;
    // Held over the whole write so that records from events on different threads cannot mix within
    // a line.
    std::lock_guard lk(out_mu);
    (void)files::WriteAll(out_fd, Line(v), "standard output");
  };
  po.withdrawn = [&lock] { lock.Release(); };
  // Declared last, so it is destroyed first: its callbacks refer to the lock, the output mutex and
  // the log above, which must outlive it.
  locations::Presentations presentations(std::move(po));
  presentations.Run(ctx);
  return 0;
}

}  // namespace velmora::providerhost
