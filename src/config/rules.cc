// The rules that other packages read off the settings.
#include "config/config.h"

namespace velmora::config {

// An account stored without a kind counts as a Microsoft one, so settings that leave the field out
// keep working.
std::string Account::KindOf() const { return kind.empty() ? "microsoft" : kind; }

std::string Account::Subtitle() const { return email.empty() ? detail : email; }

bool Profile::AutoRemount() const { return !manual_remount; }

std::string Profile::RemotePath() const { return remote + ":" + path; }

// Only "nfs" and "provider" force the choice; an empty or unknown integration falls through to
// what the caller says is available.
bool Config::UseProvider(bool available) const {
  if (integration == "nfs") return false;
  if (integration == "provider") return true;
  return available;
}

// Gives a copy of the first account with this id, so changing the result leaves the settings as
// they were.
std::optional<config::Account> Config::Account(std::string_view id) const {
  for (const auto& a : accounts)
    if (a.id == id) return a;
  return std::nullopt;
}

// Empty covers both an unknown id and an account whose own remote is empty; drives::RemotePath
// reports either as signed out.
std::string Config::RemoteFor(std::string_view account_id) const {
  if (account_id.empty()) return accounts.empty() ? std::string(kLegacyRemote) : accounts.front().remote;
  auto a = Account(account_id);
  return a ? a->remote : std::string();
}

int Config::DrivesFor(std::string_view account_id) const {
  int n = 0;
  for (const auto& p : profiles)
    if (p.account == account_id) n++;
  return n;
}

Profile Config::First() const { return profiles.empty() ? Default() : profiles.front(); }

// Only the first profile is replaced; later ones keep their place and content.
void Config::SetFirst(Profile p) {
  if (profiles.empty()) profiles.push_back(std::move(p));
  else profiles.front() = std::move(p);
  // The list holds at least one profile by now, so it must no longer be marked as null.
  profiles_null = false;
}

std::string KindName(std::string_view kind) {
  if (kind == "s3") return "S3 storage";
  if (kind == "google") return "Google Drive";
  return "Microsoft 365";
}

Profile Default() {
  Profile p;
  p.label = "Team Files";
  p.backend = "demo";
  p.icon = "drive";
  p.colour = "Teams purple";
  p.auto_mount = true;
  return p;
}

}  // namespace velmora::config
