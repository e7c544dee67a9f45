/*
 * Plays the account services in memory, so tests can drive the page without rclone, a browser or a
 * network. Most methods first add a line to the call record, then give the error the test set, or
 * else the value it set. Creating and deleting remotes changes one shared set, which the look-up
 * of a remote and the search for a free name read. One mutex guards that set, the record and the
 * two flags of a waiting sign-in; the other set-up fields are read without it, so a test sets them
 * before the calls. To hold a sign-in open, a test starts it on another thread, calls
 * WaitForSignIn, then Release or cancels the context.
 */
#include "app/accounts/testing/fake_services.h"

#include <fmt/format.h>

namespace velmora::app::testing {

using namespace std::chrono_literals;

// Takes mu_ itself, and a std::mutex cannot be locked twice by one thread. Methods that also need
// the lock must therefore call this before they take it.
void FakeServices::Call(std::string c) {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(c));
}

std::vector<std::string> FakeServices::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

std::set<std::string> FakeServices::Remotes() {
  std::lock_guard lk(mu_);
  return remotes;
}

Error FakeServices::Installed() { return installed; }

bool FakeServices::HasRemote(const Context&, std::string_view remote) {
  std::lock_guard lk(mu_);
  return remotes.count(std::string(remote)) > 0;
}

Result<std::string> FakeServices::FreshAccessToken(const Context&, std::string_view remote) {
  Call(fmt::format("fresh {}", remote));
  if (fresh_error) return fresh_error;
  // Differs from the default sign-in token "at-1", so the record shows which one a look-up used:
  // "graph whoami at-legacy" or "graph whoami at-1".
  return std::string("at-legacy");
}

Result<SignInToken> FakeServices::Authorize(const Context& ctx, std::string_view backend, const log::Logger&,
                                            std::function<void(const std::string&)> on_url,
                                            std::string_view client_id, std::string_view client_secret) {
  // The secret is recorded only as a marker. With no own client both places are empty, so the line
  // is "authorize onedrive" followed by two spaces.
  Call(fmt::format("authorize {} {} {}", backend, client_id, client_secret.empty() ? "" : "<secret>"));
  // Runs before mu_ is taken, so on_url may call back into this object, for example OpenBrowser,
  // without a deadlock.
  for (const std::string& u : urls)
    if (on_url) on_url(u);
  if (sign_in == SignIn::kWait) {
    std::unique_lock lk(mu_);
    waiting_ = true;
    // Forgets any earlier Release, so one made before the sign-in waits has no effect. This is why
    // a test calls WaitForSignIn first.
    released_ = false;
    // Wakes WaitForSignIn. The loop below waits in steps of 5 ms because a cancelled context does
    // not signal cv_.
    cv_.notify_all();
    while (!released_ && !ctx.Done()) cv_.wait_for(lk, 5ms);
    waiting_ = false;
    // When Release and a cancel both happen, Release wins. An authorize_error still applies after
    // it.
    if (!released_) return ctx.Err();
  }
  if (authorize_error) return authorize_error;
  return token;
}

Error FakeServices::OpenBrowser(const std::string& url) {
  Call("browser " + url);
  return browser_error;
}

void FakeServices::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  cv_.notify_all();
}

bool FakeServices::WaitForSignIn() {
  std::unique_lock lk(mu_);
  // Returns at once if a sign-in already waits, and false if none does within 10 s.
  return cv_.wait_for(lk, 10s, [&] { return waiting_; });
}

Result<Person> FakeServices::GraphWhoami(const Context&, std::string_view access_token) {
  Call(fmt::format("graph whoami {}", access_token));
  if (graph_error) return graph_error;
  return graph_user;
}

Result<OwnDrive> FakeServices::GraphMyDrive(const Context&, std::string_view) {
  if (my_drive_error) return my_drive_error;
  return my_drive;
}

Result<Person> FakeServices::GoogleWhoami(const Context&, std::string_view access_token) {
  Call(fmt::format("google whoami {}", access_token));
  return google_user;
}

Result<std::string> FakeServices::FreeRemoteName(const Context&, std::string_view prefix) {
  std::lock_guard lk(mu_);
  // Fills gaps: with "s31" and "s33" taken, prefix "s3" gives "s32". The name is not reserved, so
  // a second call before the create gives it again.
  for (int n = 1;; n++) {
    std::string name = fmt::format("{}{}", prefix, n);
    if (!remotes.count(name)) return name;
  }
}

Error FakeServices::DeleteRemote(const Context&, std::string_view remote) {
  Call(fmt::format("delete {}", remote));
  std::lock_guard lk(mu_);
  if (!remotes.erase(std::string(remote))) return Error::New(fmt::format("rclone config delete: no remote {}", remote));
  return {};
}

Error FakeServices::CreateOneDriveRemote(const Context&, std::string_view remote, std::string_view token_json,
                                         std::string_view drive_id, std::string_view drive_type) {
  // Recorded even when create_error makes the call fail; the remote is then not added.
  Call(fmt::format("create onedrive {} {} {} {}", remote, token_json, drive_id, drive_type));
  if (create_error) return create_error;
  std::lock_guard lk(mu_);
  remotes.insert(std::string(remote));
  return {};
}

Error FakeServices::CreateDriveRemote(const Context&, std::string_view remote, std::string_view token_json,
                                      std::string_view client_id, std::string_view) {
  Call(fmt::format("create drive {} {} {}", remote, token_json, client_id));
  if (create_error) return create_error;
  std::lock_guard lk(mu_);
  remotes.insert(std::string(remote));
  return {};
}

Error FakeServices::CreateS3Remote(const Context&, std::string_view remote, const S3Settings& s3) {
  Call(fmt::format("create s3 {} {} {} {} {}", remote, s3.provider, s3.access_key, s3.region, s3.endpoint));
  if (create_error) return create_error;
  std::lock_guard lk(mu_);
  remotes.insert(std::string(remote));
  return {};
}

Error FakeServices::ListDirs(const Context& ctx, std::string_view remote_path) {
  Call(fmt::format("list {}", remote_path));
  // Blocks without holding mu_, so other calls go on meanwhile. The context must end at some
  // point, or this never returns.
  if (list_hangs) {
    ctx.Wait();
    return Errorf("rclone: {}", ctx.Err());
  }
  // Matches the whole "remote:path", so an error set for "s31:" does not affect "s31:bucket".
  auto it = list_errors.find(std::string(remote_path));
  return it == list_errors.end() ? Error() : it->second;
}

Error FakeServices::Check(const Context&, std::string_view remote, std::string_view kind, std::string_view root) {
  Call(fmt::format("check {} {} {}", remote, kind, root));
  auto it = check_errors.find(std::string(remote));
  return it == check_errors.end() ? Error() : it->second;
}

}  // namespace velmora::app::testing
