/*
 * Keeps one mounted folder for each enabled domain in step with the registry. A round in Tick
 * compares the domains listed there with shown_, withdraws what no longer fits, then mounts what
 * is missing or hands pending requests to the presenter already serving. Present puts entries into
 * shown_ and Withdraw takes them out; the mounting and unmounting themselves happen outside mu_.
 * The retry times, the last failures and the registry flag have no lock, so they belong to the one
 * thread that runs the rounds.
 */
#include "locations/presentations.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/files.h"
#include "base/text.h"

namespace velmora::locations {

using provider::platform::DomainRecord;

namespace {

constexpr char kFolderPrefix[] = "Velmora-";

// The names in `dir` ("." and ".." left out); nullopt when it cannot be read.
std::optional<std::vector<std::string>> Names(const std::string& dir) {
  // Present reads errno after a nullopt, so nothing that may change errno belongs between this
  // failure and the return.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

Presentations::Presentations(PresentationsOptions opts) : opts_(std::move(opts)) {}

Presentations::~Presentations() { UnmountAll(); }

void Presentations::Emit(Event e) {
  if (opts_.events) opts_.events(e);
}

void Presentations::Failed(const DomainRecord& d, const std::string& dir, const Error& e) {
  std::string line = fmt::format("present {} at {}: {}", Quote(d.display_name), dir, e.message());
  // try_emplace adds an empty line for a domain with no failure held, so `first` covers a new
  // failure and the comparison a changed one. Only the log is held back: the retry time and the
  // event follow every failure.
  auto [last, first] = last_failure_.try_emplace(d.id);
  if (first || last->second != line) opts_.log.Error(line);
  last->second = std::move(line);
  retry_at_[d.id] = Clock::now() + opts_.remount_after;
  Emit(Event{"failed", d.id, d.display_name, dir, e.message()});
}

void Presentations::CleanUp() {
  // A set, since the folder of a registered domain can also turn up in the scan by prefix.
  std::set<std::string> dirs;
  if (auto domains = opts_.registry->List()) {
    for (const auto& d : *domains) dirs.insert(opts_.dir_of(d.display_name));
  }
  // "x" is only a probe: what matters is the parent directory of the folder it gives.
  std::string base = files::Dir(opts_.dir_of("x"));
  if (auto names = Names(base)) {
    for (const auto& n : *names)
      if (n.rfind(kFolderPrefix, 0) == 0) dirs.insert(files::JoinPath(base, n));
  }
  for (const auto& dir : dirs) {
    // An ordinary folder with the prefix is left alone, even an empty one.
    if (dir.empty() || !opts_.kernel->IsMountPoint(dir)) continue;
    if (auto e = opts_.kernel->DetachStale(dir)) {
      opts_.log.Error(fmt::format("detach {} left by an earlier run: {}", dir, e.message()));
      continue;
    }
    opts_.log.Default(fmt::format("detached {} left by an earlier run", dir));
    ::rmdir(dir.c_str());  // only when empty
  }
}

// Runs the checks first, then makes the folder, opens the extension and mounts; only a finished
// mount enters shown_. Every early return goes through Failed, which sets the time of the next
// try.
void Presentations::Present(const Context& ctx, const DomainRecord& d) {
  const std::string dir = opts_.dir_of(d.display_name);
  if (dir.empty()) return Failed(d, dir, Error::New("the home folder is not known"));
  // The name becomes one folder name: a "/" would put the mount elsewhere.
  if (d.display_name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return Failed(d, dir, Error::New("the Location's name holds a \"/\" and cannot name a folder"));
  {
    // Must come before the mount point check: the folder of a Location shown now is a mount point
    // too and would be detached as stale.
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : shown_)
      if (s.dir == dir)
        return Failed(d, dir, Errorf("the folder already shows the Location {}", Quote(s.domain.display_name)));
  }
  if (opts_.kernel->IsMountPoint(dir)) {
    if (auto e = opts_.kernel->DetachStale(dir)) return Failed(d, dir, e);
  }
  if (auto e = files::MkdirAll(dir, 0700)) return Failed(d, dir, e);
  auto names = Names(dir);
  if (!names) return Failed(d, dir, files::PathError("open", dir, errno));
  if (!names->empty()) return Failed(d, dir, Error::New("the folder is not empty"));
  if (opts_.temporary_dir) {
    if (auto tmp = opts_.temporary_dir(d)) {
      // Done before `open`, so nothing the new extension writes there is swept away. lstat does
      // not follow links, so links and subfolders stay.
      for (const auto& n : Names(*tmp).value_or(std::vector<std::string>{})) {
        std::string path = files::JoinPath(*tmp, n);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
      }
    }
  }
  auto ext = opts_.open(d);
  if (!ext) {
    ::rmdir(dir.c_str());
    return Failed(d, dir, ext.error());
  }
  PresenterOptions po = opts_.presenter;
  po.name = d.display_name;
  po.log = opts_.log;
  auto presenter = Presenter::Make(*ext, po);
  auto folder = opts_.kernel->Mount(dir, presenter);
  if (!folder) {
    ::rmdir(dir.c_str());
    return Failed(d, dir, folder.error());
  }
  {
    std::lock_guard lk(mu_);
    shown_[d.id] = Shown{d, dir, presenter, std::move(*folder)};
  }
  retry_at_.erase(d.id);
  // With the line forgotten, the same failure is logged again if it returns after this success.
  last_failure_.erase(d.id);
  opts_.log.Default(fmt::format("presenting {} at {}", Quote(d.display_name), dir));
  Emit(Event{"presented", d.id, d.display_name, dir, {}});
}

// Removes the entry under the lock and unmounts afterwards, so other threads see the domain gone
// without waiting for the kernel. An id that is not shown is ignored. `ended` says the mount had
// already gone, which delays the next mount.
void Presentations::Withdraw(const std::string& id, bool ended) {
  Shown s;
  {
    std::lock_guard lk(mu_);
    auto it = shown_.find(id);
    if (it == shown_.end()) return;
    s = std::move(it->second);
    shown_.erase(it);
  }
  if (auto e = s.folder->Unmount()) opts_.log.Error(fmt::format("unmount {}: {}", s.dir, e.message()));
  s.folder.reset();
  s.presenter.reset();
  ::rmdir(s.dir.c_str());  // only when empty
  if (ended) {
    opts_.log.Error(fmt::format("{} was unmounted by someone else", s.dir));
    retry_at_[id] = Clock::now() + opts_.remount_after;
  } else {
    opts_.log.Default(fmt::format("unmounted {} from {}", Quote(s.domain.display_name), s.dir));
  }
  Emit(Event{"unmounted", id, s.domain.display_name, s.dir, {}});
}

void Presentations::Tick(const Context& ctx) {
  auto on = opts_.registry->ExtensionEnabled();
  auto domains = opts_.registry->List();
  if (!on || !domains) {
    // Keeps what is shown: a registry that cannot be read says nothing of the domains.
    if (!registry_failed_)
      opts_.log.Error(fmt::format("read the File Provider registry: {}", (!on ? on.error() : domains.error()).message()));
    registry_failed_ = true;
    return;
  }
  registry_failed_ = false;
  // In the order the domains were registered: a folder that two of them name
  // (registered before the name rule, or by hand) belongs to the first for
  // good, whichever is enabled and whatever their identifiers.
  std::vector<DomainRecord> wanted;
  // `want` finds a domain by id; `wanted` keeps the registration order, in which mounts are tried.
  std::map<std::string, DomainRecord> want;
  std::map<std::string, std::string> owner_of;  // folder → the display name of the domain registered first
  std::map<std::string, std::string> refused;   // id → the owner's display name
  for (const auto& d : *domains) {
    auto [owner, first] = owner_of.try_emplace(opts_.dir_of(d.display_name), d.display_name);
    if (!first) refused[d.id] = owner->second;
  }
  // Otherwise both stay empty, and the steps below withdraw every folder and mount none.
  if (*on && opts_.kernel->Available()) {
    for (const auto& d : *domains) {
      if (!d.enabled) continue;
      wanted.push_back(d);
      want[d.id] = d;
    }
  }

  // Collected first, because Withdraw takes mu_ itself and erases from the map this loop walks.
  std::vector<std::pair<std::string, bool>> drop;  // id, ended on its own
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : shown_) {
      auto w = want.find(id);
      if (s.folder->Ended()) drop.emplace_back(id, true);
      else if (w == want.end() || opts_.dir_of(w->second.display_name) != s.dir || refused.count(id))
        drop.emplace_back(id, false);
    }
  }
  // Before the mounts, so a renamed domain leaves its old folder here and is presented at the new
  // one in the same round.
  for (const auto& [id, ended] : drop) Withdraw(id, ended);

  for (const auto& d : wanted) {
    const std::string& id = d.id;
    std::shared_ptr<Presenter> presenter;
    MountedFolder* folder = nullptr;
    {
      std::lock_guard lk(mu_);
      auto it = shown_.find(id);
      if (it != shown_.end()) {
        presenter = it->second.presenter;
        folder = it->second.folder.get();
      }
    }
    if (!presenter) {
      auto retry = retry_at_.find(id);
      if (retry != retry_at_.end() && Clock::now() < retry->second) continue;
      if (auto r = refused.find(id); r != refused.end()) {
        Failed(d, opts_.dir_of(d.display_name), provider::platform::SameFolderError(d.display_name, r->second));
        continue;
      }
      Present(ctx, d);
      continue;
    }
    auto pending = opts_.registry->TakePending(id);
    if (!pending || !*pending) continue;
    Invalidation inv;
    bool refreshed = false;
    // A re-import wins over a signal: Refresh already forgets every listing and takes the current
    // anchor, so a change query would add nothing.
    if ((*pending)->pending_reimports > 0) {
      inv = presenter->Refresh();
      refreshed = true;
    } else if ((*pending)->pending_signals > 0) {
      auto [qctx, cancel] = WithTimeout(ctx, opts_.change_query);
      auto changed = presenter->CheckChanges(qctx, &inv);
      cancel();
      if (!changed) opts_.log.Error(fmt::format("changes of {}: {}", Quote(d.display_name), changed.error().message()));
      refreshed = changed && *changed;
    }
    if (refreshed) {
      folder->Invalidate(inv);
      opts_.log.Default(fmt::format("{} lists again", Quote(d.display_name)));
    }
  }
}

void Presentations::Run(const Context& ctx) {
  // Only before the first round: it detaches mount points by name and would take down folders this
  // run shows.
  CleanUp();
  while (!ctx.Done()) {
    Tick(ctx);
    ctx.WaitFor(opts_.poll);
  }
  UnmountAll();
  if (opts_.withdrawn) opts_.withdrawn();
  opts_.kernel->Drain(opts_.stop_wait);
}

void Presentations::UnmountAll() {
  // A copy of the ids, since Withdraw erases from shown_. A second call finds none left, so the
  // destructor has nothing to unmount after Run.
  std::vector<std::string> ids = Presented();
  for (const auto& id : ids) Withdraw(id, false);
}

std::vector<std::string> Presentations::Presented() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& entry : shown_) out.push_back(entry.first);
  return out;
}

std::shared_ptr<Presenter> Presentations::PresenterOf(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = shown_.find(id);
  return it == shown_.end() ? nullptr : it->second.presenter;
}

}  // namespace velmora::locations
