/*
 * Asks the Drive API who owns an access token. The status is checked first, then the body is
 * parsed and the three user fields are copied out, with the permission id deciding whether the
 * reply names a user at all.
 */
#include "base/json.h"
#include "gdrive/gdrive.h"
#include "net/http.h"

namespace velmora::gdrive {

namespace {

constexpr auto kLimit = std::chrono::seconds(20);
constexpr size_t kMaxReply = 1 << 20;

// Built on the first call and then shared by later ones.
const net::HttpClient& DefaultClient() {
  static const net::HttpClient kClient;
  return kClient;
}

}  // namespace

Result<User> Whoami(const Context& parent, std::string_view access_token, std::string_view base) {
  auto [ctx, cancel] = WithTimeout(parent, kLimit);
  net::Request req;
  req.url = std::string(base) + "/drive/v3/about?fields=user";
  req.headers = {{"Authorization", "Bearer " + std::string(access_token)}};
  req.max_body = kMaxReply;
  auto resp = DefaultClient().Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error::New("google drive: " + net::StatusText(resp->status));
  auto doc = json::Parse(resp->body);
  if (!doc) return doc.error();
  const nlohmann::json* user = json::Find(*doc, "user");
  // A missing or null user is read as one without fields, so it ends at the permission id check
  // below. It is static because the pointer user may refer to it.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!user || user->is_null()) user = &kEmpty;
  if (!user->is_object()) return Error::New("json: cannot unmarshal " + std::string(user->type_name()) + " into User");
  User u;
  for (auto [field, key] : {std::pair{&u.display_name, "displayName"}, std::pair{&u.email, "emailAddress"},
                            std::pair{&u.permission_id, "permissionId"}}) {
    auto v = json::GetString(*user, key);
    if (!v) return v.error();
    *field = *v;
  }
  if (u.permission_id.empty()) return Error::New("google drive: no user in reply");
  return u;
}

}  // namespace velmora::gdrive
