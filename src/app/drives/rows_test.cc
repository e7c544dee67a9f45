// The drive cards' words, dots and buttons as a table of snapshots; when
// saving the settings restarts a drive.
#include <gtest/gtest.h>

#include "app/drives/rows.h"

using namespace velmora;
using namespace velmora::app;
using sessions::DriveState;
using sessions::DriveStatus;

namespace {

// Starts from config::Default(), so a test sets just the fields it is about and the rest stay at
// their defaults.
config::Profile Drive(std::string label) {
  config::Profile p = config::Default();
  p.label = std::move(label);
  return p;
}

}  // namespace

TEST(DriveRow, StateTable) {
  // Passed to MakeDriveRow as the Location's folder, then expected again at the end of the
  // "location" text.
  const std::string loc = "/root/Library/CloudStorage/Velmora-Team";
  provider::Domain disabled;
  disabled.enabled = false;
  provider::Domain enabled;
  enabled.enabled = true;
  // Builds a status from the few fields that differ between cases. Leaving out `d` gives a status
  // without a domain, as in the volume and idle rows.
  auto st = [](DriveState s, std::string dir = "", std::string err = "", bool retry = false,
               std::optional<provider::Domain> d = std::nullopt) {
    DriveStatus x;
    x.profile = Drive("Team");
    x.state = s;
    x.dir = std::move(dir);
    x.last_err = std::move(err);
    // Any time will do here: the expected text says "will retry" without naming a moment, so what
    // counts is that retry_at is set.
    if (retry) x.retry_at = health::Time{};
    x.domain = std::move(d);
    return x;
  };
  using health::State;
  // `st`, `busy`, `host` and `net` go into MakeDriveRow; `text`, `dot` and `buttons` are what must
  // come out. The volume rows vary `host` between the drive's own name, "localhost", "Team
  // (2).local" and nothing, yet each expects plain "Mounted at /m/Team", so the host must not leak
  // into the text.
  struct Case {
    std::string name;
    DriveStatus st;
    bool busy;
    std::string host;
    State net;
    std::string text;
    Status dot;
    DriveButtons buttons;
  } cases[] = {
      {"busy wins over a live session", st(DriveState::kVolume, "/m/Team"), true, "Team.local", State::kOffline,
       "Mounting\u2026", Status::kUnknown, DriveButtons::kMounting},
      {"location", st(DriveState::kLocation, "", "", false, enabled), false, "", State::kOnline,
       "Location in the file manager \u00b7 " + loc, Status::kOnline, DriveButtons::kUnmount},
      {"location waiting for Enable, offline", st(DriveState::kLocation, "", "", false, disabled), false, "",
       State::kOffline, "Enable this Location to finish setting it up \u00b7 offline", Status::kDegraded,
       DriveButtons::kUnmount},
      {"volume named as its label", st(DriveState::kVolume, "/m/Team"), false, "Team.local", State::kOnline,
       "Mounted at /m/Team", Status::kOnline, DriveButtons::kUnmount},
      {"volume without Bonjour", st(DriveState::kVolume, "/m/Team"), false, "localhost", State::kOnline,
       "Mounted at /m/Team", Status::kOnline, DriveButtons::kUnmount},
      {"volume under another name, starting", st(DriveState::kVolume, "/m/Team"), false, "Team (2).local",
       State::kStarting, "Mounted at /m/Team \u00b7 starting", Status::kUnknown,
       DriveButtons::kUnmount},
      {"volume, host unknown, degraded", st(DriveState::kVolume, "/m/Team"), false, "", State::kDegraded,
       "Mounted at /m/Team \u00b7 degraded", Status::kDegraded, DriveButtons::kUnmount},
      {"failed, retry due", st(DriveState::kIdle, "", "sign-in expired", true), false, "", State::kOffline,
       "Not mounted \u00b7 sign-in expired \u00b7 will retry", Status::kOffline, DriveButtons::kRemount},
      {"failed, no retry", st(DriveState::kIdle, "", "sign-in expired"), false, "", State::kOnline,
       "Not mounted \u00b7 sign-in expired", Status::kOffline, DriveButtons::kRemount},
      {"idle", st(DriveState::kIdle), false, "", State::kOffline, "Not mounted", Status::kUnknown,
       DriveButtons::kRemount},
  };
  // Left without accounts, since the state, dot and buttons checked here must come out right
  // without any.
  config::Config cfg;
  for (const auto& c : cases) {
    // The `true` says that something is mounted at `loc`. It is passed for volume and idle rows
    // too, whose expected texts do not mention that folder.
    DriveRow r = MakeDriveRow(c.st, c.busy, c.host, loc, true, c.net, cfg);
    EXPECT_EQ(r.state, c.text) << c.name;
    // The dot does not simply follow the network: "failed, no retry" is online and still expects
    // kOffline, while "idle" is offline and expects kUnknown, because nothing went wrong there.
    EXPECT_EQ(r.status, c.dot) << c.name;
    EXPECT_EQ(r.buttons, c.buttons) << c.name;
  }
  // A Location whose folder has nothing mounted (its presenter is missing or
  // has not started) is never shown as live.
  DriveRow unshown = MakeDriveRow(st(DriveState::kLocation, "", "", false, enabled), false, "", loc, false,
                                  State::kOnline, cfg);
  // The inputs equal those of the "location" case except for the mounted flag, now false. That
  // alone must change the text and turn the dot from kOnline to kDegraded.
  EXPECT_EQ(unshown.state, "Location not shown \u00b7 nothing is mounted at " + loc);
  EXPECT_EQ(unshown.status, Status::kDegraded);
}

TEST(DriveRow, AccountAndSourceLines) {
  config::Config cfg;
  cfg.accounts = {{.id = "u1", .name = "Ada", .email = "ada@x.com", .remote = "tsy-acct-1"},
                  {.id = "s3-r", .name = "B", .remote = "r", .kind = "s3", .detail = "Wasabi \u00b7 eu"}};
  struct Case {
    // The first five strings are profile fields, the last two the expected lines. An empty account
    // means "account signed out" for graph but an empty text for rclone, where a remote can stand
    // without one: "gd" with path "Work/2026" and no source gives "gd:Work/2026 (rclone)".
    std::string backend, account, remote, source, path, want_account, want_source;
  } cases[] = {
      {"graph", "u1", "", "Contoso \u203a Documents", "Reports", "ada@x.com", "Contoso \u203a Documents \u203a /Reports"},
      {"graph", "gone", "", "Contoso", "", "account signed out", "Contoso \u203a /"},
      {"graph", "", "", "Contoso", "a", "account signed out", "Contoso \u203a /a"},
      {"rclone", "s3-r", "r", "bucket", "photos", "Wasabi \u00b7 eu", "bucket \u203a /photos"},
      {"rclone", "", "gd", "", "Work/2026", "", "gd:Work/2026 (rclone)"},
      {"rclone", "gone", "gd", "My Drive", "x", "account signed out", "My Drive \u203a /x"},
      {"demo", "", "", "", "", "", "demo (in-memory)"},
  };
  for (const auto& c : cases) {
    config::Profile p = Drive("D");
    p.backend = c.backend;
    p.account = c.account;
    p.remote = c.remote;
    p.source = c.source;
    p.path = c.path;
    // AccountText needs the settings to look the account up, so an id that is not listed, such as
    // "gone", reads as signed out. SourceOf works from the profile alone.
    EXPECT_EQ(AccountText(cfg, p), c.want_account) << c.backend << " " << c.account;
    EXPECT_EQ(SourceOf(p), c.want_source) << c.backend << " " << c.account;
  }
}

TEST(PlanApply, RestartRules) {
  config::Profile o = Drive("Team");
  // Copies the saved profile and applies one edit, so each case below differs from `o` in a single
  // field.
  auto with = [&](auto f) {
    config::Profile n = o;
    f(n);
    return n;
  };
  config::Profile colour = with([](config::Profile& p) { p.colour = "Red"; });
  config::Profile renamed = with([](config::Profile& p) { p.label = "Team 2"; });
  config::Profile ro = with([](config::Profile& p) { p.read_only = true; });
  // Toggled rather than set, so the profile differs from `o` whatever the default is.
  config::Profile switches = with([](config::Profile& p) { p.auto_mount = !p.auto_mount; });
  // `live` and `hide` are inputs, the last three the expected plan. A colour change restarts a
  // live drive only while icons are shown; a rename is the one edit here that also forgets, and
  // its restart is not quiet.
  struct Case {
    std::string name;
    config::Profile n;
    bool live, hide;
    bool restart, forget, quiet;
  } cases[] = {
      {"not live", colour, false, false, false, false, false},
      {"colour, icons hidden", colour, true, true, false, false, false},
      {"colour, icons shown", colour, true, false, true, false, true},
      {"renamed", renamed, true, true, true, true, false},
      {"read-only", ro, true, true, true, false, true},
      {"switches only", switches, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The old profile comes first and the edited one second; swapped, a rename would be judged
    // from the new label to the old.
    ApplyPlan p = PlanApply(o, c.n, c.live, c.hide);
    EXPECT_EQ(p.restart, c.restart) << c.name;
    EXPECT_EQ(p.forget, c.forget) << c.name;
    EXPECT_EQ(p.quiet, c.quiet) << c.name;
  }
}
