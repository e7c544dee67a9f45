// The Google account behind an access token, from the Google Drive v3
// "about" call.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace velmora::gdrive {

// The Google Drive API's base address.
inline constexpr std::string_view kAPIBase = "https://www.googleapis.com";

// The Google account of a token; in the reply it stands under "user".
struct User {
  std::string display_name;   // "displayName"
  std::string email;         // "emailAddress"
  std::string permission_id;  // "permissionId"
};

// GET BASE/drive/v3/about?fields=user with the token as bearer (at most 20 s,
// reply read up to 1 MiB). Errors: google drive: %s with the status's reason
// phrase; google drive: no user in reply; a failure to send unchanged.
Result<User> Whoami(const Context& ctx, std::string_view access_token, std::string_view base = kAPIBase);

}  // namespace velmora::gdrive
