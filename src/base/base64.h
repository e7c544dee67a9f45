// Base64 (RFC 4648) in four forms: the standard
// and the URL-safe alphabet, each with "=" padding or without ("raw").
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::base64 {

enum class Alphabet { kStd, kURL };

struct Encoding {
  Alphabet alphabet = Alphabet::kStd;
  bool padding = true;
};

inline constexpr Encoding kStdEncoding{Alphabet::kStd, true};
inline constexpr Encoding kRawStdEncoding{Alphabet::kStd, false};
inline constexpr Encoding kURLEncoding{Alphabet::kURL, true};
inline constexpr Encoding kRawURLEncoding{Alphabet::kURL, false};

std::string Encode(std::string_view data, Encoding enc = kStdEncoding);

// Decodes strictly: line ends ("\r", "\n") are skipped, any
// other character outside the alphabet, wrong padding (missing where the
// encoding pads, present where it does not) or a lone trailing character fails
// with "illegal base64 data at input byte N".
Result<std::string> Decode(std::string_view text, Encoding enc = kStdEncoding);

}  // namespace velmora::base64
