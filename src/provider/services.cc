/*
 * Keeps one process-wide set of services behind a mutex. The set is built on first use, and any
 * member a caller leaves empty gets its default. Callers receive copies that share the underlying
 * objects.
 */
#include "provider/services.h"

#include <mutex>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace velmora::provider {

namespace {
std::mutex mu;
Services current;

Services WithDefaults(Services s) {
  if (!s.executable) s.executable = [] { return process::Executable(); };
  if (!s.registry) s.registry = std::make_shared<platform::FileDomainRegistry>();
  if (!s.launcher) s.launcher = std::make_shared<desktop::XdgLauncher>();
  if (!s.agents) s.agents = std::make_shared<platform::SystemdAgents>();
  if (!s.settings) s.settings = std::make_shared<platform::NoSettingsPane>();
  return s;
}
}  // namespace

Result<std::string> HomeDir() {
  auto home = files::HomeDir();
  if (!home) return home.error();
  if ((*home)[0] != '/') return Error::New("home folder is not an absolute path: " + Quote(*home));
  return home;
}

Services CurrentServices() {
  std::lock_guard l(mu);
  // An empty executable marks a set not built yet, since WithDefaults always fills it.
  if (!current.executable) current = WithDefaults({});
  return current;
}

Services UseServices(Services s) {
  std::lock_guard l(mu);
  // Built even when nothing was set, so passing the result back restores a full set.
  Services was = current.executable ? current : WithDefaults({});
  current = WithDefaults(std::move(s));
  return was;
}

}  // namespace velmora::provider
