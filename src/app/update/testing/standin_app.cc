// A stand-in for the installed app, for the end-to-end update test: run from
// Velmora.app/Contents/MacOS/velmora, it reports the last update's outcome,
// checks the feed once with automatic installs on, and either quits for the
// hand-over (as the app does) or, with nothing to install, stays up until the
// file named by VELMORA_STANDIN_STOP appears (at most 30 s).
// Each step is a line appended to $VELMORA_STANDIN_OUT. With
// VELMORA_STANDIN_QUICK_HANDOVER set, the hand-over waits 1 s (not 6 s) after
// each start of the new version.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/update/updater.h"
#include "base/files.h"
#include "update/apply.h"
#include "update/bundle.h"

using namespace velmora;

namespace {

void Say(const std::string& line) {
  const char* out = std::getenv("VELMORA_STANDIN_OUT");
  if (!out) return;
  std::string text = files::ReadFile(out).value_or("") + line + "\n";
  (void)files::WriteFile(out, text, 0644);
}

}  // namespace

int main() {
  std::string bundle = update::BundlePath();
  std::string version = update::CurrentVersion(bundle);
  Say(version + " running from " + bundle);

  bool quit = false;
  app::UpdaterEnv env;
  env.version = version;
  env.log = log::Logger(std::make_shared<log::FdWriter>(2), log::Level::kDebug);
  env.auto_update_on = [] { return true; };
  env.quit = [&] { quit = true; };
  if (std::getenv("VELMORA_STANDIN_QUICK_HANDOVER")) {
    env.apply = [version](const std::string& a, const update::Release& r, const log::Logger& l) {
      return update::Apply(a, r, l, {.current = version, .work = files::Dir(a), .timing = {.start_wait = 1}});
    };
  }
  app::Updater u(std::move(env));

  update::UpdateOutcome o = update::Outcome(version);
  if (!o.message.empty()) Say(version + " outcome: " + o.message);
  u.CheckForUpdates(Context::Background(), false);
  Say(version + " status: " + u.State().status);
  if (quit) return 0;  // the hand-over takes it from here

  const char* stop = std::getenv("VELMORA_STANDIN_STOP");
  for (int i = 0; i < 300 && !(stop && files::Exists(stop)); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
