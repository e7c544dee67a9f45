// The real AccountServices: the rclone program, Microsoft Graph and the
// Google Drive about call.
#include "app/accounts/services.h"

#include "base/desktop.h"
#include "gdrive/gdrive.h"
#include "graph/client.h"
#include "rclone/listing.h"
#include "rclone/program.h"
#include "rclone/remotes.h"
#include "rclone/token.h"

namespace velmora::app {

namespace {

// The HTTP limit of the identity look-ups of a sign-in.
constexpr Duration kLookupLimit = std::chrono::seconds(30);

// A probe of new storage: one try with short limits, so an endpoint that refuses, cannot be found or does
// not answer ends within seconds with rclone's own words (rclone's defaults retry for a minute and more).
const std::vector<std::string> kProbeFlags = {"--contimeout", "5s", "--timeout", "10s", "--low-level-retries", "1",
                                              "--retries", "1"};

// Adapts the port to the rclone, graph and gdrive modules: each method passes its arguments on,
// then narrows the answer to the port's own small types, so the page never depends on the modules'
// types. The two base addresses are the only state. They are set at construction and no method
// changes them.
class Rclone final : public AccountServices {
 public:
  Rclone(std::string graph_base, std::string google_base)
      : graph_base_(std::move(graph_base)), google_base_(std::move(google_base)) {}

  Error Installed() override {
    // The path found is dropped. A default-built Error stands for success here and in ListDirs.
    Result<std::string> p = rclone::Path();
    return p.ok() ? Error() : p.error();
  }
  bool HasRemote(const Context& ctx, std::string_view remote) override { return rclone::HasRemote(ctx, remote); }
  Result<std::string> FreshAccessToken(const Context& ctx, std::string_view remote) override {
    auto t = rclone::FreshToken(ctx, remote);
    if (!t.ok()) return t.error();
    // FreshToken gives more than the port promises; only the access token in it goes to the
    // caller.
    return t->token.access_token;
  }
  Result<SignInToken> Authorize(const Context& ctx, std::string_view backend, const log::Logger& log,
                                std::function<void(const std::string&)> on_url, std::string_view client_id,
                                std::string_view client_secret) override {
    std::vector<std::string> client;
    // The client ID alone decides. When it is empty, the list stays empty and rclone's shared
    // client is used, even if a secret was given. Otherwise the list holds exactly two entries, ID
    // first and secret second.
    if (!client_id.empty()) client = {std::string(client_id), std::string(client_secret)};
    auto t = rclone::AuthorizeBackend(ctx, backend, log, std::move(on_url), client, /*open_browser=*/false);
    if (!t.ok()) return t.error();
    return SignInToken{t->json, t->token.access_token};
  }
  Error OpenBrowser(const std::string& url) override {
    return desktop::XdgLauncher(log::Logger(), "", std::chrono::seconds(10)).Open("", url);
  }
  Result<Person> GraphWhoami(const Context& ctx, std::string_view access_token) override {
    graph::Client c = Client(access_token);
    auto u = c.Whoami(ctx);
    if (!u.ok()) return u.error();
    return Person{u->id, u->display_name, u->Email()};
  }
  Result<OwnDrive> GraphMyDrive(const Context& ctx, std::string_view access_token) override {
    graph::Client c = Client(access_token);
    auto d = c.MyDrive(ctx);
    if (!d.ok()) return d.error();
    return OwnDrive{d->id, d->drive_type};
  }
  Result<Person> GoogleWhoami(const Context& ctx, std::string_view access_token) override {
    // Leaves the third argument out when no base was set, so that gdrive's own default address
    // holds. Passing the empty string on would replace that default.
    auto u = google_base_.empty() ? gdrive::Whoami(ctx, access_token) : gdrive::Whoami(ctx, access_token, google_base_);
    if (!u.ok()) return u.error();
    // Graph ids go out bare and Google ids get a prefix, so ids from the two services stay apart:
    // permission id "p1" becomes "google-p1". Changing the prefix changes the id of each Google
    // person the page sees.
    return Person{"google-" + u->permission_id, u->display_name, u->email};
  }
  Result<std::string> FreeRemoteName(const Context& ctx, std::string_view prefix) override {
    return rclone::FreeRemoteName(ctx, prefix);
  }
  Error DeleteRemote(const Context& ctx, std::string_view remote) override { return rclone::DeleteRemote(ctx, remote); }
  Error CreateOneDriveRemote(const Context& ctx, std::string_view remote, std::string_view token_json,
                             std::string_view drive_id, std::string_view drive_type) override {
    return rclone::CreateRemote(ctx, remote, token_json, drive_id, drive_type);
  }
  Error CreateDriveRemote(const Context& ctx, std::string_view remote, std::string_view token_json,
                          std::string_view client_id, std::string_view client_secret) override {
    return rclone::CreateDriveRemote(ctx, remote, token_json, client_id, client_secret);
  }
  Error CreateS3Remote(const Context& ctx, std::string_view remote, const S3Settings& s3) override {
    // Copied field by field, as the port keeps its own settings type. A field added to S3Settings
    // needs a line here too, or it never reaches rclone. Empty keys are copied as they are, which
    // is how a public bucket is asked for.
    rclone::S3Options o;
    o.provider = s3.provider;
    o.access_key = s3.access_key;
    o.secret_key = s3.secret_key;
    o.region = s3.region;
    o.endpoint = s3.endpoint;
    return rclone::CreateS3Remote(ctx, remote, o);
  }
  Error ListDirs(const Context& ctx, std::string_view remote_path) override {
    // The probe flags cut rclone's retries and waits. The folders listed are thrown away, so
    // storage with no folders passes as long as the listing itself succeeds.
    auto l = rclone::ListDirs(ctx, remote_path, kProbeFlags);
    return l.ok() ? Error() : l.error();
  }
  Error Check(const Context& ctx, std::string_view remote, std::string_view kind, std::string_view root) override {
    return rclone::Check(ctx, remote, kind, root);
  }

 private:
  // Builds a new client for each look-up, since the access token belongs to one call. The token is
  // copied into a string, so the client does not rely on the caller's buffer. The limit has to be
  // set here, after New, for both Graph look-ups to get their 30 s.
  graph::Client Client(std::string_view access_token) const {
    graph::Client c = graph::New(std::string(access_token), graph_base_);
    c.timeout = kLookupLimit;
    return c;
  }

  std::string graph_base_, google_base_;
};

}  // namespace

const std::vector<S3Preset>& S3Presets() {
  // Built once, by the first caller; C++ makes the others wait if several threads arrive together.
  // The table is never changed or freed before the program ends, so callers may keep the
  // reference. The order is that of rclone::S3Providers, which therefore decides what the dialog
  // lists first.
  static const std::vector<S3Preset> kPresets = [] {
    std::vector<S3Preset> out;
    for (const rclone::S3Provider& p : rclone::S3Providers()) out.push_back({p.name, p.value, p.needs_endpoint});
    return out;
  }();
  return kPresets;
}

std::shared_ptr<AccountServices> RcloneServices(std::string graph_base, std::string google_base) {
  return std::make_shared<Rclone>(std::move(graph_base), std::move(google_base));
}

}  // namespace velmora::app
