// The domain registry kept in a file of the user's state folder (Linux).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "provider/platform/registry.h"

namespace velmora::provider::platform {

FileDomainRegistry::FileDomainRegistry(std::string path) : path_(std::move(path)) {}

Result<std::string> FileDomainRegistry::DefaultPath() {
  auto state = files::UserStateDir();
  if (!state) return state.error();
  return files::JoinPath(*state, "velmora/file-provider.json");
}

namespace {
// An exclusive flock held for the life of the object.
class FileLock {
 public:
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  Error Acquire(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return files::PathError("open", path, errno);
    // Waits until the current holder lets go; a wait interrupted by a signal starts again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return files::PathError("lock", path, errno);
    }
    return {};
  }

 private:
  // Stays negative when the open fails, so the destructor closes nothing. When only the locking
  // fails, the descriptor is still closed there.
  int fd_ = -1;
};
}  // namespace

// Runs op on a freshly read state while holding the lock, so that changes by several processes
// follow one another and none is lost. The state is written back only if op succeeds and sets
// changed. An op must not call another method that uses Locked: that would open the lock file a
// second time and wait for itself forever.
Error FileDomainRegistry::Locked(const std::function<Error(RegistryState&, bool* changed)>& op) {
  std::string path = path_;
  if (path.empty()) {
    auto p = DefaultPath();
    if (!p) return p.error();
    path = *p;
  }
  if (auto e = files::MkdirAll(files::Dir(path), 0700)) return e;
  FileLock lock;
  // Locks a file beside the registry, since a lock on the registry itself would stay with the old
  // file when a new one takes its place.
  if (auto e = lock.Acquire(path + ".lock")) return e;

  RegistryState state;
  if (auto data = files::ReadFile(path)) {
    auto decoded = RegistryState::Decode(*data);
    // Stops before op runs, so a registry that cannot be decoded is not overwritten with a nearly
    // empty one. A missing file is different: it starts from a default state.
    if (!decoded) return Errorf("File Provider registry {}: {}", path, decoded.error());
    state = std::move(*decoded);
  } else if (!Is(data.error(), ErrNotExist)) {
    return data.error();
  }
  bool changed = false;
  if (auto e = op(state, &changed)) return e;
  if (!changed) return {};
  return files::WriteFileAtomic(path, state.Encode(), 0600);
}

Error FileDomainRegistry::Add(const std::string& id, const std::string& display_name) {
  // Setting changed first does no harm: if the operation fails, Locked returns its error before
  // looking at the flag.
  return Locked([&](RegistryState& s, bool* changed) {
    *changed = true;
    return s.Add(id, display_name);
  });
}

Error FileDomainRegistry::Remove(const std::string& id) {
  return Locked([&](RegistryState& s, bool* changed) {
    *changed = true;
    return s.Remove(id);
  });
}

Result<std::vector<DomainRecord>> FileDomainRegistry::List() {
  std::vector<DomainRecord> out;
  // Leaves changed false, so listing never rewrites the file, though it still waits for the lock.
  Error e = Locked([&](RegistryState& s, bool*) {
    out = s.domains;
    return Error{};
  });
  if (e) return e;
  return out;
}

// Shared by Signal and Reimport, which differ only in the state method they pass. Its result
// serves both as the answer and as the changed flag, so a false result is returned as a value, not
// an error, and writes nothing.
Result<bool> FileDomainRegistry::Mark(const std::string& id, bool (RegistryState::*mark)(const std::string&)) {
  bool found = false;
  Error e = Locked([&](RegistryState& s, bool* changed) {
    *changed = found = (s.*mark)(id);
    return Error{};
  });
  if (e) return e;
  return found;
}

Result<bool> FileDomainRegistry::Signal(const std::string& id) { return Mark(id, &RegistryState::Signal); }

Result<bool> FileDomainRegistry::Reimport(const std::string& id) { return Mark(id, &RegistryState::Reimport); }

Error FileDomainRegistry::SetEnabled(const std::string& id, bool enabled) {
  return Locked([&](RegistryState& s, bool* changed) {
    *changed = true;
    return s.SetEnabled(id, enabled);
  });
}

Result<std::optional<DomainRecord>> FileDomainRegistry::TakePending(const std::string& id) {
  std::optional<DomainRecord> was;
  Error e = Locked([&](RegistryState& s, bool* changed) {
    // The file is rewritten only if the returned record has a count other than zero. Polling with
    // nothing pending therefore causes no writes.
    was = s.TakePending(id);
    *changed = was && (was->pending_reimports != 0 || was->pending_signals != 0);
    return Error{};
  });
  if (e) return e;
  return was;
}

Result<bool> FileDomainRegistry::ExtensionEnabled() {
  bool on = false;
  Error e = Locked([&](RegistryState& s, bool*) {
    on = s.extension_enabled;
    return Error{};
  });
  if (e) return e;
  return on;
}

Error FileDomainRegistry::SetExtensionEnabled(bool enabled) {
  // Setting the value it already has skips the write.
  return Locked([&](RegistryState& s, bool* changed) {
    *changed = s.extension_enabled != enabled;
    s.extension_enabled = enabled;
    return Error{};
  });
}

}  // namespace velmora::provider::platform
