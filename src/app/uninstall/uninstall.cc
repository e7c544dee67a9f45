#include "app/uninstall/uninstall.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/uninstall/leftovers.h"
#include "app/uninstall/trash.h"
#include "base/files.h"
#include "base/text.h"

namespace velmora::app {

std::string UninstallStepsText(bool in_bundle) {
  const char* steps[] = {
      "Remove every drive from the file manager",
      "Sign out of all accounts (the saved sign-ins and keys are deleted; nothing in the cloud changes)",
      "Delete Velmora settings, logs and caches",
      "Remove the empty folders of Velmora's drives in ~/Mounts (anything else there stays)",
      "Stop opening at login, remove the background service and the \"Open live in Office\" entry",
      in_bundle ? "Move the Velmora app to the Trash and quit" : "Quit",
  };
  std::string out;
  for (const char* s : steps) out += std::string("•  ") + s + "\n";
  return out;
}

std::string UninstallResultText(const std::vector<std::string>& problems) {
  bool app_stays = false;
  for (const auto& p : problems) app_stays |= HasPrefix(p, std::string(kTrashStep) + ": ");
  std::string out = app_stays ? "Velmora's drives, sign-ins, settings and logs have been removed, but the app itself "
                                "is still on this computer: delete it yourself (where it is and why it stayed are "
                                "below)."
                              : "Velmora has been removed from this computer. Thanks for trying it.";
  if (!problems.empty()) {
    out += "\n\nSome steps did not complete:\n";
    for (size_t i = 0; i < problems.size(); i++) out += (i ? "\n" : "") + problems[i];
  }
  return out;
}

namespace {

// Removes the folders Velmora made for its drives when they are empty and
// nothing is mounted on them (rmdir refuses both), then ~/Mounts itself when
// that leaves it empty. Whatever else lies there is the user's and stays.
void ClearMounts(const std::string& mounts, const std::vector<std::string>& folders) {
  for (const auto& f : folders)
    if (files::Dir(f) == mounts) (void)::rmdir(f.c_str());
  (void)::rmdir(mounts.c_str());
}

// Removes `path` when it is an empty folder.
void RemoveIfEmpty(const std::string& path) { (void)::rmdir(path.c_str()); }

}  // namespace

std::vector<std::string> Uninstall(const UninstallEnv& env) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kUninstallLimit);
  std::vector<std::string> problems;
  auto problem = [&](const std::string& step, const Error& err) {
    if (!err) return;
    env.log.Warn("uninstall: " + step, {{"err", err}});
    problems.push_back(step + ": " + err.message());
  };
  auto label = [&](const std::string& text) {
    if (env.label) env.label(text);
  };
  // Read before the state folder that holds it goes.
  const std::optional<std::set<std::string>> found =
      env.home_as_found.empty() ? std::nullopt : ReadHomeAsFound(env.home_as_found);

  // 1-2. Every live drive leaves; their own problems are logged where they happen.
  std::vector<config::Account> accounts = env.stop_drives ? env.stop_drives(ctx) : std::vector<config::Account>{};
  if (env.sidebar_places && env.remove_sidebar_entry)
    for (const auto& dir : env.sidebar_places()) problem("sidebar " + dir, env.remove_sidebar_entry(dir));

  // 3.
  if (env.tool_present) {
    label("Removing the Locations…");
    problem("locations", env.remove_locations(ctx));
  }

  // 4-5.
  label("Signing out…");
  for (const auto& a : accounts) problem("sign out " + a.email, env.delete_remote(ctx, a.remote));
  if (auto remotes = env.list_remotes(ctx)) {
    for (const auto& r : *remotes)
      if (r == config::kLegacyRemote || HasPrefix(r, "tsy-")) problem("remove remote " + r, env.delete_remote(ctx, r));
  }

  // 6.
  label("Removing the login item…");
  if (env.tool_present) {
    problem("login item", env.set_login_item(ctx, false));
    problem("background service", env.set_service(ctx, false));
  }
  if (env.remove_open_entry) problem("open live entry", env.remove_open_entry());
  // Nothing of the app runs on to make its files again.
  if (env.stop_helpers) {
    label("Stopping Velmora's helpers…");
    problem("helpers", env.stop_helpers(ctx));
  }

  // 7.
  label("Deleting settings and logs…");
  if (auto settings = env.settings_path()) problem("settings", files::RemoveAll(files::Dir(*settings)));
  if (auto logs = env.log_dir()) problem("logs", files::RemoveAll(*logs));
  if (env.cache_dir)
    if (auto dir = env.cache_dir()) problem("caches", files::RemoveAll(files::JoinPath(*dir, "velmora")));
  if (env.state_dir)
    if (auto dir = env.state_dir()) problem("state", files::RemoveAll(files::JoinPath(*dir, "velmora")));
  if (env.runtime_dir)
    if (auto dir = env.runtime_dir()) {
      // The running app's own lock and socket; it holds them until it quits.
      for (const char* name : {"app.lock", "app.sock"}) (void)::unlink(files::JoinPath(*dir, name).c_str());
      RemoveIfEmpty(*dir);
    }
  auto home = env.home();
  if (home && !found) {
    // Without a record of the home folder as found: the macOS-named folders
    // the logs, the shared folder and the Locations live in, when nothing
    // else is left in them.
    for (const char* dir : {"Library/Logs", "Library/Group Containers", "Library/CloudStorage", "Library"})
      RemoveIfEmpty(files::JoinPath(*home, dir));
  }

  // 8.
  if (home) ClearMounts(files::JoinPath(*home, "Mounts"), env.mount_folders ? env.mount_folders() : std::vector<std::string>{});

  // 9.
  if (!env.bundle.empty() && home) {
    label("Moving the app to the Trash…");
    auto trash = env.trash();
    Error err = trash.error();
    if (trash) {
      auto moved = MoveToTrash(env.bundle, *trash, env.now());
      err = moved.error();
    }
    if (err) err = Errorf("the app stays at {}: {}", env.bundle, err);
    problem(kTrashStep, err);
  }
  // Last, once the steps before have emptied them: the folders the app made.
  if (env.made_places) (void)RemoveMadePlaces(env.made_places(), found);
  cancel();
  return problems;
}

}  // namespace velmora::app
