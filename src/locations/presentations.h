// Every enabled Location presented at its folder, as the system keeps
// Finder's Locations: while the extension is enabled and a domain of the
// registry is registered and enabled, its folder (provider::Dir of its
// display name) is mounted and served by a presenter on the domain's
// extension; a domain disabled or removed (or the extension disabled) is
// unmounted and its empty folder removed. Pending re-import requests of the
// registry make the folder's next requests ask the extension again (kernel
// caches forgotten); a pending signal asks the root's enumerator for changes
// since the anchor held, which does the same when the drive's source changed.
//
// A Location that goes away is detached lazily: files still open in it
// are read to their end. When Run ends (the program is asked to stop) it
// waits for those files to be closed, at most `stop_wait` (30 s), before it
// returns; a file still open then fails from then on.
//
// Two domains whose names give one folder (registered before the registry
// refused that, or written by hand) never take turns in it: the folder
// belongs to the one registered first, and the other is refused with the
// registry's rule (provider::platform::SameFolderError), whatever their
// identifiers and whichever is enabled.
//
// A folder that an earlier run left mounted is detached before it is used.
// A folder someone else unmounted is mounted again after `remount_after`;
// a domain that failed to mount is tried again after that time too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "locations/kernel.h"
#include "locations/presenter.h"
#include "provider/platform/registry.h"

namespace velmora::locations {

// A change of what is presented.
struct Event {
  std::string type;  // "presented", "unmounted" or "failed"
  std::string id, name, dir;
  std::string error;  // "failed": why
};

struct PresentationsOptions {
  std::shared_ptr<provider::platform::DomainRegistry> registry;
  std::shared_ptr<Kernel> kernel;
  // The extension of a registered, enabled domain, or why it cannot run.
  std::function<Result<std::shared_ptr<ExtensionPort>>(const provider::platform::DomainRecord&)> open;
  // The folder a Location is shown at, by its display name.
  std::function<std::string(const std::string& name)> dir_of;
  // The domain's temporary folder; files a crashed run left there are removed at mount.
  std::function<Result<std::string>(const provider::platform::DomainRecord&)> temporary_dir;
  PresenterOptions presenter;  // `name` is each domain's display name, `log` the log below
  fileprovider::SystemLog log;
  Duration poll = std::chrono::seconds(1);
  Duration remount_after = std::chrono::seconds(5);
  Duration change_query = std::chrono::seconds(10);  // a signal's change query
  Duration stop_wait = std::chrono::seconds(30);     // for files still open when Run ends
  std::function<void(const Event&)> events;
  // Called when Run has detached every folder, before it waits for the
  // files still open: a new presenter may mount them from then on.
  std::function<void()> withdrawn;
};

class Presentations {
 public:
  explicit Presentations(PresentationsOptions opts);
  ~Presentations();  // unmounts every folder
  Presentations(const Presentations&) = delete;
  Presentations& operator=(const Presentations&) = delete;

  // Detaches the Location folders an earlier run left mounted: those of the
  // registered domains and any "Velmora-" folder beside them.
  void CleanUp();
  // One round: mounts, unmounts, passes on pending requests.
  void Tick(const Context& ctx);
  // CleanUp, then a round every `poll` until `ctx` ends; then unmounts
  // everything, calls `withdrawn` and waits for files still open (at most
  // `stop_wait`).
  void Run(const Context& ctx);
  void UnmountAll();

  // The presented domains' identifiers, and a domain's presenter (tests).
  std::vector<std::string> Presented();
  std::shared_ptr<Presenter> PresenterOf(const std::string& id);

 private:
  struct Shown {
    provider::platform::DomainRecord domain;
    std::string dir;
    std::shared_ptr<Presenter> presenter;
    std::unique_ptr<MountedFolder> folder;
  };
  void Present(const Context& ctx, const provider::platform::DomainRecord& d);
  void Withdraw(const std::string& id, bool ended);
  void Emit(Event e);
  void Failed(const provider::platform::DomainRecord& d, const std::string& dir, const Error& e);

  PresentationsOptions opts_;
  std::mutex mu_;  // shown_ (changed by the round's thread, read by others)
  std::map<std::string, Shown> shown_;
  std::map<std::string, Clock::time_point> retry_at_;  // by id
  // The last failure logged for a domain that is not shown: a failure that
  // repeats at every retry is logged once, a new one when it changes.
  std::map<std::string, std::string> last_failure_;  // by id
  bool registry_failed_ = false;
};

}  // namespace velmora::locations
