// The Accounts page's and the S3 dialog's words, from settings alone.
#include <gtest/gtest.h>

#include "app/accounts/texts.h"

using namespace velmora;
using namespace velmora::app;

// Pins the exact wording of the Accounts page and the S3 dialog, since users read these strings as
// they stand. The tests build accounts, profiles and forms in memory, so no server, file or window
// is involved. Tables cover the variants of one text, while the S3 tests follow a form through
// PrepareS3 into ServiceLine and an error through ProbeError or HideSecrets.
TEST(StateLine, Table) {
  config::Account ms{.id = "u1", .name = "Ada", .email = "ada@x.com", .remote = "tsy-acct-1"};
  // A copy that differs only in its kind, so the Google rows differ from the Microsoft ones by the
  // kind's name and the shared-key remark alone. `ms` sets no kind and still has to print as
  // Microsoft 365.
  config::Account g = ms;
  g.kind = "google";
  config::Account s3{.id = "s3-tsy-acct-2", .name = "Backups", .remote = "tsy-acct-2", .kind = "s3", .detail = "Wasabi"};
  const std::string shared = " \u00b7 shared Google API key (sign in again to use your own)";
  struct Case {
    config::Account a;
    int drives;
    std::string status;
    bool own;
    std::string want;
  } cases[] = {
      {ms, 0, "", false, "Microsoft 365 \u00b7 0 drives \u00b7 signed in"},
      {ms, 1, "", false, "Microsoft 365 \u00b7 1 drive \u00b7 signed in"},
      {ms, 2, "sign-in expired, add the account again", false,
       "Microsoft 365 \u00b7 2 drives \u00b7 sign-in expired, add the account again"},
      {s3, 1, "", false, "S3 storage \u00b7 1 drive \u00b7 connected"},
      {s3, 0, "cannot reach the storage: boom", false, "S3 storage \u00b7 0 drives \u00b7 cannot reach the storage: boom"},
      {g, 3, "", false, "Google Drive \u00b7 3 drives \u00b7 signed in" + shared},
      {g, 3, "", true, "Google Drive \u00b7 3 drives \u00b7 signed in"},
  };
  // The last two rows differ only in `own`, which shows that an own client removes the remark and
  // changes nothing else.
  for (const auto& c : cases) EXPECT_EQ(StateLine(c.a, c.drives, c.status, c.own), c.want);
}

TEST(AccountRows, CountsDrivesAndNamesTheButton) {
  config::Config cfg;
  cfg.accounts = {{.id = "u1", .name = "Ada", .email = "ada@x.com", .remote = "r1"},
                  {.id = "s3-r2", .name = "Backups", .remote = "r2", .kind = "s3", .detail = "Wasabi \u00b7 eu"}};
  config::Profile p = config::Default();
  p.account = "u1";
  // Both profiles point to account "u1", so its row must count 2 and the S3 row 0; the label
  // changed below plays no part in the count.
  cfg.profiles = {p, p};
  cfg.profiles[1].label = "Other";
  // Only the S3 account has a check result, so "u1" also takes the path of an id that is not in
  // the map.
  auto rows = AccountRows(cfg, {{"s3-r2", "cannot reach the storage: x"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].drives, 2);
  EXPECT_EQ(rows[0].subtitle, "ada@x.com");
  EXPECT_EQ(rows[0].button, "Sign out");
  EXPECT_EQ(rows[0].icon, "logout");
  EXPECT_EQ(rows[1].subtitle, "Wasabi \u00b7 eu");
  EXPECT_EQ(rows[1].button, "Remove");
  EXPECT_EQ(rows[1].icon, "logout");  // "Remove" signs the storage out too
  EXPECT_EQ(rows[1].state, "S3 storage \u00b7 0 drives \u00b7 cannot reach the storage: x");
}

// An account signed in by e-mail is asked about by its address, an S3 one by its name even though
// it has a detail. With 0 drives the message must end at the question mark; with 2 the paragraph
// on unmounting follows after a blank line.
TEST(SignOutPrompt, TitlesAndDrives) {
  config::Account ms{.id = "u1", .name = "Ada", .email = "ada@x.com"};
  config::Account s3{.id = "s3-r", .name = "Backups", .kind = "s3", .detail = "Wasabi"};
  EXPECT_EQ(SignOutPrompt(ms, 0).title, "Sign out");
  EXPECT_EQ(SignOutPrompt(ms, 0).message, "Sign out ada@x.com?");
  EXPECT_EQ(SignOutPrompt(s3, 0).title, "Remove");
  EXPECT_EQ(SignOutPrompt(s3, 0).message, "Remove Backups and forget its keys?");
  EXPECT_EQ(SignOutPrompt(ms, 2).message,
            "Sign out ada@x.com?\n\n2 drive(s) use this account. They will be unmounted and stay listed until you "
            "add the account again or forget them.");
}

TEST(CheckGoogleClient, BothOrNeither) {
  // An Error tests true when it holds a failure, so EXPECT_FALSE means the pair was accepted.
  EXPECT_FALSE(CheckGoogleClient("", ""));
  // Spaces and a tab trim to nothing, which makes this the "neither" case.
  EXPECT_FALSE(CheckGoogleClient("  ", "\t"));
  EXPECT_FALSE(CheckGoogleClient("123-abc.apps.googleusercontent.com", "GOCSPX-x"));
  EXPECT_EQ(CheckGoogleClient("", "GOCSPX-x").message(), "enter both the client ID and the client secret, or neither");
  EXPECT_EQ(CheckGoogleClient("id", " ").message(), "enter both the client ID and the client secret, or neither");
}

TEST(S3Dialog, EndpointHint) {
  EXPECT_EQ(EndpointHint(PresetNamed("Wasabi")), "Required for Wasabi");
  EXPECT_EQ(EndpointHint(PresetNamed("Amazon S3")), "Leave blank for Amazon S3");
  // PresetNamed falls back to the first preset, so this order decides what an unknown service name
  // turns into.
  EXPECT_EQ(S3Presets().front().name, "Amazon S3");
}

// The placeholder is an address of the chosen service, never another's.
TEST(S3Dialog, EndpointPlaceholderIsThePresetsOwn) {
  struct Case {
    const char* preset;
    const char* placeholder;
  } cases[] = {
      {"Amazon S3", "Not needed for Amazon S3"},
      {"Wasabi", "https://s3.eu-central-1.wasabisys.com"},
      {"Cloudflare R2", "https://ACCOUNT-ID.r2.cloudflarestorage.com"},
      {"Other S3-compatible", "https://s3.example.com"},
  };
  // Amazon S3 leaves before the example table, Wasabi and Cloudflare R2 are found in it, and
  // "Other S3-compatible" falls through to the generic address.
  for (const Case& c : cases) EXPECT_EQ(EndpointPlaceholder(PresetNamed(c.preset)), c.placeholder) << c.preset;
  // Walks the whole preset list, so a preset added later must also yield some placeholder.
  for (const S3Preset& p : S3Presets()) EXPECT_FALSE(EndpointPlaceholder(p).empty()) << p.name;
}

TEST(S3Dialog, PrepareAndServiceLine) {
  // The name is blank and the endpoint empty: the first must fall back to the service's name, the
  // second must be refused because MinIO needs one.
  S3Form f{.name = "  ", .service = "MinIO", .access_key = " AK ", .secret_key = " SK ", .region = "",
           .endpoint = "", .bucket = ""};
  EXPECT_EQ(PrepareS3(f).error().message(), "MinIO needs an endpoint URL");

  // The spaces around the endpoint and the bucket check the trimming; the same form is then
  // prepared again and has to pass.
  f.endpoint = " https://s3.example.com:9000 ";
  f.region = "eu-1";
  f.bucket = " photos ";
  auto r = PrepareS3(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->label, "MinIO");  // an empty name gives the service's
  // The provider is the preset's value, which is spelled differently from its display name
  // "MinIO".
  EXPECT_EQ(r->settings.provider, "Minio");
  EXPECT_EQ(r->settings.access_key, "AK");
  EXPECT_EQ(r->settings.secret_key, "SK");
  EXPECT_EQ(r->settings.endpoint, "https://s3.example.com:9000");  // the remote gets it as entered
  // The scheme is dropped in the displayed line only.
  EXPECT_EQ(ServiceLine(*r), "MinIO \u00b7 s3.example.com:9000 \u00b7 eu-1 \u00b7 bucket photos");

  struct Case {
    std::string endpoint, region, bucket, want;
  } cases[] = {
      {"", "", "", "Amazon S3"},
      {"http://127.0.0.1:9000", "", "", "Amazon S3 \u00b7 127.0.0.1:9000"},
      {"", "us-east-1", "b", "Amazon S3 \u00b7 us-east-1 \u00b7 bucket b"},
  };
  for (const auto& c : cases) {
    // Amazon S3 accepts a blank endpoint, so each row gets through. The keys stay empty here, as
    // PrepareS3 does not check them.
    auto q = PrepareS3({.service = "Amazon S3", .region = c.region, .endpoint = c.endpoint, .bucket = c.bucket});
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(ServiceLine(*q), c.want);
  }
}

TEST(S3Dialog, ProbeErrorsAndHiddenSecrets) {
  Error cause = Error::New("rclone: AccessDenied: Access Denied");
  EXPECT_EQ(ProbeError("photos", cause).message(), "could not list photos: rclone: AccessDenied: Access Denied");
  // The added context must wrap the cause rather than copy its text, so that callers can still
  // recognise it with Is.
  EXPECT_TRUE(Is(ProbeError("photos", cause), cause));
  EXPECT_EQ(ProbeError("", cause).message(),
            "could not list buckets: rclone: AccessDenied: Access Denied. If the keys only allow one bucket, enter "
            "its name");
  Error leak = Error::New("bad signature for key s3cr3t and s3cr3t again");
  // The secret occurs twice, so the search has to go on after the first replacement. The empty
  // entry before it must be skipped.
  EXPECT_EQ(HideSecrets(leak, {"", "s3cr3t"}).message(), "bad signature for key [hidden] and [hidden] again");
  // When nothing is hidden, the very same error has to come back, not a new one with equal text.
  EXPECT_TRUE(HideSecrets(cause, {"s3cr3t"}).SameAs(cause));
}
