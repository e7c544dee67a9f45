/*
 * Turns a profile into the two strings a mount needs, the rclone source and the local mount point,
 * and sets the wait after failures. The functions keep no state, and RemotePath and MountPoint
 * hand problems back as errors for the caller to log. The engine asks for the source first, then
 * the mount point, and calls Backoff with its own failure count.
 */
#include "drives/drives.h"

#include <map>

#include "base/files.h"
#include "base/text.h"
#include "rclone/program.h"

namespace velmora::drives {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

Error CheckLabel(std::string_view label) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and only "/" would be refused.
  if (label.empty() || label == "." || label == ".." || label.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Errorf("drive label {} is not a folder name: {}", Quote(label), ErrInvalid);
  }
  return {};
}

}  // namespace

bool IsDriveLetter(std::string_view t) {
  return (t.size() == 2 || (t.size() == 3 && t[2] == '\\')) && IsAsciiLetter(t[0]) && t[1] == ':';
}

Result<std::string> RemotePath(const config::Config& settings, const config::Profile& profile) {
  if (profile.backend == "graph") {
    // An empty account id is valid here: RemoteFor then picks the first account, or the legacy
    // remote when there are no accounts.
    const std::string remote = settings.RemoteFor(profile.account);
    if (remote.empty()) return Error::New("its Microsoft account is signed out");
    if (profile.drive_id.empty()) return remote + ":" + profile.path;
    return rclone::ConnectionString(remote, {{"drive_id", profile.drive_id}, {"drive_type", "documentLibrary"}},
                                    profile.path);
  }
  if (profile.backend == "rclone") {
    if (profile.remote.empty()) return Error::New("the drive has no rclone remote");
    return profile.RemotePath();
  }
  return Errorf("backend {} cannot be mounted by rclone", Quote(profile.backend));
}

Result<std::string> MountPoint(const config::Profile& profile) {
  if (!profile.mount_dir.empty()) {
    // Cuts off the optional backslash and keeps the letter's case: "e:\" gives "e:".
    if (IsDriveLetter(profile.mount_dir)) return profile.mount_dir.substr(0, 2);
    return profile.mount_dir;
  }
  // The label matters only from here on, where it becomes a path component; ".." would lead out of
  // Mounts to the home folder itself.
  if (Error e = CheckLabel(profile.label)) return e;
  Result<std::string> home = files::HomeDir();
  if (!home.ok()) return home.error();
  return files::JoinPath(files::JoinPath(*home, "Mounts"), profile.label);
}

Duration Backoff(int failures) {
  using namespace std::chrono_literals;
  switch (failures) {
    case 1:
      return 10s;
    case 2:
      return 30s;
    case 3:
      return 60s;
    case 4:
      return 120s;
    default:
      return 300s;
  }
}

}  // namespace velmora::drives
