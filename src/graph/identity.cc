// Whoami: the account behind a token, from Graph or from the token's claims.
#include "base/base64.h"
#include "base/json.h"
#include "graph/client.h"

namespace velmora::graph {

namespace {

// The account named by the token's claims (the signature is not examined:
// the claims only name the account), or nothing.
std::optional<User> FromClaims(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto raw = base64::Decode(payload, base64::kRawURLEncoding);
  if (!raw) return std::nullopt;
  auto claims = json::Parse(*raw);
  if (!claims || !claims->is_object()) return std::nullopt;
  std::string oid, name, upn, unique_name, email;
  for (auto [key, dst] : {std::pair{"oid", &oid}, {"name", &name}, {"upn", &upn}, {"unique_name", &unique_name},
                          {"email", &email}}) {
    auto v = json::GetString(*claims, key);
    if (!v) return std::nullopt;
    *dst = std::move(*v);
  }
  if (oid.empty()) return std::nullopt;
  return User{oid, CleanName(name), upn.empty() ? unique_name : upn, email};
}

}  // namespace

Result<User> Client::Whoami(const Context& ctx) const {
  auto me = Me(ctx);
  if (me && !me->id.empty()) return me;
  if (auto u = FromClaims(token)) return *u;
  auto drive = MyDrive(ctx);
  if (!drive) return me ? drive.error() : me.error();
  User u;
  u.id = "drive:" + drive->id;
  u.display_name = drive->owner.user.display_name;
  return u;
}

}  // namespace velmora::graph
