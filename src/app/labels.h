// The rules for a drive's name (its label): the Finder entry, the mount
// folder's name and the key of its session.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace velmora::app {

// Checks a new drive name against the settings, in this order: an empty name
// ("the drive needs a name"); "/", ":" or "\" in it ("the name may not
// contain / : or \"); a profile other than those labelled exactly `current`
// whose label equals it under simple Unicode case folding ("a drive named
// %q already exists", with that profile's label); such a profile whose
// label gives the same Location identifier (provider::Slug) or the same
// Location folder (provider::DirName, compared under case folding): "the name
// %q is too close to the drive %q: both would show as the same Location". `current` is the drive's
// name before the change, empty for a new drive.
Error ValidateLabel(const config::Config& cfg, std::string_view name, std::string_view current);

// Whether two texts are equal under simple Unicode case folding (code point
// by code point); texts that are not valid UTF-8 compare byte by byte.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace velmora::app
