/*
 * Fakes that let the session code run against volumes, rclone, Locations and dialogs held in
 * memory. The first three record calls as text under their own mutex, and tests read them back
 * through Calls and Count. Fields such as fail, serve_error and domains decide what a call
 * returns. FakeRclone::Mount ends in FakeVolumes::Attach, so both share one set of mounted
 * folders. Volumes and servers point back to the fake that made them, which has to outlive their
 * use.
 */
#include "app/sessions/testing/fakes.h"

#include <algorithm>
#include <thread>

#include "provider/shared_folder.h"

namespace velmora::app::sessions::testing {

using namespace std::chrono_literals;

// --- FakeVolumes

class FakeVolume : public AttachedVolume {
 public:
  FakeVolume(FakeVolumes* owner, std::string dir) : owner_(owner), dir_(std::move(dir)) {}
  const std::string& Dir() const override { return dir_; }
  // done_ is guarded by the owner's mutex. A second Unmount succeeds without recording a call or
  // erasing a folder that was mounted again at the same path.
  Error Unmount(const Context&) override {
    std::lock_guard lk(owner_->mu_);
    if (done_) return {};
    done_ = true;
    owner_->calls_.push_back("unmount " + dir_);
    owner_->mounted_.erase(dir_);
    return {};
  }

 private:
  FakeVolumes* owner_;
  std::string dir_;
  bool done_ = false;
};

// The common end of MountFs, MountPort and FakeRclone::Mount. The call is recorded before fail is
// looked up, so a refused mount still counts but adds no folder to mounted_.
Result<std::shared_ptr<AttachedVolume>> FakeVolumes::Attach(const mount::Options& opts, std::string call) {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(call));
  if (auto it = fail.find(opts.label); it != fail.end()) return it->second;
  std::string dir = opts.dir.empty() ? DirOf(opts.label) : opts.dir;
  mounted_.insert(dir);
  return std::shared_ptr<AttachedVolume>(std::make_shared<FakeVolume>(this, dir));
}

Result<std::shared_ptr<AttachedVolume>> FakeVolumes::MountFs(const Context&, std::shared_ptr<vfs::FS> fs,
                                                             const mount::Options& opts) {
  {
    // Attach locks mu_ itself, so this lock has to end first. The file system stays in served_
    // even when Attach then fails.
    std::lock_guard lk(mu_);
    served_[opts.label] = fs;
  }
  return Attach(opts, "mount-fs " + opts.label);
}

Result<std::shared_ptr<AttachedVolume>> FakeVolumes::MountPort(const Context&, int port, const mount::Options& opts) {
  return Attach(opts, "mount-port " + opts.label + " " + std::to_string(port));
}

bool FakeVolumes::IsMountPoint(const std::string& dir) {
  std::lock_guard lk(mu_);
  return mounted_.count(dir) > 0;
}

Error FakeVolumes::Cleanup(const std::string& label, const std::string& dir, const log::Logger&) {
  std::lock_guard lk(mu_);
  calls_.push_back("cleanup " + label + " " + dir);
  return {};
}

Result<std::string> FakeVolumes::MountPoint(const config::Profile& p) {
  return p.mount_dir.empty() ? DirOf(p.label) : p.mount_dir;
}

// Makes the folder vanish without recording a call or telling the FakeVolume, whose later Unmount
// still records its own.
void FakeVolumes::Eject(const std::string& dir) {
  std::lock_guard lk(mu_);
  mounted_.erase(dir);
}

std::vector<std::string> FakeVolumes::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeVolumes::Count(const std::string& call) {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

std::shared_ptr<vfs::FS> FakeVolumes::Served(const std::string& label) {
  std::lock_guard lk(mu_);
  auto it = served_.find(label);
  return it == served_.end() ? nullptr : it->second;
}

// --- FakeRclone

namespace {

class FakeServer : public VolumeServer {
 public:
  FakeServer(int port, std::function<void(int)> on_stop) : port_(port), on_stop_(std::move(on_stop)) {}
  int Port() const override { return port_; }
  Error Stop() override {
    // The exchange lets only the first Stop through, even when several run at once.
    if (!stopped_.exchange(true)) on_stop_(port_);
    return {};
  }

 private:
  int port_;
  std::function<void(int)> on_stop_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Error FakeRclone::Check(const Context&, const std::string& remote_path) {
  std::lock_guard lk(mu_);
  calls_.push_back("check " + remote_path);
  if (auto it = check_fail.find(remote_path); it != check_fail.end()) return it->second;
  return {};
}

Result<rclone::Road> FakeRclone::Road(const Context&) {
  std::lock_guard lk(mu_);
  if (road_error) return road_error;
  return road;
}

Result<std::shared_ptr<AttachedVolume>> FakeRclone::Mount(const Context& ctx, const std::string& remote_path,
                                                          const mount::Options& opts) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back("mount " + remote_path);
  }
  // Runs outside mu_, so the hook can block or call back into this fake, for example Calls,
  // without a deadlock.
  if (while_mounting) while_mounting(ctx, remote_path);
  if (!volumes) return Error::New("no volumes to mount on");
  return volumes->Attach(opts, "rclone-mount " + opts.label + " " + remote_path);
}

Result<std::shared_ptr<VolumeServer>> FakeRclone::Serve(const Context&, const std::string& remote_path, bool,
                                                        const log::Logger&) {
  std::lock_guard lk(mu_);
  calls_.push_back("serve " + remote_path);
  if (serve_error) return serve_error;
  // A failed Serve uses up no port. The callback locks mu_ when Stop runs later, so Stop must not
  // be called with mu_ held.
  return std::shared_ptr<VolumeServer>(std::make_shared<FakeServer>(next_port_++, [this](int port) {
    std::lock_guard lk(mu_);
    calls_.push_back("stop " + std::to_string(port));
  }));
}

// Starts once, then returns the cached endpoint without recording. With rc_failures at 2, the
// first two calls in sequence each record "rc start", wait and fail; the third records, waits and
// fills rc_; the fourth returns at once. The wait runs with mu_ released so that other calls go on
// meanwhile.
Result<RcEndpoint> FakeRclone::Rc(const Context&) {
  {
    std::lock_guard lk(mu_);
    if (rc_) return *rc_;
    calls_.push_back("rc start");
  }
  std::this_thread::sleep_for(rc_start_time);
  std::lock_guard lk(mu_);
  if (rc_failures > 0) {
    rc_failures--;
    return Error::New("rclone rcd exited: exit status 1");
  }
  rc_ = RcEndpoint{"http://127.0.0.1:5572", "dmVsbW9yYXJjZDpzZWNyZXQ="};
  return *rc_;
}

// Whether the returned function fails, and its value, are settled here and copied in. Later
// changes to token_fail or token_value reach only functions made afterwards.
rclone::TokenFunc FakeRclone::TokenSource(const std::string& remote) {
  std::lock_guard lk(mu_);
  token_sources++;
  bool fails = remote.empty() || token_fail.count(remote);
  std::string value = token_value;
  return [fails, value](const Context&) -> Result<std::string> {
    if (fails) return Error::New("no account: sign in again");
    return value;
  };
}

Result<rclone::Token> FakeRclone::FreshToken(const Context&, const std::string& remote) {
  std::lock_guard lk(mu_);
  calls_.push_back("fresh " + remote);
  if (fresh_fail.count(remote)) return Error::New("token refresh failed: invalid_grant");
  rclone::Token t;
  t.access_token = "access-" + remote;
  t.expiry = SysTime::clock::now() + 1h;
  return t;
}

std::vector<std::string> FakeRclone::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeRclone::Count(const std::string& call) {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

// --- FakeLocations

bool FakeLocations::Available() {
  std::lock_guard lk(mu);
  return available;
}

provider::ExtensionState FakeLocations::ExtensionEnabled(const Context&) {
  std::lock_guard lk(mu);
  calls.push_back("extension?");
  return extension;
}

Error FakeLocations::EnableExtension(const Context&) {
  std::lock_guard lk(mu);
  calls.push_back("enable-extension");
  if (enable_error) return enable_error;
  // With enable_takes false the call reports success yet leaves extension as it was, so only
  // ExtensionEnabled tells the real outcome.
  if (enable_takes) extension = {true, true};
  return {};
}

Error FakeLocations::ContainerAccess() {
  std::function<void()> wait;
  {
    std::lock_guard lk(mu);
    calls.push_back("probe");
    // Copied under the lock but run without it, so a probe can hang while other calls proceed.
    // container_error is read after the wait, so a value set meanwhile is the one returned.
    wait = container_wait;
  }
  if (wait) wait();
  std::lock_guard lk(mu);
  return container_error;
}

std::optional<provider::Domain> FakeLocations::Find(const Context&, const std::string& label) {
  std::lock_guard lk(mu);
  calls.push_back("find " + label);
  auto it = domains.find(label);
  if (it == domains.end()) return std::nullopt;
  return it->second;
}

Error FakeLocations::Add(const Context&, const std::string& label) {
  std::lock_guard lk(mu);
  calls.push_back("add " + label);
  if (add_error) return add_error;
  // Replaces an existing registration of the label, its enabled flag included.
  domains[label] = provider::Domain{provider::Slug(label), label, new_enabled};
  return {};
}

Error FakeLocations::Remove(const Context&, const std::string& label) {
  std::lock_guard lk(mu);
  calls.push_back("remove " + label);
  if (!domains.erase(label)) return Errorf("no such File Provider domain {}", provider::Slug(label));
  return {};
}

Error FakeLocations::Reimport(const Context&, const std::string& label) {
  std::lock_guard lk(mu);
  calls.push_back("reimport " + label);
  return reimport_error;
}

namespace {

// Leaves out the remote and the rc endpoint, so a change in those alone does not count as a new
// source.
bool SameSource(const FakeLocations::Descriptor& a, const FakeLocations::Descriptor& b) {
  return a.backend == b.backend && a.drive_id == b.drive_id && a.path == b.path && a.fs == b.fs;
}

}  // namespace

Result<bool> FakeLocations::WriteDrive(const std::string& remote, const config::Profile& p) {
  std::lock_guard lk(mu);
  calls.push_back("drive " + p.label);
  Descriptor d{"", p.drive_id, p.path, "", remote, "", ""};
  auto it = descriptors.find(p.label);
  // True for a first write or a changed source. The descriptor is stored either way: the same
  // drive written with another remote returns false but keeps the new remote.
  bool changed = it == descriptors.end() || !SameSource(it->second, d);
  descriptors[p.label] = d;
  return changed;
}

Result<bool> FakeLocations::WriteRcloneDrive(const std::string& fs, const RcEndpoint& rc, const config::Profile& p) {
  std::lock_guard lk(mu);
  calls.push_back("drive " + p.label);
  Descriptor d{"rclone", "", p.path, fs, "", rc.url, rc.auth};
  auto it = descriptors.find(p.label);
  bool changed = it == descriptors.end() || !SameSource(it->second, d);
  descriptors[p.label] = d;
  return changed;
}

void FakeLocations::RemoveDrive(const std::string& label) {
  std::lock_guard lk(mu);
  calls.push_back("remove-drive " + label);
  descriptors.erase(label);
}

Error FakeLocations::WriteToken(const std::string& remote, const std::string& access_token, SysTime) {
  std::lock_guard lk(mu);
  calls.push_back("token " + remote);
  tokens[remote] = access_token;
  return {};
}

Error FakeLocations::OpenInFinder(const std::string& label) {
  std::lock_guard lk(mu);
  calls.push_back("open " + label);
  return open_error;
}

Error FakeLocations::EnableLocation(const Context&, const std::string& label) {
  std::lock_guard lk(mu);
  calls.push_back("enable " + label);
  auto it = domains.find(label);
  if (it == domains.end()) return Errorf("no such File Provider domain {}", provider::Slug(label));
  it->second.enabled = true;
  return {};
}

void FakeLocations::SetEnabled(const std::string& label, bool on) {
  std::lock_guard lk(mu);
  // Creates the domain when the label has none, where EnableLocation would return an error.
  domains[label].enabled = on;
}

std::vector<std::string> FakeLocations::Calls() {
  std::lock_guard lk(mu);
  return calls;
}

int FakeLocations::Count(const std::string& call) {
  std::lock_guard lk(mu);
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// Gives the place of the first matching call, or -1, for checks of order: after "add a" and "open
// a", the index of "open a" is 1.
int FakeLocations::IndexOf(const std::string& call) {
  std::lock_guard lk(mu);
  auto it = std::find(calls.begin(), calls.end(), call);
  return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
}

// --- FakeDialogs

void FakeDialogs::Dialog::SetStatus(const std::string& text) {
  if (open_) status = text;
}

void FakeDialogs::Dialog::SetButtonEnabled(int index, bool on) {
  if (open_ && index >= 0 && index < static_cast<int>(enabled.size())) enabled[index] = on;
}

void FakeDialogs::Dialog::Close() { Closed(false); }

bool FakeDialogs::Dialog::Open() const { return open_; }

// Close and Dismiss both end here. open_ is cleared before the callback, so a closed handler that
// calls Close again returns at once instead of recursing.
void FakeDialogs::Dialog::Closed(bool dismissed) {
  if (!open_) return;
  open_ = false;
  if (content.closed) content.closed(dismissed);
}

void FakeDialogs::Dialog::Press(const std::string& text) {
  if (!open_) return;
  for (size_t i = 0; i < content.buttons.size(); i++) {
    // A disabled button is passed over, so a later enabled one with the same text is pressed. Show
    // sizes enabled to the buttons, which keeps the index in range.
    if (content.buttons[i].text != text || !enabled[i]) continue;
    if (content.buttons[i].pressed) content.buttons[i].pressed(self_.lock());
    return;
  }
}

void FakeDialogs::Dialog::Dismiss() { Closed(true); }

std::shared_ptr<SetupDialog> FakeDialogs::Show(const DialogContent& content) {
  auto d = std::make_shared<Dialog>();
  d->content = content;
  d->enabled.assign(content.buttons.size(), true);
  // Set before the dialog is handed out, because Press locks it to give the handler an owning
  // pointer. Being weak, it does not keep the dialog alive by itself.
  d->self_ = d;
  std::lock_guard lk(mu_);
  shown_.push_back(d);
  return d;
}

std::vector<std::shared_ptr<FakeDialogs::Dialog>> FakeDialogs::Shown() {
  std::lock_guard lk(mu_);
  return shown_;
}

std::shared_ptr<FakeDialogs::Dialog> FakeDialogs::Last() {
  std::lock_guard lk(mu_);
  return shown_.empty() ? nullptr : shown_.back();
}

}  // namespace velmora::app::sessions::testing
