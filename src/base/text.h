// Text helpers shared by every package: quoting, durations, trimming, lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace velmora {

// A double-quoted string with escapes: printable characters,
// non-ASCII ones included, are kept; others become \n, \t, \x.., \u.... .
std::string Quote(std::string_view s);

// A duration as the largest units that fit: "1h2m3.5s", "1.5ms", "0s".
std::string FormatDuration(Duration d);

std::string_view TrimSpace(std::string_view s);
std::vector<std::string> SplitLines(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ToLower(std::string_view s);  // ASCII only

}  // namespace velmora
