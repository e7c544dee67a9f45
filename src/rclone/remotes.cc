/*
 * Creates, lists and deletes rclone remotes by handing work to rclone and checking what comes
 * back. The create functions turn their arguments into KEY=VALUE strings and end in ConfigCreate,
 * which validates them, sends one config/create call and then lists the remotes to confirm the
 * result. Nothing is cached here: HasRemote and FreeRemoteName run a new listing on each call, so
 * their answers hold only for that moment.
 */
#include "rclone/remotes.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "internal.h"

namespace velmora::rclone {

namespace {

// config/create through a daemon of our own: the remote's values (tokens,
// keys) never reach a command line. Every value is checked, and the remote
// must exist afterwards.
Error ConfigCreate(const Context& ctx, std::string_view name, std::string_view backend,
                   const std::vector<std::string>& params) {
  if (auto e = CheckValue("remote name", name)) return Errorf("rclone config create: {}", e);
  // DeleteRemote passes the name as a plain argument, where a leading dash would read as a flag.
  if (HasPrefix(name, "-")) return Error::New("rclone config create: remote name begins with \"-\"");
  if (auto e = CheckValue("backend", backend)) return Errorf("rclone config create: {}", e);
  json::Value values = json::Value::object();
  for (const auto& param : params) {
    // A parameter is named by its key only: its value may be a secret.
    size_t eq = param.find('=');
    // Without a "=", find gives npos and substr takes the whole string, so the error below can
    // still name the parameter.
    std::string key = param.substr(0, eq);
    if (eq == std::string::npos) return Error::New(fmt::format("rclone config create: {} has no value", Quote(key)));
    // The whole KEY=VALUE string is checked with the key as its label, which gives messages like
    // "region holds a control character".
    if (auto e = CheckValue(key, param)) return Errorf("rclone config create: {}", e);
    // Only the first "=" splits, so "a=b=c" stores "b=c" under "a". A repeated key keeps its last
    // value.
    values[key] = param.substr(eq + 1);
  }
  json::Value call = {{"name", std::string(name)},
                      {"type", std::string(backend)},
                      {"parameters", std::move(values)},
                      {"opt", {{"nonInteractive", true}}}};
  if (auto reply = ConfigCall(ctx, "config/create", call); !reply) {
    // Passed on without the prefix, so the user reads the plain "not installed" message.
    if (Is(reply.error(), ErrNotInstalled)) return reply.error();
    return Errorf("rclone config create: {}", reply.error());
  }
  // HasRemote is also false when the listing itself fails, so that case ends in this error too.
  if (!HasRemote(ctx, name))
    return Error::New(fmt::format("rclone config create: remote {} was not saved", Quote(name)));
  return {};
}

}  // namespace

const std::vector<S3Provider>& S3Providers() {
  // Built once, on the first call, so the returned reference stays valid. Two presets share the
  // value "Other": a value alone does not identify a preset.
  static const std::vector<S3Provider> kProviders = {
      {"Amazon S3", "AWS", false},
      {"Wasabi", "Wasabi", true},
      {"Backblaze B2", "Other", true},
      {"Cloudflare R2", "Cloudflare", true},
      {"DigitalOcean Spaces", "DigitalOcean", true},
      {"MinIO", "Minio", true},
      {"Other S3-compatible", "Other", true},
  };
  return kProviders;
}

Result<std::vector<std::string>> ListRemotes(const Context& ctx) {
  process::Output out;
  // Standard error is kept out of the output, or rclone's notices would be taken for remote names.
  if (auto e = RunRclone(ctx, {"listremotes"}, &out, StdoutApart())) return e;
  std::vector<std::string> names;
  for (const auto& raw : SplitLines(out.output)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    // Trimming comes first so that the colon is really last. Only one is dropped: "c::" gives
    // "c:".
    if (HasSuffix(line, ":")) line.remove_suffix(1);
    names.emplace_back(line);
  }
  return names;
}

bool HasRemote(const Context& ctx, std::string_view name) {
  auto names = ListRemotes(ctx);
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

Error DeleteRemote(const Context& ctx, std::string_view name) {
  if (auto e = CheckRemotePath(name)) return Errorf("rclone config delete: {}", e);
  process::Output out;
  if (auto e = RunRclone(ctx, {"config", "delete", std::string(name)}, &out)) {
    if (Is(e, ErrNotInstalled)) return e;
    // Joins the exit error and rclone's own line, as in "exit status 2: Error: remote is locked".
    return Errorf("rclone config delete: {}: {}", e, MeaningfulLine(out.output));
  }
  return {};
}

Error CreateRemote(const Context& ctx, std::string_view name, std::string_view token_json, std::string_view drive_id,
                   std::string_view drive_type) {
  return ConfigCreate(ctx, name, "onedrive",
                      {"token=" + std::string(token_json), "drive_id=" + std::string(drive_id),
                       "drive_type=" + std::string(drive_type)});
}

Error CreateDriveRemote(const Context& ctx, std::string_view name, std::string_view token_json,
                        std::string_view client_id, std::string_view client_secret) {
  std::vector<std::string> params{"token=" + std::string(token_json), "scope=drive"};
  // The secret is sent only along with an ID; with an empty ID neither key is written.
  if (!client_id.empty()) {
    params.push_back("client_id=" + std::string(client_id));
    params.push_back("client_secret=" + std::string(client_secret));
  }
  // Passing a vector picks the four-argument overload, not the OneDrive one.
  return CreateRemote(ctx, name, "drive", params);
}

Error CreateS3Remote(const Context& ctx, std::string_view name, const S3Options& o) {
  std::vector<std::string> params{"provider=" + o.provider, "env_auth=false", "access_key_id=" + o.access_key,
                                  "secret_access_key=" + o.secret_key};
  // Empty settings are left out altogether, so the remote gets no blank region or endpoint key.
  if (!o.region.empty()) params.push_back("region=" + o.region);
  if (!o.endpoint.empty()) params.push_back("endpoint=" + o.endpoint);
  return CreateRemote(ctx, name, "s3", params);
}

Error CreateRemote(const Context& ctx, std::string_view name, std::string_view backend,
                   const std::vector<std::string>& params) {
  return ConfigCreate(ctx, name, backend, params);
}

Result<std::string> FreeRemoteName(const Context& ctx, std::string_view prefix) {
  auto names = ListRemotes(ctx);
  if (!names) return names.error();
  // Ends because the list is finite: with numbers 1 and 3 taken, it tries 1, then returns 2. The
  // name is not reserved.
  for (int n = 1;; n++) {
    std::string candidate = std::string(prefix) + std::to_string(n);
    if (std::find(names->begin(), names->end(), candidate) == names->end()) return candidate;
  }
}

}  // namespace velmora::rclone
