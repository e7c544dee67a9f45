/*
 * Gives each drive its picture and its Finder icon, preferring a custom image file over the
 * built-in glyph. Both functions ask the cache first, so a broken file is read and logged once,
 * not at each drawing.
 */
#include "app/drives/icons.h"

#include "branding/branding.h"
#include "finder/icns.h"

namespace velmora::app {

IconCache::IconCache(AppMutex& mu, log::Logger log, Loader loader)
    : mu_(mu), log_(std::move(log)), loader_(loader ? std::move(loader) : Loader(finder::LoadIconFile)) {}

std::optional<CustomIcon> IconCache::Load(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // Held during the read as well, so two threads asking for the same new path cause one read;
  // other paths wait meanwhile.
  std::lock_guard lk(mu_);
  if (auto it = cache_.find(path); it != cache_.end()) return it->second;
  Result<finder::IconFile> f = loader_(path);
  if (!f.ok()) {
    log_.Warn("custom icon unusable; using the built-in one", {{"file", path}, {"err", f.error()}});
    cache_[path] = std::nullopt;
    return std::nullopt;
  }
  CustomIcon icon{std::move(f->icns), branding::Picture::FromStraight(f->image)};
  cache_[path] = icon;
  return icon;
}

void IconCache::Forget(const std::string& path) {
  std::lock_guard lk(mu_);
  cache_.erase(path);
}

branding::Picture ProfileImage(IconCache& cache, const config::Profile& p, Status s, int size) {
  // Converted by number, so the two Status enums must keep their values in the same order.
  const auto dot = static_cast<branding::Status>(static_cast<int>(s));
  if (auto custom = cache.Load(p.icon_file)) return branding::Badge(custom->img, dot, size);
  return branding::Image(p.icon, branding::Colour(p.colour), dot, size);
}

Result<std::string> ProfileICNS(IconCache& cache, const config::Profile& p) {
  if (auto custom = cache.Load(p.icon_file)) return custom->icns;
  return finder::ICNS(branding::Image(p.icon, branding::Colour(p.colour), branding::Status::kNone, 512).Straight());
}

}  // namespace velmora::app
