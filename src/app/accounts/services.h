// What the Accounts page needs of rclone, Microsoft Graph, Google Drive and
// the desktop's browser:
// one port, so the page's logic runs against a fake in tests. The real one
// (RcloneServices) runs the rclone program and talks to the services.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace velmora::app {

// One S3 service the dialog offers.
struct S3Preset {
  std::string name;   // shown to the user
  std::string value;  // rclone's provider value
  bool needs_endpoint = false;
};

// The S3 presets in the order the dialog lists them ("Amazon S3" first).
const std::vector<S3Preset>& S3Presets();

// The settings of a new S3 remote. Empty keys make a remote for a public bucket.
struct S3Settings {
  std::string provider;  // rclone's provider value
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string endpoint;
};

// The token a browser sign-in gave: its JSON as rclone printed it, and the
// access token in it. Neither is ever logged.
struct SignInToken {
  std::string json;
  std::string access_token;
};

// Who a token belongs to.
struct Person {
  std::string id;            // Graph: the user's id; Google: the permission id
  std::string display_name;  // as the service gives it
  std::string email;         // Graph: mail, else the user principal name
};

// The user's own Microsoft drive.
struct OwnDrive {
  std::string id;
  std::string type;  // "personal", "business", ...
};

class AccountServices {
 public:
  virtual ~AccountServices() = default;

  // Whether the rclone program can be found; its error when not.
  virtual Error Installed() = 0;
  virtual bool HasRemote(const Context& ctx, std::string_view remote) = 0;
  // A current access token of the remote (renewed when close to its end).
  virtual Result<std::string> FreshAccessToken(const Context& ctx, std::string_view remote) = 0;
  // The browser sign-in of an rclone backend ("onedrive", "drive"); `client`
  // is the own Google client ID and secret (both empty: the shared one).
  // `on_url` gets each local sign-in address rclone reports; rclone opens no
  // browser itself (OpenBrowser does). A cancelled context gives the
  // context's own error.
  virtual Result<SignInToken> Authorize(const Context& ctx, std::string_view backend, const log::Logger& log,
                                        std::function<void(const std::string&)> on_url, std::string_view client_id,
                                        std::string_view client_secret) = 0;
  // Opens an address in the desktop's browser; the error says why none opened.
  // It may take a while to learn (a background task).
  virtual Error OpenBrowser(const std::string& url) = 0;
  virtual Result<Person> GraphWhoami(const Context& ctx, std::string_view access_token) = 0;
  virtual Result<OwnDrive> GraphMyDrive(const Context& ctx, std::string_view access_token) = 0;
  virtual Result<Person> GoogleWhoami(const Context& ctx, std::string_view access_token) = 0;

  // `prefix` and the lowest number no remote uses.
  virtual Result<std::string> FreeRemoteName(const Context& ctx, std::string_view prefix) = 0;
  virtual Error DeleteRemote(const Context& ctx, std::string_view remote) = 0;
  virtual Error CreateOneDriveRemote(const Context& ctx, std::string_view remote, std::string_view token_json,
                                     std::string_view drive_id, std::string_view drive_type) = 0;
  virtual Error CreateDriveRemote(const Context& ctx, std::string_view remote, std::string_view token_json,
                                  std::string_view client_id, std::string_view client_secret) = 0;
  virtual Error CreateS3Remote(const Context& ctx, std::string_view remote, const S3Settings& s3) = 0;
  // Lists the folders of "remote:path" as a probe of new storage; only
  // success or the error matters. An endpoint that does not answer fails
  // within seconds with rclone's own error.
  virtual Error ListDirs(const Context& ctx, std::string_view remote_path) = 0;
  // Whether an account still works (at most 30 s).
  virtual Error Check(const Context& ctx, std::string_view remote, std::string_view kind, std::string_view root) = 0;
};

// The real services: the rclone program, Graph at `graph_base` (empty: the
// default, VELMORA_GRAPH_URL when set) and Google Drive at `google_base`
// (empty: Google's own).
std::shared_ptr<AccountServices> RcloneServices(std::string graph_base = {}, std::string google_base = {});

}  // namespace velmora::app
