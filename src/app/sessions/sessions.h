// Drive sessions: one per live drive label. A drive is mounted as a loopback
// NFS network volume (a Graph drive or the demo tree served by our own
// server, an rclone remote served by `rclone serve nfs`) or registered as a
// Location for the File Provider extension. The outcome is recorded per
// label in the App's tables (sess, busy, last_err, retry_at, failures);
// failed mounts are retried on a back-off schedule, a watchdog notices
// volumes unmounted behind the app's back, and the access tokens of live
// Microsoft Locations are republished every five minutes.
//
// Every slow step runs without the main lock; widgets are reached only by
// posting to the UI thread (refreshing the drive rows, the error dialog, the
// Enable prompt). Time comes from the App's clock, so tests run the tickers
// and retry times by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/sessions/ports.h"
#include "provider/platform/sidebar.h"
#include "app/shell/app.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "drives/drives.h"
#include "graph/client.h"
#include "vfs/vfs.h"

namespace velmora::app::sessions {

using namespace std::chrono_literals;

inline constexpr Duration kWatchPeriod = 5s;        // the watchdog's tick
inline constexpr Duration kLostRetry = 5s;          // a lost volume is mounted again after this
inline constexpr Duration kLostStopLimit = 10s;     // stopping a lost volume
inline constexpr Duration kStopLimit = 15s;         // stopping one drive
inline constexpr Duration kTokenPeriod = 300s;      // republishing Location tokens
inline constexpr Duration kPublishLimit = 30s;      // one token publication of the tick
inline constexpr Duration kPreflightLimit = 20s;    // the Microsoft drive check
inline constexpr Duration kRcloneCheckLimit = 25s;  // the Google Drive and S3 drive check
inline constexpr Duration kRegisterLimit = 90s;     // one Location registration
inline constexpr Duration kGraphHttpLimit = 30s;    // Graph requests of the checks and clients

// The wait before the next automatic mount after `failures` failures in a row.
using velmora::drives::Backoff;

// A Google Drive or S3 drive whose account is no longer in the settings.
inline const Error ErrAccountRemoved = Error::New("account removed");

// Whether retrying cannot mend a failed mount (no rclone at all, the drive's
// account removed): such a failure is shown once and not retried until the
// user mounts the drive again.
bool Lasting(const Error& err);

// The error dialog's text of a failed mount: mount "LABEL": ERR.
Error MountError(const std::string& label, const Error& err);

// The drive's Finder icon as ICNS bytes: its custom image when it has one
// that loads, else its glyph in its colour.
Result<std::string> ProfileIcns(const config::Profile& p);

struct Ports {
  std::shared_ptr<Volumes> volumes;
  std::shared_ptr<RcloneTools> rclone;
  std::shared_ptr<Locations> locations;
  // The Graph base address; empty: graph::DefaultBaseURL().
  std::string graph_url;
  // The tree of a drive whose backend is neither "graph" nor "rclone"; unset: the demo tree.
  std::function<std::shared_ptr<vfs::FS>()> demo;
  // The Finder icon of a drive; unset: ProfileIcns.
  std::function<Result<std::string>(const config::Profile&)> icns;
  // The file manager's sidebar, listing each live drive; unset: none.
  std::shared_ptr<provider::platform::Sidebar> sidebar;
};

// Whether a drive of this backend can be a Location: Microsoft, Google Drive
// and S3 drives can, the demo tree cannot.
bool LocationBackend(const config::Profile& p);

class Sessions : public std::enable_shared_from_this<Sessions> {
 public:
  Sessions(App& app, Ports ports);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  const Ports& PortsInUse() const { return ports_; }

  // Whether drives become Locations: the settings' integration ("nfs" no,
  // "provider" yes, else whether the domain helper tool is present). Asked
  // anew for every mount.
  bool UseProvider();
  // Whether the drive becomes a Location when mounted now: a Microsoft,
  // Google Drive or S3 drive while drives become Locations (the demo tree
  // never does).
  bool IsLocation(const config::Profile& p);

  // Mounts one drive and records the outcome; nothing happens when the label
  // is live or mounting. A failure is logged as "mount failed" and, unless
  // quiet, shown as `mount "LABEL": ERR`; unless the drive remounts only by
  // hand, it counts a failure and sets the next automatic mount. A success
  // clears the label's error, retry time and count.
  void StartSession(const config::Profile& p, bool quiet);
  // The roads: a Location, a Graph network volume, an rclone network volume,
  // the demo tree. On success the session is in sess.
  Error MountProfile(const config::Profile& p);
  // The Microsoft drive check: the sign-in remote, its token, the drive on Graph.
  Error Preflight(const config::Profile& p);
  // The Google Drive and S3 drive check: the account, then the folder listed with short limits.
  Error PreflightRclone(const config::Profile& p);
  // The Finder icon overlay over `fs`, unless the settings hide the icons.
  std::shared_ptr<vfs::FS> WithFinderIcon(std::shared_ptr<vfs::FS> fs, const config::Profile& p);
  // The Location road: the drive check, the daemon or the token, the drive
  // descriptor, the domain (added, or re-imported when the source changed),
  // and the Enable prompt when the domain is not enabled.
  Error RegisterLocation(const config::Profile& p);
  // The remote-control daemon, under rc_mu; error: rclone rc server: ERR.
  Result<RcEndpoint> EnsureRc(const Context& ctx);
  // Writes the remote's current access token as its token file.
  Error PublishToken(const Context& ctx, const std::string& remote);

  // One tick of the token publisher: every remote of a live Microsoft
  // Location once.
  void PublishTokens();
  // The token publisher: a tick every 300 s until the app's context ends.
  void RefreshProviderTokens();
  // One tick of the watchdog at `now`: lost volumes leave sess (and are
  // mounted again 5 s later unless they remount by hand); idle drives whose
  // retry time has passed are mounted again quietly, each in a task of its own.
  void WatchTick(health::Time now);
  // The watchdog: a tick every 5 s until the app's context ends.
  void WatchMounts();
  // Re-mounts, each in a task of its own, every drive set to mount at start
  // that `which` takes (unset: all of them).
  void AutoMount(const std::function<bool(const config::Profile&)>& which = nullptr);

  // Stops the drive, clears what a crash left at its folder, mounts it again.
  void Remount(const config::Profile& p, bool quiet);
  // Stops one live drive within 15 s; forget also removes a Location's
  // domain and descriptor. The error, retry time and count stay.
  void StopSessionByLabel(const std::string& label, bool forget);
  // Stops, forgetting, every live drive of the account.
  void StopSessionsFor(const std::string& account_id);
  // The stop steps: a forgotten Location's domain and descriptor, the
  // volume, rclone's server. Failures are logged; every step runs.
  void StopSession(const Context& ctx, const Session& s, bool forget);
  // Removes the label's error, retry time and failure count (takes mu).
  void ForgetState(const std::string& label);

  // The token source of the account's sign-in remote, made on first use.
  rclone::TokenFunc TokenFor(const std::string& account_id);
  void ForgetToken(const std::string& remote);
  // A Graph client signed in as the account, its requests limited to 30 s.
  Result<graph::Client> ClientFor(const std::string& account_id);

 private:
  Result<std::shared_ptr<AttachedVolume>> MountOwn(std::shared_ptr<vfs::FS> fs, const config::Profile& p);
  mount::Options MountOptions(const config::Profile& p) const;
  // Records the mounted drive in sess; when the app has stopped meanwhile
  // (it quit while the drive was mounting), stops the drive instead and
  // gives an error: nothing the app started outlives it.
  Error Keep(Session s);
  Result<graph::Client> GraphClient(const std::string& token) const;
  // Posts `f` to the UI thread unless the app has stopped.
  void Post(std::function<void()> f);
  void PostRefresh();

  App& app_;
  const Ports ports_;
  const std::string graph_url_;
  std::shared_ptr<const net::HttpClient> http_;
};

// Attaches the sessions and the Finder setup to the app about to run: they
// are made with the App (ports from `make_ports`, dialogs from
// `make_dialogs`) and take over the hooks watch_mounts,
// refresh_provider_tokens, auto_mount, use_provider, ensure_provider_ready
// and stop_session.
class SetupDialogs;
void Install(RunOptions& opts, std::function<Ports(App&)> make_ports,
             std::function<std::shared_ptr<SetupDialogs>(App&)> make_dialogs);

}  // namespace velmora::app::sessions
