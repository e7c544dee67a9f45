// The words of the Accounts page and the S3 dialog, made from the settings
// alone: account rows and their state lines, the sign-out question, the own
// Google client's rule, and the S3 dialog's hint, check and service line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/services.h"
#include "base/error.h"
#include "config/config.h"

namespace velmora::app {

// Texts of the sign-in card.
inline constexpr std::string_view kWaitingText =
    "Waiting for the browser sign-in\u2026 finish it in the browser, then come back here.";
inline constexpr std::string_view kCancelledText = "Sign-in cancelled.";
inline constexpr std::string_view kTimedOutText = "Sign-in timed out after 10 minutes. Try again.";
inline constexpr std::string_view kNoRcloneText = "rclone is not installed: sudo apt install rclone";

// What "Reopen sign-in page" says when no browser could be opened.
inline constexpr char kNoBrowserReopen[] =
    "No browser could be opened on this computer. Open the sign-in address shown on the Accounts page in a "
    "browser yourself, then come back here.";
// The sign-in card's line over the sign-in address when no browser could be
// opened: why, and what to do with the address.
std::string NoBrowserText(const Error& why);

// Account states set by the start-up check.
inline constexpr std::string_view kExpiredStatus = "sign-in expired, add the account again";
inline constexpr std::string_view kUnreachablePrefix = "cannot reach the storage: ";

// The state line: the kind's name, " · N drive(s)", then " · " and the
// status text, else " · connected" (S3) or " · signed in"; a Google account
// while no own Google client is set ends with the shared-key remark.
std::string StateLine(const config::Account& a, int drives, std::string_view status, bool own_google_client);

// One card of the Accounts page.
struct AccountRow {
  config::Account account;
  int drives = 0;         // profiles whose account is this one's id
  std::string subtitle;   // the e-mail, else the detail
  std::string state;      // StateLine
  std::string button;     // "Remove" (S3) or "Sign out"
  std::string icon;       // the button's icon (app/icons.h): "logout"
};

// The cards in the settings' order; `status` holds the check results by account id.
std::vector<AccountRow> AccountRows(const config::Config& cfg, const std::map<std::string, std::string>& status);

// The sign-out confirmation: "Sign out" / "Sign out <e-mail>?", or for S3
// "Remove" / "Remove <name> and forget its keys?", and with drives the
// paragraph on what becomes of them.
struct Prompt {
  std::string title;
  std::string message;
};
Prompt SignOutPrompt(const config::Account& a, int drives);

// The own Google client's pair rule (values trimmed): both or neither.
// Error: "enter both the client ID and the client secret, or neither".
Error CheckGoogleClient(std::string_view id, std::string_view secret);

// What the S3 dialog's form holds.
struct S3Form {
  std::string name;
  std::string service;  // a preset's name
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string endpoint;
  std::string bucket;
};

// The hint under "Endpoint": "Required for <service>" when the preset needs an
// endpoint, else "Leave blank for Amazon S3".
std::string EndpointHint(const S3Preset& p);
// The Endpoint entry's placeholder: an address of the preset's own service
// ("https://s3.eu-central-1.wasabisys.com" for Wasabi); for Amazon S3, which
// needs none, "Not needed for Amazon S3".
std::string EndpointPlaceholder(const S3Preset& p);

// The preset of a name; the first ("Amazon S3") for an unknown one.
const S3Preset& PresetNamed(std::string_view name);

// A connection the form asks for, with every entry trimmed.
struct S3Request {
  std::string label;    // the name entered, else the service's name
  std::string service;  // the preset's name
  std::string bucket;
  S3Settings settings;
};

// The form's entries trimmed into a request; "<service> needs an endpoint URL"
// when the preset needs one and none is given.
Result<S3Request> PrepareS3(const S3Form& form);

// The account's detail: the service, " · " and the endpoint without a leading
// "https://" then "http://", " · " and the region, " · bucket " and the bucket
// (each only when given).
std::string ServiceLine(const S3Request& r);

// The probe's failure: "could not list <bucket>: <err>", or without a bucket
// "could not list buckets: <err>. If the keys only allow one bucket, enter its name".
Error ProbeError(std::string_view bucket, const Error& err);

// `err` with every occurrence of each non-empty secret in its text replaced
// by "[hidden]" (a new error of that text); `err` itself when none occurs.
Error HideSecrets(const Error& err, const std::vector<std::string>& secrets);

}  // namespace velmora::app
