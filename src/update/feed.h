// The update feed: latest.json on the product's web site, which names the
// newest release and where to download it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace velmora::update {

// The product's web site when VELMORA_UPDATE_SITE is not set.
inline constexpr char kDefaultSite[] = "https://velmora.quorvel.one";
// The feed's path on the site.
inline constexpr char kFeedPath[] = "/download/latest.json";

// The site's address: $VELMORA_UPDATE_SITE (trailing slashes dropped), else kDefaultSite.
std::string SiteURL();
// SiteURL() + kFeedPath.
std::string FeedURL();
// The download page: SiteURL() + "/#download".
std::string DownloadPageURL();
// The site's host name, as the Updates card and feed errors name it.
std::string SiteHost();

// One download of a release.
struct Asset {
  std::string url;
  std::string sha256;  // hexadecimal; compared without regard to case
  int64_t size = 0;    // bytes; must lie in 1..kMaxDownloadSize
};

// The largest download an update may have: far past any release of the app,
// so a feed cannot fill the disk by naming a huge size.
inline constexpr int64_t kMaxDownloadSize = int64_t{1} << 30;

// Why the app does not download `asset`, or no error: a size that is not
// positive or past kMaxDownloadSize ("latest.json gives the download's size
// as N bytes; ..."), or a plain http address while the site itself is https
// ("latest.json names a download over plain http; not downloading it").
Error CheckAsset(const Asset& asset);

// The feed document. Unlisted keys are ignored; "name", "windows" and the
// assets' "status" are read past.
struct Latest {
  std::string version;
  std::string date;
  Asset top;                   // the top-level "url", "sha256" and "size"
  std::optional<Asset> mac;  // "mac": a disk image, never usable here
  std::optional<Asset> linux_asset;  // "linux": the archive for this platform
};

// A newer release and the download chosen for this platform.
struct Release {
  std::string version;
  std::string date;
  Asset asset;
};

// Decodes a feed body. Errors: "latest.json: CAUSE", "latest.json has no version".
Result<Latest> ParseLatest(std::string_view body);

// GETs the feed within 20 s of `ctx` (Cache-Control: no-cache, User-Agent:
// Velmora-update) and decodes at most its first 1 MiB. A transport error is
// returned unchanged; another status than 200 gives "HOST answered STATUS LINE".
Result<Latest> Fetch(const Context& ctx);

// The download for this platform: "linux" when present with a URL, else the
// top-level one when it has a URL; nullopt when there is none.
std::optional<Asset> ChooseAsset(const Latest& feed);

// Fetches the feed; nullopt when its version is not Newer than `current` or
// it names nothing to download. A newer release whose download fails
// CheckAsset is refused with that error.
Result<std::optional<Release>> Check(const Context& ctx, std::string_view current);

}  // namespace velmora::update
