// rclone remotes: named entries of rclone's own configuration, made, listed
// and deleted only through rclone commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace velmora::rclone {

// The settings of a new S3 remote; Region and Endpoint may be empty.
struct S3Options {
  std::string provider;  // rclone's provider value
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string endpoint;
};

// One S3 service preset.
struct S3Provider {
  std::string name;     // label shown to the user
  std::string value;    // rclone's provider value
  bool needs_endpoint;  // the service needs an endpoint address
};

// The presets, in the order the S3 dialog offers them.
const std::vector<S3Provider>& S3Providers();

// The names of all configured remotes (`rclone listremotes`).
Result<std::vector<std::string>> ListRemotes(const Context& ctx);
// True when ListRemotes succeeds and lists exactly `name`.
bool HasRemote(const Context& ctx, std::string_view name);
// `rclone config delete NAME`. Error: rclone config delete: %w: %s.
Error DeleteRemote(const Context& ctx, std::string_view name);

// A Microsoft OneDrive remote holding a sign-in's token JSON.
Error CreateRemote(const Context& ctx, std::string_view name, std::string_view token_json, std::string_view drive_id,
                   std::string_view drive_type);
// A Google Drive remote; client ID and secret may be empty.
Error CreateDriveRemote(const Context& ctx, std::string_view name, std::string_view token_json,
                        std::string_view client_id, std::string_view client_secret);
// An S3 remote.
Error CreateS3Remote(const Context& ctx, std::string_view name, const S3Options& opts);
// The common step: rclone's config/create of NAME with BACKEND and the
// KEY=VALUE parameters, without questions, then the remote must be listed.
// The values (tokens, keys, client secrets) reach rclone through its remote
// control on loopback, never on a command line. Values holding a control
// character are refused before rclone runs. Errors: rclone config create:
// %s (rclone's words), and rclone config create: remote %q was not saved.
Error CreateRemote(const Context& ctx, std::string_view name, std::string_view backend,
                   const std::vector<std::string>& params);

// `prefix` followed by the lowest number from 1 that no remote uses.
Result<std::string> FreeRemoteName(const Context& ctx, std::string_view prefix);

}  // namespace velmora::rclone
