#include "app/labels.h"

#include <utf8proc.h>

#include "base/text.h"
#include "base/utf8.h"
#include "provider/shared_folder.h"
#include "provider/system.h"

namespace velmora::app {

namespace {

// The code points of valid UTF-8; false when the text is not.
bool CodePoints(std::string_view s, std::vector<utf8proc_int32_t>* out) {
  if (!utf8::IsValid(s)) return false;
  utf8::ForEach(s, [&](utf8::Rune r, std::string_view) { out->push_back(static_cast<utf8proc_int32_t>(r.code_point)); });
  return true;
}

// The simple case fold of one code point: two code points are equal under
// it when their lower or their upper forms are.
bool SameFolded(utf8proc_int32_t a, utf8proc_int32_t b) {
  return a == b || utf8proc_tolower(a) == utf8proc_tolower(b) || utf8proc_toupper(a) == utf8proc_toupper(b);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::vector<utf8proc_int32_t> ca, cb;
  if (!CodePoints(a, &ca) || !CodePoints(b, &cb)) return a == b;
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); i++)
    if (!SameFolded(ca[i], cb[i])) return false;
  return true;
}

Error ValidateLabel(const config::Config& cfg, std::string_view name, std::string_view current) {
  if (name.empty()) return Error::New("the drive needs a name");
  if (name.find_first_of("/:\\") != std::string_view::npos) return Error::New("the name may not contain / : or \\");
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Error::New("the name may not contain a line break or control character");
  if (TrimSpace(name).empty()) return Error::New("the drive needs a name");
  for (const config::Profile& p : cfg.profiles) {
    if (p.label == current) continue;
    if (EqualFold(p.label, name)) return Errorf("a drive named {} already exists", Quote(p.label));
  }
  // The Location identifier and descriptor name come from the label, and so
  // does the Location's folder: two drives with one slug would share a
  // Location, and forgetting one would remove the other's; two with one
  // folder would take turns in it. Folder names are compared as a
  // case-insensitive file system would.
  const std::string slug = provider::Slug(name);
  const std::string dir = provider::DirName(name);
  for (const config::Profile& p : cfg.profiles) {
    if (p.label == current) continue;
    if (provider::Slug(p.label) == slug || EqualFold(provider::DirName(p.label), dir))
      return Errorf("the name {} is too close to the drive {}: both would show as the same Location", Quote(name),
                    Quote(p.label));
  }
  return {};
}

}  // namespace velmora::app
