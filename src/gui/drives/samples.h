// Drive cards in every state, for the page's test and its screenshots.
#pragma once

#include <vector>

#include "app/drives/drives.h"
#include "branding/branding.h"

namespace velmora::gui {

// Each sample becomes a DriveStatus and goes through app::MakeDriveRow, so the cards carry rows
// computed by the app's own logic instead of texts written by hand here.
inline std::vector<app::DriveCard> SampleCards() {
  using app::sessions::DriveState;
  config::Config cfg;
  // The samples refer to these ids. "Archive" names the account "gone", which is not listed, to
  // give a drive whose account is missing.
  cfg.accounts = {{.id = "u1", .name = "Ada", .email = "ada@contoso.example", .remote = "tsy-acct-1"},
                  {.id = "s3-r", .name = "Backups", .remote = "r", .kind = "s3", .detail = "Wasabi \u00b7 eu-central-1"}};
  // The entries are filled by position, so the order of the fields matters: swapping two of the
  // three adjacent flags would still compile. "Backups" sets `retry`, "Photos" `busy` and "Board"
  // `disabled`.
  struct Sample {
    std::string label, backend, account, icon, colour, source, path;
    DriveState state;
    std::string dir, host, err;
    bool retry, busy, disabled;
    health::State net;
  } samples[] = {
      {"Team Files", "graph", "u1", "drive", "Teams purple", "Contoso \u203a Documents", "General", DriveState::kVolume,
       "/root/Mounts/Team Files", "Team Files.local", "", false, false, false, health::State::kOnline},
      {"Reports", "graph", "u1", "folder", "Blue", "Contoso \u203a Finance", "Reports", DriveState::kVolume,
       "/root/Mounts/Reports", "localhost", "", false, false, false, health::State::kOffline},
      {"Board", "graph", "u1", "cloud", "SharePoint teal", "Contoso \u203a Board", "", DriveState::kLocation, "", "",
       "", false, false, true, health::State::kOnline},
      {"Backups", "rclone", "s3-r", "drive", "Orange", "backups", "2026", DriveState::kIdle, "", "",
       "rclone: AccessDenied: Access Denied", true, false, false, health::State::kOnline},
      {"Archive", "graph", "gone", "folder", "Grey", "Contoso \u203a Archive", "", DriveState::kIdle, "", "", "", false,
       false, false, health::State::kOnline},
      {"Photos", "rclone", "", "cloud", "Green", "", "Pictures", DriveState::kIdle, "", "", "", false, true, false,
       health::State::kOnline},
  };
  std::vector<app::DriveCard> cards;
  for (const Sample& s : samples) {
    app::sessions::DriveStatus st;
    st.profile = config::Default();
    st.profile.label = s.label;
    st.profile.backend = s.backend;
    st.profile.account = s.account;
    st.profile.icon = s.icon;
    st.profile.colour = s.colour;
    st.profile.source = s.source;
    st.profile.path = s.path;
    // Just "Photos" gets a remote of its own: it is an rclone drive without an account, while
    // "Backups" goes through account "s3-r".
    st.profile.remote = s.backend == "rclone" && s.account.empty() ? "gdrive" : "";
    st.state = s.state;
    st.dir = s.dir;
    st.last_err = s.err;
    // A default time instead of the clock keeps the card the same from run to run.
    if (s.retry) st.retry_at = health::Time{};
    if (s.disabled) st.domain = provider::Domain{.id = "board", .name = s.label, .enabled = false};
    app::DriveCard c;
    c.row = app::MakeDriveRow(st, s.busy, s.host, "/root/Library/CloudStorage/Velmora-" + s.label, true, s.net,
                              cfg);
    // Converted by number, so the row's status enum and branding::Status must keep matching
    // values.
    const auto dot = static_cast<branding::Status>(static_cast<int>(c.row.status));
    c.picture = branding::Image(s.icon, branding::Colour(s.colour), dot, app::kCardPicture);
    cards.push_back(std::move(c));
  }
  return cards;
}

}  // namespace velmora::gui
