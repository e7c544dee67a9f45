/*
 * Turns settings, check results and form entries into the words and requests that the Accounts
 * page and the S3 dialog use. Nothing here keeps state or talks to a server; the S3 path runs from
 * PresetNamed through PrepareS3, whose trimmed request ServiceLine then describes. Errors on the
 * way back go through ProbeError for context and HideSecrets to keep keys out of the text.
 */
#include "app/accounts/texts.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::app {

std::string StateLine(const config::Account& a, int drives, std::string_view status, bool own_google_client) {
  const std::string kind = a.KindOf();
  std::string line = config::KindName(kind);
  line += fmt::format(" \u00b7 {} drive{}", drives, drives == 1 ? "" : "s");
  if (!status.empty()) line += " \u00b7 " + std::string(status);
  else line += kind == "s3" ? " \u00b7 connected" : " \u00b7 signed in";
  // Added after a status too, so an expired Google account can show both the expiry and this
  // remark.
  if (kind == "google" && !own_google_client) line += " \u00b7 shared Google API key (sign in again to use your own)";
  return line;
}

std::string NoBrowserText(const Error& why) {
  return "No browser opened here (" + why.message() +
         "). Open this address in a browser on this computer to sign in, then come back here:";
}

std::vector<AccountRow> AccountRows(const config::Config& cfg, const std::map<std::string, std::string>& status) {
  std::vector<AccountRow> rows;
  for (const config::Account& a : cfg.accounts) {
    AccountRow r;
    r.account = a;
    r.drives = cfg.DrivesFor(a.id);
    r.subtitle = a.Subtitle();
    auto it = status.find(a.id);
    // An id missing from `status` counts as an empty status and gets the default words. The
    // conditional makes a temporary string, which lives until StateLine returns, so passing it as
    // a view holds.
    r.state = StateLine(a, r.drives, it == status.end() ? "" : it->second, !cfg.google_client_id.empty());
    const bool s3 = a.KindOf() == "s3";
    r.button = s3 ? "Remove" : "Sign out";
    r.icon = "logout";
    rows.push_back(std::move(r));
  }
  return rows;
}

Prompt SignOutPrompt(const config::Account& a, int drives) {
  Prompt p;
  if (a.KindOf() == "s3") {
    p.title = "Remove";
    p.message = fmt::format("Remove {} and forget its keys?", a.name);
  } else {
    p.title = "Sign out";
    p.message = fmt::format("Sign out {}?", a.Subtitle());
  }
  if (drives > 0)
    p.message += fmt::format(
        "\n\n{} drive(s) use this account. They will be unmounted and stay listed until you add the account again "
        "or forget them.",
        drives);
  return p;
}

Error CheckGoogleClient(std::string_view id, std::string_view secret) {
  // Comparing the two emptiness results catches just the mixed case: "id" with " " gives false !=
  // true and fails, while two blanks give true on both sides and pass.
  if (TrimSpace(id).empty() != TrimSpace(secret).empty())
    return Error::New("enter both the client ID and the client secret, or neither");
  return {};
}

std::string EndpointHint(const S3Preset& p) {
  return p.needs_endpoint ? "Required for " + p.name : "Leave blank for Amazon S3";
}

std::string EndpointPlaceholder(const S3Preset& p) {
  static const std::pair<std::string_view, std::string_view> kExamples[] = {
      {"Wasabi", "https://s3.eu-central-1.wasabisys.com"},
      {"Backblaze B2", "https://s3.us-west-004.backblazeb2.com"},
      {"Cloudflare R2", "https://ACCOUNT-ID.r2.cloudflarestorage.com"},
      {"DigitalOcean Spaces", "https://fra1.digitaloceanspaces.com"},
      {"MinIO", "https://minio.example.com:9000"},
  };
  if (!p.needs_endpoint) return "Not needed for " + p.name;
  // Names must match the preset's exactly; a preset that needs an endpoint but has no entry here
  // gets the generic address below.
  for (const auto& [name, example] : kExamples)
    if (name == p.name) return std::string(example);
  return "https://s3.example.com";
}

const S3Preset& PresetNamed(std::string_view name) {
  for (const S3Preset& p : S3Presets())
    if (p.name == name) return p;
  return S3Presets().front();
}

Result<S3Request> PrepareS3(const S3Form& form) {
  // An unknown service becomes the first preset here, so the name, provider and endpoint rule
  // below all come from the same preset.
  const S3Preset& p = PresetNamed(form.service);
  auto trim = [](const std::string& s) { return std::string(TrimSpace(s)); };
  S3Request r;
  r.service = p.name;
  r.label = trim(form.name);
  if (r.label.empty()) r.label = p.name;
  r.bucket = trim(form.bucket);
  r.settings.provider = p.value;
  r.settings.access_key = trim(form.access_key);
  r.settings.secret_key = trim(form.secret_key);
  r.settings.region = trim(form.region);
  r.settings.endpoint = trim(form.endpoint);
  // Tested after trimming, so an entry of spaces counts as missing. Other presets keep an endpoint
  // if one was entered.
  if (p.needs_endpoint && r.settings.endpoint.empty())
    return Error::New(fmt::format("{} needs an endpoint URL", p.name));
  return r;
}

std::string ServiceLine(const S3Request& r) {
  std::string line = r.service;
  if (!r.settings.endpoint.empty()) {
    // Only this view is shortened; the endpoint in the request keeps its scheme. 8 and 7 are the
    // lengths of the two prefixes.
    std::string_view e = r.settings.endpoint;
    if (HasPrefix(e, "https://")) e.remove_prefix(8);
    if (HasPrefix(e, "http://")) e.remove_prefix(7);
    line += " \u00b7 " + std::string(e);
  }
  if (!r.settings.region.empty()) line += " \u00b7 " + r.settings.region;
  if (!r.bucket.empty()) line += " \u00b7 bucket " + r.bucket;
  return line;
}

Error ProbeError(std::string_view bucket, const Error& err) {
  if (!bucket.empty()) return Errorf("could not list {}: {}", bucket, err);
  return Errorf("could not list buckets: {}. If the keys only allow one bucket, enter its name", err);
}

Error HideSecrets(const Error& err, const std::vector<std::string>& secrets) {
  if (!err) return err;
  std::string text = err.message();
  bool hidden = false;
  for (const std::string& s : secrets) {
    // An empty string is found at every position, so without this skip the loop below would insert
    // text forever.
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "[hidden]");
      // Steps over the 8 characters just written, so a secret such as "hidden" is not found again
      // inside its own replacement.
      at += 8;
      hidden = true;
    }
  }
  // The new error carries only the cleaned text and not the old error, whose message still holds
  // the secret.
  return hidden ? Error::New(std::move(text)) : err;
}

}  // namespace velmora::app
