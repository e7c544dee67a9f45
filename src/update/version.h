// Version numbers of releases: "1.4.0", "v1.10", "2.0.0-beta".
//
// A text is valid when, after trimming blanks, dropping one leading "v" and
// cutting it at the first "-", "+" or blank, it splits on "." into one to
// three non-negative decimal numbers; missing parts count as 0 (1.2 is 1.2.0).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::update {

using Version = std::array<uint64_t, 3>;  // major, minor, patch

// The three numbers of a valid text; nullopt for an invalid one.
std::optional<Version> ParseVersion(std::string_view text);
// Both valid and `candidate` greater (major, then minor, then patch).
bool Newer(std::string_view candidate, std::string_view current);
// Both valid and all three numbers equal.
bool SameVersion(std::string_view a, std::string_view b);

}  // namespace velmora::update
