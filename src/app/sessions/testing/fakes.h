// Fakes of the drive sessions' ports and a clock that moves only when the
// test moves it. Each fake records what was asked of it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/sessions/finder_setup.h"
#include "app/sessions/ports.h"
#include "health/health.h"
#include "health/testing/manual_clock.h"

namespace velmora::app::sessions::testing {

using health::testing::ManualClock;

// Volumes whose mounts only mark their folder as mounted.
class FakeVolumes : public Volumes {
 public:
  Result<std::shared_ptr<AttachedVolume>> MountFs(const Context& ctx, std::shared_ptr<vfs::FS> fs,
                                                  const mount::Options& opts) override;
  Result<std::shared_ptr<AttachedVolume>> MountPort(const Context& ctx, int port, const mount::Options& opts) override;
  bool IsMountPoint(const std::string& dir) override;
  Error Cleanup(const std::string& label, const std::string& dir, const log::Logger& log) override;
  Result<std::string> MountPoint(const config::Profile& p) override;

  // The folder of a label without its own mount_dir.
  static std::string DirOf(const std::string& label) { return "/fake/Mounts/" + label; }
  // The volume at `dir` is unmounted behind the app's back.
  void Eject(const std::string& dir);
  // What happened, in order: "mount-fs LABEL", "mount-port LABEL PORT",
  // "unmount DIR", "cleanup LABEL DIR".
  std::vector<std::string> Calls();
  int Count(const std::string& call);
  // The file system last served for the label.
  std::shared_ptr<vfs::FS> Served(const std::string& label);

  // A label in here fails to mount with this error.
  std::map<std::string, Error> fail;

  // Marks the folder of `opts` mounted and records `call`, as a mount would.
  Result<std::shared_ptr<AttachedVolume>> Attach(const mount::Options& opts, std::string call);

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string> mounted_;
  std::map<std::string, std::shared_ptr<vfs::FS>> served_;
  friend class FakeVolume;
};

// rclone as the sessions use it.
class FakeRclone : public RcloneTools {
 public:
  Error Check(const Context& ctx, const std::string& remote_path) override;
  Result<rclone::Road> Road(const Context& ctx) override;
  // Mounted through `volumes` ("rclone-mount R:P" there); fails without it.
  Result<std::shared_ptr<AttachedVolume>> Mount(const Context& ctx, const std::string& remote_path,
                                                const mount::Options& opts) override;
  Result<std::shared_ptr<VolumeServer>> Serve(const Context& ctx, const std::string& remote_path, bool read_only,
                                              const log::Logger& log) override;
  // Keeps the endpoint of a successful start, as the app's daemon does.
  Result<RcEndpoint> Rc(const Context& ctx) override;
  rclone::TokenFunc TokenSource(const std::string& remote) override;
  Result<rclone::Token> FreshToken(const Context& ctx, const std::string& remote) override;

  // Settings (set before use).
  std::map<std::string, Error> check_fail;  // by REMOTE:PATH
  Error serve_error;                        // every Serve fails with it
  rclone::Road road = rclone::Road::kServeNFS;
  Error road_error;                         // every Road fails with it
  std::shared_ptr<FakeVolumes> volumes;     // where Mount mounts
  // Set: runs first in every Mount, with the mount's context and remote (a mount that takes its time).
  std::function<void(const Context&, const std::string&)> while_mounting;
  int rc_failures = 0;                      // the next starts that fail
  Duration rc_start_time{0};                // how long a start takes (real time)
  std::set<std::string> token_fail;         // remotes whose token sources fail
  std::set<std::string> fresh_fail;         // remotes whose FreshToken fails
  std::string token_value = "fake-token";   // every token source gives it

  // What happened.
  std::vector<std::string> Calls();  // "check R:P", "serve R:P", "stop PORT", "rc start", "fresh REMOTE"
  int Count(const std::string& call);
  int token_sources = 0;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<RcEndpoint> rc_;
  int next_port_ = 20490;
};

// The File Provider side in memory.
class FakeLocations : public Locations {
 public:
  struct Descriptor {
    std::string backend, drive_id, path, fs, account, rc_url, rc_auth;
  };

  bool Available() override;
  provider::ExtensionState ExtensionEnabled(const Context& ctx) override;
  Error EnableExtension(const Context& ctx) override;
  Error ContainerAccess() override;
  std::optional<provider::Domain> Find(const Context& ctx, const std::string& label) override;
  Error Add(const Context& ctx, const std::string& label) override;
  Error Remove(const Context& ctx, const std::string& label) override;
  Error Reimport(const Context& ctx, const std::string& label) override;
  Result<bool> WriteDrive(const std::string& remote, const config::Profile& p) override;
  Result<bool> WriteRcloneDrive(const std::string& fs, const RcEndpoint& rc, const config::Profile& p) override;
  void RemoveDrive(const std::string& label) override;
  Error WriteToken(const std::string& remote, const std::string& access_token, SysTime expiry) override;
  std::string Dir(const std::string& label) override { return "/fake/CloudStorage/" + label; }
  Error OpenInFinder(const std::string& label) override;
  Error EnableLocation(const Context& ctx, const std::string& label) override;

  // The user's Enable (or its undoing) of a registered Location.
  void SetEnabled(const std::string& label, bool on);

  // Settings and state, under mu.
  std::mutex mu;
  bool available = true;
  provider::ExtensionState extension{true, true};
  bool enable_takes = true;  // EnableExtension switches `extension` on
  Error enable_error, open_error, add_error, reimport_error;
  Error container_error;
  std::function<void()> container_wait;             // runs inside ContainerAccess (tests block it)
  bool new_enabled = false;                         // new domains start enabled
  std::map<std::string, provider::Domain> domains;  // by label
  std::map<std::string, Descriptor> descriptors;    // by label
  std::map<std::string, std::string> tokens;        // remote -> access token
  std::vector<std::string> calls;                   // "enable-extension", "settings", "probe", "find L", "add L",
                                                    // "remove L", "reimport L", "drive L", "remove-drive L", "token
                                                    // R", "open L", "enable L"
  std::vector<std::string> Calls();
  int Count(const std::string& call);
  // The order of two calls in the log (-1 when missing).
  int IndexOf(const std::string& call);
};

// Setup dialogs that are only recorded; the test presses their buttons.
class FakeDialogs : public SetupDialogs {
 public:
  class Dialog : public SetupDialog {
   public:
    void SetStatus(const std::string& text) override;
    void SetButtonEnabled(int index, bool enabled) override;
    void Close() override;
    bool Open() const override;

    // (UI) The user presses a button of the row, or the dismiss button.
    void Press(const std::string& text);
    void Dismiss();

    DialogContent content;
    std::string status;
    std::vector<bool> enabled;

   private:
    friend class FakeDialogs;
    void Closed(bool dismissed);
    std::weak_ptr<Dialog> self_;
    bool open_ = true;
  };

  std::shared_ptr<SetupDialog> Show(const DialogContent& content) override;

  // Every dialog shown, oldest first.
  std::vector<std::shared_ptr<Dialog>> Shown();
  std::shared_ptr<Dialog> Last();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Dialog>> shown_;
};

}  // namespace velmora::app::sessions::testing
